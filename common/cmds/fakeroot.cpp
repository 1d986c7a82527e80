#include "common/cmds/fakeroot.hpp"

#include <boost/filesystem/operations.hpp>

namespace cmds {

fakeroot::fakeroot() : cmd_base("fakeroot"), state(unique_temp_path("tempfile")) {}

std::vector<std::string> fakeroot::args() const
{
    std::vector<std::string> result = argv;
    const std::string state_file = state.path().string();
    if (boost::filesystem::exists(boost::filesystem::status(state.path()))) {
        result.push_back("-i");
        result.push_back(state_file);
    }
    result.push_back("-s");
    result.push_back(state_file);
    result.insert(result.end(), command.begin(), command.end());
    return result;
}

}  // namespace cmds
