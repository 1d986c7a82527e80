#pragma once

// Launch properties for Boost.Process children: a process group of the child's own, so that
// a signal from the terminal does not reach it behind our back and one signal of ours reaches
// everything it runs; and the mark of a child that keeps the terminal instead.

#include <boost/process/extend.hpp>

#include <unistd.h>

namespace exec {

// A child that may ask on the terminal (mkfs.ext4 before it overwrites a file system, the
// configuration program) stays in our process group: in a group of its own it would be
// stopped (SIGTTIN) when it reads the terminal. Ctrl-C reaches it directly.
struct keeps_terminal : boost::process::extend::handler {};

class process_group : public boost::process::extend::handler {
public:
    explicit process_group(bool leads) : own(leads) {}

    bool own_group() const noexcept { return own; }

    template <class Executor>
    void on_exec_setup(Executor&) const
    {
        if (own)
            ::setpgid(0, 0);
    }

    template <class Executor>
    void on_success(Executor& executor) const
    {
        // Also from this side, so that the group exists once the launch has returned.
        if (own)
            ::setpgid(executor.pid, executor.pid);
    }

private:
    bool own;
};

}  // namespace exec
