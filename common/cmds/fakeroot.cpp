#include "common/cmds/fakeroot.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "common/fs/proc_file.hpp"

namespace cmds {

namespace {

// The daemons ("faked --save-file <state>") that save into `state`. fakeroot starts its daemon
// in a session of its own and stops it from a trap on its exit, which a signal that kills
// fakeroot skips.
std::vector<pid_t> daemons_saving_to(const std::string& state)
{
    std::vector<pid_t> found;
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc)
        return found;
    while (const dirent* entry = ::readdir(proc.get())) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const std::string cmdline =
            fs::read_proc_file(std::string("/proc/") + entry->d_name + "/cmdline");
        if (cmdline.find(std::string("--save-file") + '\0' + state + '\0') != std::string::npos)
            found.push_back(static_cast<pid_t>(std::stoi(entry->d_name)));
    }
    return found;
}

bool gone(pid_t pid)
{
    // Not our child: it is gone once its entry is, or it is a zombie that init reaps.
    const std::string text = fs::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = text.rfind(')');
    return end == std::string::npos || end + 2 >= text.size() || text[end + 2] == 'Z';
}

void stop(const std::vector<pid_t>& daemons)
{
    for (pid_t pid : daemons)
        ::kill(pid, SIGTERM);
    for (pid_t pid : daemons) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!gone(pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!gone(pid))
            ::kill(pid, SIGKILL);
    }
}

}  // namespace

fakeroot::fakeroot() : cmd_base("fakeroot"), state(unique_temp_path("tempfile")) {}

fakeroot::~fakeroot()
{
    try {
        stop(daemons_saving_to(state.path().string()));
    } catch (...) {
        // Nothing to find them with; the state file goes all the same.
    }
}

std::vector<std::string> fakeroot::args() const
{
    std::vector<std::string> result = argv;
    const std::string state_file = state.path().string();
    if (boost::filesystem::exists(boost::filesystem::status(state.path()))) {
        result.push_back("-i");
        result.push_back(state_file);
    }
    result.push_back("-s");
    result.push_back(state_file);
    result.insert(result.end(), command.begin(), command.end());
    return result;
}

}  // namespace cmds
