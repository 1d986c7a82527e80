#pragma once

// Launch properties for Boost.Process children: a session of the child's own, and so a process
// group of its own, so that a signal from the terminal does not reach it behind our back and
// one signal of ours reaches everything it runs, and a child that ends when we do; and the
// mark of a child that keeps the terminal instead.

#include <boost/process/extend.hpp>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace exec {

// A child that may ask on the terminal (the configuration program) stays in our process group,
// the terminal's foreground group when we are: in a session of its own it could not open the
// terminal, and in a group of its own it would be stopped (SIGTTIN) when it reads it. Ctrl-C
// reaches it directly. What it writes is shown on our own outputs as it comes, so that its
// question is seen before it waits for the answer.
struct keeps_terminal : boost::process::extend::handler {};

class process_group : public boost::process::extend::handler {
public:
    explicit process_group(bool leads) : own(leads), parent(::getpid()) {}

    bool own_group() const noexcept { return own; }

    // Given before any redirection of standard input, which then takes its place. The session
    // exists once the launch has returned: Boost waits for the exec.
    template <class Executor>
    void on_exec_setup(Executor& executor) const
    {
        // A run killed outright (SIGKILL, which no handler sees) takes its child with it: a
        // genisoimage waiting for a FIFO's reader would otherwise wait for ever.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) == -1) {
            executor.set_error(std::error_code(errno, std::system_category()),
                               "can't end with its parent");
            return;
        }
        if (::getppid() != parent) {  // gone before the line above
            executor.set_error(std::error_code(ESRCH, std::system_category()),
                               "can't end with its parent");
            return;
        }
        if (!own)
            return;
        // Without a controlling terminal, opening /dev/tty fails at once; in a background group
        // of ours, a read of the terminal would stop the child (SIGTTIN), and the run with it.
        if (::setsid() == -1) {
            executor.set_error(std::error_code(errno, std::system_category()),
                               "can't start a session of its own");
            return;
        }
        // A question on standard input reads end of file and fails instead.
        const int null = ::open("/dev/null", O_RDONLY);
        if (null == -1 || (null != STDIN_FILENO && ::dup2(null, STDIN_FILENO) == -1))
            executor.set_error(std::error_code(errno, std::system_category()),
                               "can't open /dev/null as standard input");
        if (null > STDIN_FILENO)
            ::close(null);
    }

private:
    bool own;
    pid_t parent;
};

}  // namespace exec
