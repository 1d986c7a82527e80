#pragma once

// Where a host program named without a directory is found: the one place that searches PATH.

#include <string>

#include <boost/filesystem/path.hpp>

namespace exec {

// A name with a root directory stands as it is; any other is looked up on PATH, and one found
// nowhere gives the empty path, which the runners refuse to start ("program not found on PATH").
boost::filesystem::path find_program(const std::string& name);

}  // namespace exec
