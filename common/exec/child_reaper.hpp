#pragma once

// Leaving a runner before its child was waited for: the child's group is killed and the child
// reaped, and what is left of its group is ended. Boost 1.74's own destructor would kill the
// leader alone, without waiting, and leave a zombie and the rest of the group running.

#include <boost/process/child.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "common/exec/child_stopper.hpp"

namespace exec {

// A child not yet reaped, running or ended unseen, still holds its group's id: the group is
// killed and the child waited for. Either way its pid is no longer ours to wait for, and the
// members of its group still running are ended.
inline void end_and_reap(boost::process::child& child, child_stopper& stopper) noexcept
{
    if (!child.joinable() || !child.valid())
        return;  // moved from, or never forked
    if (!stopper.was_reaped()) {
        stopper.kill();
        int status;
        while (::waitpid(child.id(), &status, 0) == -1 && errno == EINTR) {}
        stopper.reaped();
    }
    child.detach();
    stopper.end_group();
}

// end_and_reap when it goes, whichever way the runner is left.
class child_reaper {
public:
    child_reaper(boost::process::child& started, child_stopper& stop) noexcept
        : child(started), stopper(stop)
    {
    }
    child_reaper(const child_reaper&) = delete;
    child_reaper& operator=(const child_reaper&) = delete;
    ~child_reaper() { end_and_reap(child, stopper); }

private:
    boost::process::child& child;
    child_stopper& stopper;
};

}  // namespace exec
