#pragma once

// Copying files out of a composed tree. The tree's contents come from packages, so every
// symbolic link met on the way is resolved inside the tree, as the composed system itself
// would see it: an absolute target starts at the tree's root and ".." stops there. Nothing
// outside the tree is ever read through a link.

#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

// `p`, a path below `tree`, with every symbolic link resolved inside the tree: the result lies
// in the tree and none of its elements is a link. Elements that do not exist are kept as they
// are. A link whose target is missing, or that loops, throws boost::filesystem::filesystem_error
// naming the link.
boost::filesystem::path resolve_in_tree(const boost::filesystem::path& tree,
                                        const boost::filesystem::path& p);

// Copies a source inside `tree`: a directory is copied with its entries down to `depth`
// levels, a file goes to `to` itself or, when `to` is a directory, into it under its own name;
// an existing destination file is an error. Links in the source resolve inside the tree.
void copy_out_of_tree(const boost::filesystem::path& tree, const boost::filesystem::path& from,
                      const boost::filesystem::path& to, int depth);

// For each (pattern, destination) in order: every entry of the tree matching the pattern (its
// directory relative to the tree, its last element a regular expression for whole names) is
// copied to the destination with copy_out_of_tree and depth 64. A pattern whose directory is
// missing selects nothing. A destination that is not an existing directory takes one file:
// several matches (links to one file count once) or a directory throw std::runtime_error
// naming them, and nothing is copied.
void extract_from_tree(
    const boost::filesystem::path& tree,
    const std::vector<std::pair<boost::filesystem::path, boost::filesystem::path>>& pairs);
