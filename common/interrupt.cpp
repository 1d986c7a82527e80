#include "common/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace interrupt {

namespace {

// What a signal handler may touch: set once by the handler, read by the runners.
volatile sig_atomic_t first_signal = 0;
int wake[2] = {-1, -1};
int shielded = 0;
bool committed = false;

// Ctrl-\ too: a child that keeps the terminal shares our group, and the quit key reaches us.
const int handled[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void on_signal(int number)
{
    const int saved = errno;
    if (first_signal == 0)
        first_signal = number;
    // Non-blocking: a full pipe is readable already.
    if (wake[1] >= 0)
        (void)::write(wake[1], "", 1);
    errno = saved;
}

std::string name_of(int number)
{
    switch (number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    default: return "signal " + std::to_string(number);
    }
}

}  // namespace

interrupted::interrupted(int signal)
    : std::runtime_error("interrupted by " + name_of(signal)), number(signal)
{
}

void install()
{
    if (wake[0] >= 0)
        return;
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "can't make the interrupt pipe");
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int number : handled)
        sigaddset(&action.sa_mask, number);
    // Restarted calls keep file copies and writes simple; every wait polls the pipe.
    action.sa_flags = SA_RESTART;
    for (int number : handled) {
        // A signal ignored when we were started (nohup) stays ignored.
        struct sigaction old {};
        ::sigaction(number, nullptr, &old);
        if (old.sa_handler != SIG_IGN)
            ::sigaction(number, &action, nullptr);
    }
}

int received() noexcept
{
    return committed ? 0 : first_signal;
}

void result_committed() noexcept
{
    committed = true;
}

int wake_fd() noexcept
{
    return wake[0];
}

bool enabled() noexcept
{
    return shielded == 0 && !committed;
}

void check()
{
    if (received() != 0 && enabled())
        throw interrupted(first_signal);
}

uninterruptible::uninterruptible() noexcept
{
    ++shielded;
}

uninterruptible::~uninterruptible()
{
    --shielded;
}

}  // namespace interrupt
