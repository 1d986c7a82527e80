#pragma once

// A process held by a pidfd: a signal sent through it reaches that process or none, never one
// that took its pid after it ended.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/fs/unique_fd.hpp"

namespace exec {

class pinned_process {
public:
    // `pid` pinned, or nothing when it has ended or cannot be pinned. What was learnt of `pid`
    // before (from /proc) holds for the pinned process only if `still_alive()` is true after
    // it was checked again.
    static std::optional<pinned_process> pin(pid_t pid);

    pid_t id() const noexcept { return pid; }
    // Readable (poll(2)) once the process has ended, whoever reaps it.
    int descriptor() const noexcept { return fd.get(); }
    // False once it has ended.
    bool signal(int number) const noexcept;
    bool still_alive() const noexcept { return signal(0); }

private:
    pinned_process(pid_t process, fs::unique_fd descriptor)
        : pid(process), fd(std::move(descriptor))
    {
    }

    friend bool wait_for_end(const std::vector<pinned_process>&,
                             std::chrono::steady_clock::time_point);

    pid_t pid;
    fs::unique_fd fd;
};

// Every process whose /proc/<pid> directory `matches`, pinned. A process that matched is pinned,
// then must match again and still be alive: a pid that ended and was taken by another process
// between the two looks is left alone.
std::vector<pinned_process> pin_processes(const std::function<bool(const std::string&)>& matches);

// Waits until every one of `processes` has ended, or until `deadline`; true when all ended.
bool wait_for_end(const std::vector<pinned_process>& processes,
                  std::chrono::steady_clock::time_point deadline);

// Ends every process that `matches` (as pin_processes): SIGTERM, then SIGKILL to those still
// there after the runners' grace period, each waited for as long again. A process may start
// others while it is asked to end: each round looks again.
void end_processes(const std::function<bool(const std::string&)>& matches);
// The same with SIGKILL due at `kill_after`, for processes that were asked to end already.
void end_processes(const std::function<bool(const std::string&)>& matches,
                   std::chrono::steady_clock::time_point kill_after);

}  // namespace exec
