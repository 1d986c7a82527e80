#pragma once

// The output form for a block device: partitions, file systems, the composed system, the
// loader and one firmware boot entry for the device.

#include <map>
#include <string>
#include <vector>

#include <docopt.h>

#include "common/apt/source.hpp"
#include "common/fs/resolved_path.hpp"

// Before anything is written: throws std::invalid_argument naming `named` (the device as the
// user named it), the size the device holds and the size its partitions need, when the device
// `device` (read through a descriptor, its size asked with BLKGETSIZE64) is too small for the
// layout of install_to_block_device: "<out> /dev/loop12 holds 16 MiB (16777216 bytes); its
// partitions need at least 35 MiB (36700160 bytes)". parted would otherwise write the new
// table first and refuse a partition after it. A device whose size cannot be read (no driver
// behind the node) is a std::runtime_error naming it the same way.
void require_room_for_partitions(const fs::resolved_path& device,
                                 const boost::filesystem::path& named);

// Takes the whole device `device` (fs::resolve_path, for writing: the device node itself, its
// links followed, after which the kernel names partitions): a GPT with "esp" (1MiB to 33MiB,
// boot flag) and "root" (33MiB to the end), FAT "esp" and ext4 "root", the system composed onto
// root with the ESP on its /efi, the EFI loader, /usr/bin/talvane run inside it, and the
// firmware's entries under \EFI replaced by "Linux on internal storage" for partition 1 of the
// device. parted opens the node through its descriptor's /proc name.
// Only partitions that the kernel lists as the device's own are formatted. Everything is
// unmounted again on the way out; once the boot entry is made the run has succeeded, and a
// signal no longer interrupts it.
void install_to_block_device(const std::map<std::string, docopt::value>& options,
                             const std::vector<apt::source>& sources,
                             const std::vector<std::string>& roots,
                             const fs::resolved_path& device);
