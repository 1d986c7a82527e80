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
    // "<program> failed with code <exit status, or the number of the signal that ended it>"
    std::string summary() const;

protected:
    program_error(int code, std::string program);

private:
    std::string name;
};

}  // namespace exec
