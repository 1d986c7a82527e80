#include "composer/block_device.hpp"

#include <gtest/gtest.h>

TEST(partition_names, follow_the_text_of_the_device)
{
    struct case_ {
        const char* device;
        bool kpartx;
        const char* esp;
        const char* root;
    };
    const case_ cases[] = {
        {"/dev/sdb", false, "/dev/sdb1", "/dev/sdb2"},
        {"/dev/loop0", true, "/dev/mapper/loop0p1", "/dev/mapper/loop0p2"},
        {"/dev/loop9", true, "/dev/mapper/loop9p1", "/dev/mapper/loop9p2"},
        {"/dev/loop10", false, "/dev/loop101", "/dev/loop102"},
        {"/dev/mmcblk0", false, "/dev/mmcblk0p1", "/dev/mmcblk0p2"},
        {"/dev/mmcblk10", false, "/dev/mmcblk101", "/dev/mmcblk102"},
        {"/dev/nvme0n1", false, "/dev/nvme0n11", "/dev/nvme0n12"},
        // A link is used by its own text, never resolved.
        {"/dev/disk/by-id/usb-stick", false, "/dev/disk/by-id/usb-stick1",
         "/dev/disk/by-id/usb-stick2"},
        // The whole text must match: a loop device under another directory is no loop device.
        {"/srv/dev/loop3", false, "/srv/dev/loop31", "/srv/dev/loop32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        EXPECT_EQ(uses_kpartx(c.device), c.kpartx);
        const partition_paths paths = partition_names(c.device);
        EXPECT_EQ(paths.esp.string(), c.esp);
        EXPECT_EQ(paths.root.string(), c.root);
    }
}
