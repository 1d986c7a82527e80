/*
 * Builds the text that program_error adds after the child's own message: the program's exit
 * status, or the number of the signal that ended it, with the signal's abbreviation when
 * sigabbrev_np knows one.
 */
#include "common/exec/program_error.hpp"

#include <string.h>

#include <utility>

namespace exec {

program_error::program_error(int code, std::string program, bool signalled)
    : std::system_error(code, std::system_category()), name(std::move(program)),
      by_signal(signalled)
{
}

std::string program_error::summary() const
{
    // Holds the exit status or the signal number, as by_signal tells; where sigabbrev_np returns
    // null, the parenthesised name is left off.
    const int code = this->code().value();
    if (!by_signal)
        return name + " failed with code " + std::to_string(code);
    // A real-time signal has no abbreviation: its number says it all.
    const char* abbreviation = ::sigabbrev_np(code);
    return name + " was killed by signal " + std::to_string(code) +
           (abbreviation ? std::string(" (SIG") + abbreviation + ")" : std::string());
}

}  // namespace exec
