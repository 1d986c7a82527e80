#pragma once

// The output form for a block device: partitions, file systems, the composed system, the
// loader and one firmware boot entry for the device.

#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <docopt.h>

#include "common/apt/source.hpp"

// Takes the whole device: a GPT with "esp" (0 to 32M, boot flag) and "root" (32M to the
// end), FAT "esp" and ext4 "root", the system composed onto root with the ESP on its /efi,
// the EFI loader, /usr/bin/talvane run inside it, and the firmware's entries under \EFI
// replaced by "Linux on internal storage". Everything is unmounted again on the way out.
void install_to_block_device(const std::map<std::string, docopt::value>& options,
                             const std::vector<apt::source>& sources,
                             const std::vector<std::string>& roots,
                             const boost::filesystem::path& device);

// The partition devices, named after the device's text: /dev/loop0 to /dev/loop9 through
// their device-mapper names /dev/mapper/loop<N>p1 and p2, /dev/mmcblk0 to /dev/mmcblk9 with
// "p1" and "p2", every other device with "1" and "2".
struct partition_paths {
    boost::filesystem::path esp;
    boost::filesystem::path root;
};
partition_paths partition_names(const boost::filesystem::path& device);

// Whether the device's partitions are reached through kpartx mappings (/dev/loop0 to 9).
bool uses_kpartx(const boost::filesystem::path& device);
