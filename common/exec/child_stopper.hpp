#pragma once

// Stopping a child when a signal ends the run. A child runs in a process group of its own, so
// that one signal reaches the programs it runs (multistrap's apt and dpkg, fakeroot's cpio).

#include <sys/types.h>

namespace exec {

class child_stopper {
public:
    // How long a stopped child gets to end before it is killed.
    static constexpr int grace_seconds = 5;

    // `own_group`: whether the child leads a process group of its own.
    explicit child_stopper(bool leads_group) : own_group(leads_group) {}

    void started(pid_t pid) noexcept { child = pid; }

    // `number` to the child's process group, or to the child alone when it shares ours.
    void signal(int number) const noexcept;

private:
    bool own_group;
    pid_t child = -1;
};

}  // namespace exec
