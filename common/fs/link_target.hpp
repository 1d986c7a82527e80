#pragma once

#include <boost/filesystem/path.hpp>

namespace fs {

// Where an output at `path` really lands: `path` itself, or, when it is a symbolic link, the
// end of its chain of links, each relative one read from the directory of the link holding
// it. The end need not exist (a dangling link names the file to make). A chain longer than
// the system follows fails as a loop (ELOOP), naming `path`.
boost::filesystem::path link_target(const boost::filesystem::path& path);

}  // namespace fs
