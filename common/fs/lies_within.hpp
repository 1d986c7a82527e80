#pragma once

#include <boost/filesystem/path.hpp>

namespace fs {

// Whether `path` is the directory `dir` or lies anywhere below it. Decided by the identity
// (device and inode) of `path` and of each directory above it as the system finds them, so
// no spelling slips past: dot-dot, links on the way, another mount of the same directory.
// False when `dir` or the directory of `path` does not exist.
bool lies_within(const boost::filesystem::path& path, const boost::filesystem::path& dir);

}  // namespace fs
