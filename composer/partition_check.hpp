#pragma once

// What the kernel says of a device's partitions. The first look, before anything is written:
// the device named must be a whole disk. The last look before a partition is formatted: the
// path must lead to a partition of the disk the user named, never to another device that
// merely has a similar name.

#include <boost/filesystem/path.hpp>

// Throws std::runtime_error naming both paths unless `partition` (links followed) is a block
// device that the kernel, under `sysfs`, lists as partition `number` of the block device
// `disk`: a kernel partition (its entry holds "partition" with that number, and the
// directory above it is the disk's), or a device-mapper mapping over the disk alone named
// as kpartx names it (dm/name is the disk's name, "p" and the number). Devices are matched
// by their numbers, through <sysfs>/dev/block/<major>:<minor>.
void require_partition_of(const boost::filesystem::path& disk,
                          const boost::filesystem::path& partition, int number,
                          const boost::filesystem::path& sysfs = "/sys");

// Before anything is written: throws std::invalid_argument naming `named` (the device as the
// user named it) and its disk when `device` (links followed) is itself a partition in the
// sense above, any number of any disk: "<out> /dev/loop21p1 is partition 1 of /dev/loop21:
// name the whole disk". Anything else, a device the kernel does not list included, passes.
void require_whole_disk(const boost::filesystem::path& device, const boost::filesystem::path& named,
                        const boost::filesystem::path& sysfs = "/sys");
