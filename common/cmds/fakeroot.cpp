#include "common/cmds/fakeroot.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/exec/pinned_process.hpp"
#include "common/fs/proc_file.hpp"

namespace cmds {

namespace {

// Whether the process of `dir` in /proc runs as our user.
bool ours(const std::string& dir)
{
    const std::string status = fs::read_proc_file(dir + "/status");
    const std::size_t line = status.find("\nUid:\t");
    return line != std::string::npos &&
           std::strtoul(status.c_str() + line + 6, nullptr, 10) == ::getuid();
}

// Whether the process of `dir` in /proc is a daemon ("faked --save-file <state>") that saves
// into `state`. fakeroot starts its daemon in a session of its own and stops it from a trap on
// its exit, which a signal that kills fakeroot skips.
bool saves_to(const std::string& dir, const std::string& state)
{
    const std::string argument = std::string("--save-file") + '\0' + state + '\0';
    return fs::read_proc_file(dir + "/cmdline").find(argument) != std::string::npos && ours(dir);
}

}  // namespace

fakeroot::fakeroot() : cmd_base("fakeroot") {}

fakeroot::~fakeroot()
{
    try {
        const std::string state_file = state.path().string();
        exec::end_processes([&](const std::string& dir) { return saves_to(dir, state_file); });
    } catch (...) {
        // Nothing to find them with; the state file goes all the same.
    }
}

std::vector<std::string> fakeroot::args() const
{
    std::vector<std::string> result = argv;
    const std::string state_file = state.path().string();
    // The empty file made beforehand loads as no faked ownership at all.
    result.push_back("-i");
    result.push_back(state_file);
    result.push_back("-s");
    result.push_back(state_file);
    result.insert(result.end(), command.begin(), command.end());
    return result;
}

}  // namespace cmds
