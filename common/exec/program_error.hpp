#pragma once

// A host program that ran and did not exit with status 0, named: what either runner's error
// is. Its message is what the child wrote, which need not say which program it was (a child
// ended by a signal wrote nothing at all): main adds summary() after it.

#include <string>
#include <system_error>

namespace exec {

class program_error : public std::system_error {
public:
    const std::string& program() const noexcept { return name; }
    // "<program> failed with code <exit status>", or for a child that a signal ended
    // "<program> was killed by signal <number> (<name>)", such as 11 (SIGSEGV).
    std::string summary() const;

protected:
    // `code`: the exit status, or the number of the signal when `signalled`.
    program_error(int code, std::string program, bool signalled);

private:
    std::string name;
    bool by_signal;
};

}  // namespace exec
