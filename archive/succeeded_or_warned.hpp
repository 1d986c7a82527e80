#pragma once

#include <exception>
#include <iostream>
#include <string>

#include "common/exec/program_error.hpp"

// Runs `step`, for what a run does on its way out or after its result is in place, and returns
// whether it succeeded: a failure there becomes the warning on the standard error stream that
// it could not `what`, as `shown` puts it.
template <typename Step, typename Shown>
bool succeeded_or_warned(const std::string& what, Step&& step, const Shown& shown) noexcept
{
    try {
        step();
        return true;
    } catch (const exec::program_error& e) {
        // A host program's own output need not say which program failed.
        std::cerr << shown("warning: could not " + what + ": " + e.summary() + "\n" + e.what())
                  << std::endl;
    } catch (const std::exception& e) {
        std::cerr << shown("warning: could not " + what + ": " + e.what()) << std::endl;
    }
    return false;
}
