#pragma once

// Composing a system from root packages with multistrap: straight into a directory, or into
// a gzip-compressed newc cpio archive (the initramfs).

#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "common/apt/source.hpp"

// What to compose, and which files to copy out of the composed tree afterwards.
struct composition_request {
    std::string arch;
    std::vector<apt::source> sources;
    std::vector<std::string> packages;  // root packages; multistrap adds their dependencies
    // (pattern, destination): the pattern is relative to the tree's root, its last element a
    // regular expression matched against whole names; each match is copied to the destination.
    std::vector<std::pair<boost::filesystem::path, boost::filesystem::path>> extract;
};

// Composes into `dir`, an existing directory, then performs the extraction pairs.
void compose_root(const composition_request& request, const boost::filesystem::path& dir);

// Composes under fakeroot in a temporary directory, performs the extraction pairs, and packs
// the whole tree, with the ownerships the packages gave it, into the new file `output` (one
// that is there already, or a link, is an error: "File exists"). Nothing of the composition
// remains under the temporary directory afterwards.
void compose_initramfs(const composition_request& request, const boost::filesystem::path& output);
