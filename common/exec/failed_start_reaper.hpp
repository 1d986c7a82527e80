#pragma once

// Boost.Process (1.74) leaves behind the child of a start that failed after
// the fork: a zombie when its exec failed, or even a running program when a
// redirection failed before an exec that then succeeded. Given first among a
// launch's initialisers, this one learns the child's pid from the child
// itself, through a pipe that closes on exec, and unless `release` is called
// after the launch returned, kills and reaps that child when it is destroyed.

#include <boost/process/extend.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace exec {

class failed_start_reaper : public boost::process::extend::handler {
public:
    failed_start_reaper() = default;
    failed_start_reaper(const failed_start_reaper&) = delete;
    failed_start_reaper& operator=(const failed_start_reaper&) = delete;

    ~failed_start_reaper()
    {
        if (fds[1] != -1)
            ::close(fds[1]);
        if (fds[0] != -1) {
            pid_t pid = 0;
            // Our write end is closed: the pid is there, or end of file when no
            // child was made.
            ssize_t n;
            while ((n = ::read(fds[0], &pid, sizeof pid)) == -1 && errno == EINTR) {}
            ::close(fds[0]);
            if (!released && n == static_cast<ssize_t>(sizeof pid) && pid > 0) {
                ::kill(pid, SIGKILL);
                int status;
                while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {}
            }
        }
    }

    // The launch returned a child, which is now the caller's.
    void release() noexcept { released = true; }

    template <class Executor>
    void on_setup(Executor&)
    {
        if (::pipe2(fds, O_CLOEXEC) == -1)
            fds[0] = fds[1] = -1;
    }

    // In the child, before any redirection that may fail.
    template <class Executor>
    void on_exec_setup(Executor&) const
    {
        if (fds[1] == -1)
            return;
        const pid_t self = ::getpid();
        (void)::write(fds[1], &self, sizeof self);
    }

private:
    int fds[2] = {-1, -1};
    bool released = false;
};

}  // namespace exec
