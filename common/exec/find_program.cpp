/*
 * Turns host program names into paths. Only a name without a root directory is searched on PATH,
 * and a missing program becomes program_not_found carrying the name as it was given.
 */
#include "common/exec/find_program.hpp"

#include <unistd.h>

#include <boost/process/environment.hpp>
#include <boost/process/search_path.hpp>

namespace exec {

program_not_found::program_not_found(const std::string& name)
    : std::runtime_error(name + (boost::filesystem::path(name).has_root_directory()
                                     ? ": not found"
                                     : ": not found on PATH"))
{
}

boost::filesystem::path find_program(const std::string& name)
{
    const boost::filesystem::path program(name);
    if (program.has_root_directory())
        return program;
    boost::filesystem::path found =
        boost::process::search_path(program, boost::this_process::path());
    // search_path gives an empty path when no directory on PATH holds the name.
    if (found.empty())
        throw program_not_found(name);
    return found;
}

void require_programs(const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        // find_program returns an absolute name unchecked, so this test is what catches one that
        // is missing or not executable.
        if (::access(find_program(name).c_str(), X_OK) != 0)
            throw program_not_found(name);
    }
}

}  // namespace exec
