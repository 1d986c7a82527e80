#include "common/exec/find_program.hpp"

#include <boost/process/environment.hpp>
#include <boost/process/search_path.hpp>

namespace exec {

boost::filesystem::path find_program(const std::string& name)
{
    const boost::filesystem::path program(name);
    if (program.has_root_directory())
        return program;
    return boost::process::search_path(program, boost::this_process::path());
}

}  // namespace exec
