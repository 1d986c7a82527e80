#pragma once

// Reading a file of /proc, whose process may end while it is read.

#include <string>

#include <boost/filesystem/path.hpp>

namespace fs {

// The file whole; empty when it cannot be read. Not through a stream: libstdc++'s file buffer
// throws on the read error that a process ending meanwhile gives.
std::string read_proc_file(const boost::filesystem::path& file);

}  // namespace fs
