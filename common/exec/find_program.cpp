#include "common/exec/find_program.hpp"

#include <boost/process/environment.hpp>
#include <boost/process/search_path.hpp>

namespace exec {

program_not_found::program_not_found(const std::string& name)
    : std::runtime_error(name + ": not found on PATH")
{
}

boost::filesystem::path find_program(const std::string& name)
{
    const boost::filesystem::path program(name);
    if (program.has_root_directory())
        return program;
    boost::filesystem::path found =
        boost::process::search_path(program, boost::this_process::path());
    if (found.empty())
        throw program_not_found(name);
    return found;
}

void require_programs(std::initializer_list<const char*> names)
{
    for (const char* name : names)
        find_program(name);
}

}  // namespace exec
