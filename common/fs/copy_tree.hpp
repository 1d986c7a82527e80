#pragma once

#include <boost/filesystem/path.hpp>

// Also offers fs::relative_to, which callers of copy_tree usually need alongside it.
#include "common/fs/relative_to.hpp"

// Copies a file, or a directory's entries down to `depth` levels, never overwriting.
// A directory into an existing directory merges its entries; a file into an existing
// directory keeps its name there. File types follow symbolic links.
void copy_tree(const boost::filesystem::path& from, const boost::filesystem::path& to, int depth);
