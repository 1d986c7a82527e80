#pragma once

#include <string>
#include <vector>

namespace cmds {

// One invocation of a host program: the program's path and its fixed arguments.
class cmd_base {
public:
    // A name with a root directory is used as it stands; any other name is looked up on PATH
    // now, and one found nowhere is exec::program_not_found.
    explicit cmd_base(const std::string& program);
    virtual ~cmd_base();

    // The argument vector to run, program first.
    virtual std::vector<std::string> args() const;

protected:
    std::vector<std::string> argv;
};

}  // namespace cmds
