#pragma once

// What a run keeps in its TMPDIR, seen while it works: wrappers of host programs, first on
// PATH, list TMPDIR's entries before they run the real program.

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace support {

// A shell line that appends "<mode> <owner> <type> <name>" for every entry of `tmp` to
// `listing`. The directory is written into it: a child may run with another TMPDIR
// (multistrap's children run with one in their target).
std::string temp_listing_command(const boost::filesystem::path& tmp,
                                 const boost::filesystem::path& listing);

// In `bin`, a wrapper of each of `programs` that runs temp_listing_command, then the program
// that PATH names now.
void write_temp_listing_wrappers(const boost::filesystem::path& bin,
                                 const std::vector<std::string>& programs,
                                 const boost::filesystem::path& tmp,
                                 const boost::filesystem::path& listing);

// As gtest failures: an entry of the listing that is not the caller's alone (owned by this
// process's user; a directory 0700, a file 0600 or stricter, nothing else), or a name in
// `seen` (the start of an entry's name) that no entry of the listing bears.
void expect_private_entries(const boost::filesystem::path& listing,
                            const std::vector<std::string>& seen);

}  // namespace support
