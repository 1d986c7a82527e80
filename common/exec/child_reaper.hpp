#pragma once

// Leaving a runner before its child was waited for: the child's group is killed and the child
// reaped. Boost 1.74's own destructor would kill the leader alone, without waiting, and leave
// a zombie and the rest of the group running.

#include <boost/process/child.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>

#include "common/exec/child_stopper.hpp"

namespace exec {

// A non-blocking wait reaps a child that has ended unseen; one still running is killed with
// its group and waited for. Either way its pid is no longer ours to wait for.
inline void end_and_reap(boost::process::child& child, const child_stopper& stopper) noexcept
{
    if (!child.joinable())
        return;  // moved from, or never forked
    std::error_code ignored;
    if (child.running(ignored)) {
        stopper.signal(SIGKILL);
        int status;
        while (::waitpid(child.id(), &status, 0) == -1 && errno == EINTR) {}
    }
    child.detach();
}

// end_and_reap when it goes, whichever way the runner is left.
class child_reaper {
public:
    child_reaper(boost::process::child& started, const child_stopper& stop) noexcept
        : child(started), stopper(stop)
    {
    }
    child_reaper(const child_reaper&) = delete;
    child_reaper& operator=(const child_reaper&) = delete;
    ~child_reaper() { end_and_reap(child, stopper); }

private:
    boost::process::child& child;
    const child_stopper& stopper;
};

}  // namespace exec
