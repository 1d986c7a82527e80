#pragma once

// Two output forms of zarn-efi: a bootable FAT disk image file, and the boot files written
// straight into a directory. Both compose the system once, into an initramfs.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <docopt_value.h>

#include "common/apt/source.hpp"

// Makes <out> a disk image: an msdos table, one FAT partition with the boot flag holding
// initramfs, vmlinuz, EFI/BOOT/BOOTX64.EFI, loader/entries/linux.conf and, with
// "--include-data", that file at its root. <out> is left as it was by a failure before the
// image is made.
void write_disk_image(const std::map<std::string, docopt::value>& options,
                      const std::vector<apt::source>& sources,
                      const std::vector<std::string>& roots, const boost::filesystem::path& out);

// The image file's size for `content` bytes of files: a tenth more, truncated, for the
// partition table and the file system's own structures; not rounded to sectors.
std::uint64_t disk_image_size(std::uint64_t content);

// Writes the same four boot items into the directory <out>, and nothing else. Never
// overwrites an existing vmlinuz. The option map is not read.
void write_directory_tree(const std::map<std::string, docopt::value>& options,
                          const std::vector<apt::source>& sources,
                          const std::vector<std::string>& roots,
                          const boost::filesystem::path& out);
