#pragma once

// Where a host program named without a directory is found: the one place that searches PATH.

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace exec {

// A host program that is not there: "<name>: not found on PATH", or "<path>: not found" for one
// run by its absolute path.
class program_not_found : public std::runtime_error {
public:
    explicit program_not_found(const std::string& name);
};

// A name with a root directory stands as it is; any other is looked up on PATH, and one found
// nowhere is program_not_found.
boost::filesystem::path find_program(const std::string& name);

// Checks, before any work, that every program that will be run is there: a name on PATH (also
// one that another program runs by name, such as cpio under fakeroot), an absolute path as an
// executable file. The first one missing is program_not_found.
void require_programs(const std::vector<std::string>& names);

}  // namespace exec
