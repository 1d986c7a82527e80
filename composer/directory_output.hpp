#pragma once

// The directory form of zarn-efi: the boot set written straight into a directory.

#include <map>
#include <string>
#include <vector>

#include <docopt_value.h>

#include "common/apt/source.hpp"
#include "common/fs/resolved_path.hpp"

// Writes the same four boot items into the directory <out>, and nothing else, all or nothing:
// a failure leaves <out> as it was. Never replaces an existing vmlinuz or EFI loader; the
// initramfs and the loader entry replace a regular file (or a link to one, which itself goes)
// and nothing else. What it would refuse is refused before anything is composed. <out> is the
// directory that `out` resolved to, reached through that resolution's descriptor only; a
// directory in it that another user moves or replaces during the run fails the run, naming it.
// The option map is not read.
void write_directory_tree(const std::map<std::string, docopt::value>& options,
                          const std::vector<apt::source>& sources,
                          const std::vector<std::string>& roots, const fs::resolved_path& out);
