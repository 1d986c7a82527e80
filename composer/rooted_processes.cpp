#include "composer/rooted_processes.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "common/exec/child_stopper.hpp"
#include "common/exec/pinned_process.hpp"
#include "common/interrupt.hpp"

namespace {

// Its root directory is the tree, or one below it: a chroot from inside holds the mounts too.
bool rooted_in(const std::string& proc_dir, const std::string& root)
{
    char target[PATH_MAX];
    const ssize_t n = ::readlink((proc_dir + "/root").c_str(), target, sizeof target);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof target))
        return false;
    const std::string directory(target, static_cast<std::size_t>(n));
    return directory.compare(0, root.size(), root) == 0 &&
           (directory.size() == root.size() || directory[root.size()] == '/');
}

// A process may start others while it is asked to end: each round looks again, until none is
// left or the grace period is over, first for SIGTERM, then for SIGKILL.
void end_all(const std::string& root)
{
    const auto matches = [&](const std::string& dir) { return rooted_in(dir, root); };
    for (int number : {SIGTERM, SIGKILL}) {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::seconds(exec::child_stopper::grace_seconds);
        for (;;) {
            const std::vector<exec::pinned_process> found = exec::pin_processes(matches);
            if (found.empty())
                return;
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            for (const exec::pinned_process& process : found)
                process.signal(number);
            exec::wait_for_end(found, deadline);
        }
    }
}

void watch_for_interrupt(const std::string& root, int stop) noexcept
{
    // The program's signals are for its main thread, whose runner acts on them.
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    pollfd wanted[] = {{stop, POLLIN, 0}, {interrupt::wake_fd(), POLLIN, 0}};
    while (::poll(wanted, 2, -1) < 0)
        if (errno != EINTR)
            return;
    if (wanted[0].revents != 0 || (wanted[1].revents & POLLIN) == 0)
        return;
    try {
        end_all(root);
    } catch (...) {
        // The owner's own round on its way out tries again.
    }
}

}  // namespace

rooted_processes::rooted_processes(const boost::filesystem::path& tree)
    : root(boost::filesystem::canonical(tree).string())
{
    // Every process of the machine has that root.
    if (root == "/")
        throw std::invalid_argument("refusing to end the processes rooted in /");
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::system_category(), "cannot make a pipe");
    stop_reader.reset(ends[0]);
    stop_writer.reset(ends[1]);
    watch = std::thread(watch_for_interrupt, root, stop_reader.get());
}

rooted_processes::~rooted_processes()
{
    stop_writer.reset();
    watch.join();
    try {
        end_all(root);
    } catch (...) {
        // Whatever is left keeps its mount busy, and the unmount says so.
    }
}
