#pragma once

// SIGINT, SIGTERM, SIGHUP and SIGQUIT end a run the way a failure does: the handlers only record
// the signal and wake the runner that is waiting, which stops its child and throws `interrupted`,
// so every owner on the way out releases what it holds.

#include <stdexcept>

namespace interrupt {

// A run ended by a signal; main reports it and exits with 128 + the signal's number.
class interrupted : public std::runtime_error {
public:
    explicit interrupted(int signal);
    int signal() const noexcept { return number; }

private:
    int number;
};

// Installs the handlers. Call it first in main.
void install();

// The first signal received, or 0; always 0 once the result is committed.
int received() noexcept;

// Called by the owner that has just put the run's result in place (renamed the new output
// over the old one): the run has succeeded, so a signal, whether it came before or comes
// later, no longer ends it as interrupted. 128 + n keeps meaning "the output is as it was".
void result_committed() noexcept;

// Readable from the first signal on (never drained); -1 until install().
int wake_fd() noexcept;

// False inside an uninterruptible scope, and once the result is committed.
bool enabled() noexcept;

// Throws `interrupted` when a signal has been received, unless inside an uninterruptible scope.
void check();

// Runs made in its scope are not stopped by a signal: a mount whose guard does not exist yet,
// the unmounts of clean-up. The signal stays recorded, and the next check acts on it.
class uninterruptible {
public:
    uninterruptible() noexcept;
    ~uninterruptible();
    uninterruptible(const uninterruptible&) = delete;
    uninterruptible& operator=(const uninterruptible&) = delete;
};

}  // namespace interrupt
