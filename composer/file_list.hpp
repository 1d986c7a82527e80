#pragma once

// The list of names that cpio packs: every entry below a tree, relative to it, one per line.

#include <ostream>

#include <boost/filesystem/path.hpp>

// Writes the path of every entry below `tree` relative to it, each followed by a line feed, in
// the order of the recursive walk (a directory before its entries; links listed, never
// descended). The root itself has no line. A name holding a line feed would read as two names
// to cpio, perhaps one outside the tree: it throws std::runtime_error naming the entry.
void write_file_list(std::ostream& out, const boost::filesystem::path& tree);
