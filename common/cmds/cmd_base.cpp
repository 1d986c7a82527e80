#include "common/cmds/cmd_base.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/process/environment.hpp>
#include <boost/process/search_path.hpp>

namespace cmds {

namespace {

boost::filesystem::path find_program(const std::string& name)
{
    boost::filesystem::path program(name);
    if (program.has_root_directory())
        return program;
    return boost::process::search_path(program, boost::this_process::path());
}

}  // namespace

cmd_base::cmd_base(const std::string& program) : argv{find_program(program).string()} {}

cmd_base::~cmd_base() = default;

std::vector<std::string> cmd_base::args() const
{
    return argv;
}

}  // namespace cmds
