#pragma once

// Where a host program named without a directory is found: the one place that searches PATH.

#include <initializer_list>
#include <stdexcept>
#include <string>

#include <boost/filesystem/path.hpp>

namespace exec {

// A host program that is not on PATH: "<name>: not found on PATH".
class program_not_found : public std::runtime_error {
public:
    explicit program_not_found(const std::string& name);
};

// A name with a root directory stands as it is; any other is looked up on PATH, and one found
// nowhere is program_not_found.
boost::filesystem::path find_program(const std::string& name);

// Checks, before any work, that every program that will be run by name is on PATH (also those
// that another program runs by name, such as cpio under fakeroot); the first one missing is
// program_not_found.
void require_programs(std::initializer_list<const char*> names);

}  // namespace exec
