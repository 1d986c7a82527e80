#pragma once

#include <boost/filesystem/path.hpp>

namespace fs {

// The topmost of `dir` and the directories above it that does not exist; empty when `dir`
// exists. A link counts as existing when what it leads to does.
boost::filesystem::path first_missing(const boost::filesystem::path& dir);

}  // namespace fs
