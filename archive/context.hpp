#pragma once

#include <boost/filesystem/path.hpp>

// The build context in the current directory, and the repository inside it.
extern const boost::filesystem::path context_dir;
extern const boost::filesystem::path archive_dir;

void begin_command();
void end_command();
