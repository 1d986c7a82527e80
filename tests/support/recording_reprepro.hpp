#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "tests/support/standins.hpp"

namespace support {

// For as long as it lives, a "reprepro" first on this process's PATH that appends its
// arguments to a log, one per line with a line "--" ending each call, and then runs the real
// one.
class recording_reprepro {
public:
    explicit recording_reprepro(const boost::filesystem::path& dir);

    // The whole log; empty when reprepro was never called.
    std::string log() const;
    // The arguments of the last call.
    std::vector<std::string> last_call() const;

private:
    boost::filesystem::path log_file;
    scoped_env path;
};

}  // namespace support
