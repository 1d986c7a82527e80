#pragma once

// Ending a child and what it started. A child that does not keep the terminal leads a session,
// and so a process group, of its own: one signal reaches the programs it runs (multistrap's apt
// and dpkg, fakeroot's cpio), and the group's id stays taken while any of them lives, also once
// the child itself has been reaped. Nothing it left in its group outlives the run.

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace exec {

class child_stopper {
public:
    using clock = std::chrono::steady_clock;

    // How long a stopped child, and what is left of its group, gets to end before it is killed.
    static constexpr int grace_seconds = 5;

    // `leads_group`: whether the child leads a process group of its own.
    explicit child_stopper(bool leads_group) : own_group(leads_group) {}

    void started(pid_t pid) noexcept { child = pid; }
    // The child has just been reaped: its pid may be another process's now, so from here on
    // only its group is reached, and only through end_group, while a member of it holds its id.
    void reaped() noexcept;
    bool was_reaped() const noexcept { return child_reaped; }

    // SIGTERM to the child's group, or to the child alone when it shares ours; the first one
    // begins the grace period.
    void stop() noexcept;
    // When the grace period that stop began is over and SIGKILL is due; nothing before stop, and
    // once kill was sent.
    std::optional<clock::time_point> kill_due() const noexcept;
    // SIGKILL to the child's group, or to the child alone when it shares ours.
    void kill() noexcept;

    // Once the child has been reaped: the members of its group still running are asked to end
    // (SIGTERM) and killed when the grace period is over, the one stop began or else one from
    // now; returns when none is left. The first call after the reaping acts, later ones return.
    void end_group() noexcept;

private:
    void signal(int number) const noexcept;

    bool own_group;
    pid_t child = -1;
    bool child_reaped = false;
    bool group_ended = false;
    bool killed = false;
    std::optional<clock::time_point> grace_end;
};

}  // namespace exec
