#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "tests/support/standins.hpp"

namespace support {

// For as long as it lives, a "reprepro" first on this process's PATH that appends its
// arguments to a log, one per line with a line "--" ending each call, and then runs the real
// one. An argument that is a symbolic link is logged as "<what it leads to, every link
// followed> <- <mode of the link's directory> <the link's target>", a target of the form
// /proc/<pid>/fd/<n> as "/proc".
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
