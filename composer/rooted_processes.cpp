#include "composer/rooted_processes.hpp"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "common/exec/child_stopper.hpp"
#include "common/exec/pinned_process.hpp"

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

}  // namespace

rooted_processes::rooted_processes(const boost::filesystem::path& tree)
    : root(boost::filesystem::canonical(tree).string())
{
    // Every process of the machine has that root.
    if (root == "/")
        throw std::invalid_argument("refusing to end the processes rooted in /");
}

rooted_processes::~rooted_processes()
{
    try {
        end_all(root);
    } catch (...) {
        // Whatever is left keeps its mount busy, and the unmount says so.
    }
}
