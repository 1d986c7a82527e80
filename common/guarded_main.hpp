#pragma once

// What both programs do around their run: the interrupt handlers first, and the report of
// what ended the run.

#include <functional>

// Installs the interrupt handlers, runs `body` and returns its status; a failure is reported
// on standard error (its message, and for a host program that failed, which one) and gives 1;
// a run that a signal ended says so on one line and gives 128 + the signal's number. By the
// time the report is written, `body`'s owners have released what they held.
int guarded_main(const std::function<int()>& body);
