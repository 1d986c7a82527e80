/*
 * Pins processes by pidfd and finds them through a test on their /proc directory. It waits for
 * them to end by polling those descriptors, and ends them with SIGTERM and then SIGKILL, scanning
 * /proc again on each round.
 */
#include "common/exec/pinned_process.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "common/exec/child_stopper.hpp"

namespace exec {

// The calls go through syscall(): glibc 2.36's <sys/pidfd.h> declares its wrappers without C
// linkage, so C++ cannot link them.
std::optional<pinned_process> pinned_process::pin(pid_t pid)
{
    // pidfd_open fails when the pid has no process, so a pid that has already gone yields nothing.
    fs::unique_fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (fd.get() < 0)
        return std::nullopt;
    return pinned_process(pid, std::move(fd));
}

bool pinned_process::signal(int number) const noexcept
{
    // Signal 0 sends nothing; the call only reports whether the process is still there.
    return ::syscall(SYS_pidfd_send_signal, fd.get(), number, nullptr, 0) == 0;
}

std::vector<pinned_process> pin_processes(const std::function<bool(const std::string&)>& matches)
{
    std::vector<pinned_process> found;
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc)
        return found;
    while (const dirent* entry = ::readdir(proc.get())) {
        // Only entries whose name starts with a digit are process directories; others, such as
        // "self", are skipped.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        if (!matches(dir))
            continue;
        std::optional<pinned_process> pinned = pinned_process::pin(std::stoi(entry->d_name));
        if (pinned && matches(dir) && pinned->still_alive())
            found.push_back(std::move(*pinned));
    }
    return found;
}

bool wait_for_end(const std::vector<pinned_process>& processes,
                  std::chrono::steady_clock::time_point deadline)
{
    // A pidfd becomes readable when its process ends, whoever reaps it.
    std::vector<pollfd> waiting;
    for (const pinned_process& process : processes)
        waiting.push_back({process.fd.get(), POLLIN, 0});
    while (!waiting.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        const int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
        // An interrupted poll just loops, and the time left is worked out again from the deadline.
        if (ready < 0 && errno != EINTR)
            return false;
        // An entry with any revents, including an error, counts as ended and is dropped from the
        // wait.
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                     [](const pollfd& entry) { return entry.revents != 0; }),
                      waiting.end());
    }
    return true;
}

void end_processes(const std::function<bool(const std::string&)>& matches)
{
    end_processes(matches, std::chrono::steady_clock::now() +
                               std::chrono::seconds(child_stopper::grace_seconds));
}

void end_processes(const std::function<bool(const std::string&)>& matches,
                   std::chrono::steady_clock::time_point kill_after)
{
    for (int number : {SIGTERM, SIGKILL}) {
        // SIGTERM runs until kill_after, while SIGKILL gets its own grace period counted from the
        // moment its round starts.
        const auto deadline = number == SIGTERM
                                  ? kill_after
                                  : std::chrono::steady_clock::now() +
                                        std::chrono::seconds(child_stopper::grace_seconds);
        for (;;) {
            const std::vector<pinned_process> found = pin_processes(matches);
            if (found.empty())
                return;
            // Once the deadline has passed, this signal's rounds stop: after SIGTERM the loop goes
            // on to SIGKILL, and after SIGKILL the function returns.
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            for (const pinned_process& process : found)
                process.signal(number);
            // The result is not needed, because the next scan of /proc shows what is left.
            wait_for_end(found, deadline);
        }
    }
}

}  // namespace exec
