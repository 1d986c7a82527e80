#pragma once

// The paths of the two partitions that the block-device form makes, named as the kernel (or
// kpartx) names them.

#include <boost/filesystem/path.hpp>

struct partition_paths {
    boost::filesystem::path esp;
    boost::filesystem::path root;
};

// Whether the disk's partitions are reached through kpartx mappings: every loop device,
// /dev/loop<N> whatever its number. `disk` is the device node itself, no link to it.
bool uses_kpartx(const boost::filesystem::path& disk);

// Partitions 1 and 2 of `disk` (the device node, no link to it): /dev/mapper/loop<N>p1 and p2
// for a loop device; "p1" and "p2" after a name that ends in a digit (nvme0n1p1, mmcblk10p1);
// "1" and "2" after any other (sdb1).
partition_paths partition_names(const boost::filesystem::path& disk);
