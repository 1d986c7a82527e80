#include "common/exec/program_error.hpp"

#include <utility>

namespace exec {

program_error::program_error(int code, std::string program)
    : std::system_error(code, std::system_category()), name(std::move(program))
{
}

std::string program_error::summary() const
{
    return name + " failed with code " + std::to_string(code().value());
}

}  // namespace exec
