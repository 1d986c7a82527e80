#pragma once

#include <boost/filesystem/path.hpp>

// The build context in the current directory, and the repository inside it.
extern const boost::filesystem::path context_dir;
extern const boost::filesystem::path archive_dir;

void begin_command();
void end_command();

// For the sub-commands that change what the context holds: throws std::runtime_error naming
// the context when there is none, before anything is made.
void require_context();
