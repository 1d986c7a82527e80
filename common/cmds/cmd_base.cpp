/*
 * Resolves the program once into argv's first element; subclasses append arguments, and args
 * returns a copy.
 */
#include "common/cmds/cmd_base.hpp"

#include "common/exec/find_program.hpp"

namespace cmds {

cmd_base::cmd_base(const std::string& program) : argv{exec::find_program(program).string()} {}

cmd_base::~cmd_base() = default;

std::vector<std::string> cmd_base::args() const
{
    return argv;
}

}  // namespace cmds
