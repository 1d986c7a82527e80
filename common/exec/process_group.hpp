#pragma once

// Launch properties for Boost.Process children: a process group of the child's own, so that
// a signal from the terminal does not reach it behind our back and one signal of ours reaches
// everything it runs; and the mark of a child that keeps the terminal instead.

#include <boost/process/extend.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace exec {

// A child that may ask on the terminal (mkfs.ext4 before it overwrites a file system, the
// configuration program) stays in our process group: in a group of its own it would be
// stopped (SIGTTIN) when it reads the terminal. Ctrl-C reaches it directly.
struct keeps_terminal : boost::process::extend::handler {};

class process_group : public boost::process::extend::handler {
public:
    explicit process_group(bool leads) : own(leads) {}

    bool own_group() const noexcept { return own; }

    // Given before any redirection of standard input, which then takes its place.
    template <class Executor>
    void on_exec_setup(Executor& executor) const
    {
        if (!own)
            return;
        ::setpgid(0, 0);
        // Outside the terminal's group a read of the terminal would stop the whole run
        // (SIGTTIN); from the null device a question reads end of file and fails instead.
        const int null = ::open("/dev/null", O_RDONLY);
        if (null == -1 || (null != STDIN_FILENO && ::dup2(null, STDIN_FILENO) == -1))
            executor.set_error(std::error_code(errno, std::system_category()),
                               "can't open /dev/null as standard input");
        if (null > STDIN_FILENO)
            ::close(null);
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
