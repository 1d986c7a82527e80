#pragma once

// The disk image form of zarn-efi: a bootable FAT disk image file whose initramfs holds the
// whole composed system.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/apt/source.hpp"
#include "common/fs/resolved_path.hpp"
#include "composer/data_file.hpp"

// Makes <out> a disk image: an msdos table, one FAT partition with the boot flag holding
// initramfs, vmlinuz, EFI/BOOT/BOOTX64.EFI, loader/entries/linux.conf and, with `data`
// ("--include-data", checked before any work), that file at its root. The image is built in the
// directory that holds <out> and renamed over it once complete: a failure leaves <out> as it
// was. A file that cannot be replaced (a bind-mounted file, a file reached through a link in
// /proc) is written into instead, from its first byte.
void write_disk_image(const std::optional<data_file>& data, const std::vector<apt::source>& sources,
                      const std::vector<std::string>& roots, const fs::resolved_path& out);

// The image file's size for `content` bytes of files: a tenth more, for the partition table
// and the file system's own structures, rounded up to whole sectors.
std::uint64_t disk_image_size(std::uint64_t content);
