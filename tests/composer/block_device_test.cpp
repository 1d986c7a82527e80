/*
 * Tests how partition device names are derived from a disk name, and how a device is checked
 * against sysfs before it is formatted. partition_names gives the paths of the first two
 * partitions, through /dev/mapper for loop devices whose partitions kpartx maps. The fixture
 * builds a sysfs-like tree and matching block device nodes under a scratch root.
 * require_partition_of and require_whole_disk then run with that tree standing in for /sys. The
 * orphan and loop121 cases show that acceptance depends on what sysfs records for a device, not on
 * how it is named.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "composer/partition_check.hpp"
#include "composer/partition_names.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;

// Disks whose name ends in a digit (mmcblk, nvme) take "p" before the partition number, and the
// others take the number directly. Loop devices under /dev are mapped as /dev/mapper/loopNpK.
TEST(partition_names, follow_the_kernels_naming)
{
    struct case_ {
        const char* disk;
        bool kpartx;
        const char* esp;
        const char* root;
    };
    const case_ cases[] = {
        {"/dev/sdb", false, "/dev/sdb1", "/dev/sdb2"},
        {"/dev/loop0", true, "/dev/mapper/loop0p1", "/dev/mapper/loop0p2"},
        {"/dev/loop3", true, "/dev/mapper/loop3p1", "/dev/mapper/loop3p2"},
        {"/dev/loop10", true, "/dev/mapper/loop10p1", "/dev/mapper/loop10p2"},
        {"/dev/loop12", true, "/dev/mapper/loop12p1", "/dev/mapper/loop12p2"},
        {"/dev/mmcblk0", false, "/dev/mmcblk0p1", "/dev/mmcblk0p2"},
        {"/dev/mmcblk10", false, "/dev/mmcblk10p1", "/dev/mmcblk10p2"},
        {"/dev/nvme0n1", false, "/dev/nvme0n1p1", "/dev/nvme0n1p2"},
        {"/dev/vda", false, "/dev/vda1", "/dev/vda2"},
        // Only a loop device's own node takes kpartx's mappings.
        {"/srv/dev/loop3", false, "/srv/dev/loop3p1", "/srv/dev/loop3p2"},
    };
    for (const auto& c : cases) {
        // Names the disk in any failure message, since every case runs in one test.
        SCOPED_TRACE(c.disk);
        EXPECT_EQ(uses_kpartx(c.disk), c.kpartx);
        const partition_paths paths = partition_names(c.disk);
        EXPECT_EQ(paths.esp.string(), c.esp);
        EXPECT_EQ(paths.root.string(), c.root);
    }
}

namespace {

// A sysfs tree as the kernel lays it out, and device nodes for it: the disk loop12 with the
// kernel partitions loop12p1 and p2, its neighbour loop121, loop13 with a partition of its
// own, and device-mapper devices over loop12 as kpartx makes them (dm-0, dm-1) or not (dm-2
// spans two disks, dm-3 is named for another disk).
class partition_check_test : public testing::Test {
protected:
    void SetUp() override
    {
        if (!support::is_root())
            GTEST_SKIP() << "device nodes are made with mknod, which needs root";
        // Each call makes a sysfs entry and a node with the given major and minor numbers. The
        // last argument of partition is the partition's number: 1 and 2 on loop12, 1 on loop13.
        disk("loop12", 7, 12);
        partition("loop12", "loop12p1", 259, 0, 1);
        partition("loop12", "loop12p2", 259, 1, 2);
        disk("loop121", 7, 121);
        disk("loop13", 7, 13);
        partition("loop13", "loop13p1", 259, 2, 1);
        // dm-0 and dm-1 carry partition names and sit over loop12 alone. dm-2 also sits over
        // loop13, and dm-3 carries loop13p1's name while sitting over loop12.
        mapping("dm-0", 0, "loop12p1", {"loop12"});
        mapping("dm-1", 1, "loop12p2", {"loop12"});
        mapping("dm-2", 2, "loop12p1", {"loop12", "loop13"});
        mapping("dm-3", 3, "loop13p1", {"loop12"});
        bfs::create_directories(dev() / "mapper");
        // Only dm-0 gets a /dev/mapper link; the checks must follow it to dm-0.
        bfs::create_symlink("../dm-0", dev() / "mapper/loop12p1");
        // A real block node whose device number has no sysfs entry.
        node("orphan", 259, 9);  // no entry in sysfs
        // A regular file, not a device.
        support::write_file(dev() / "file", "");
    }

    bfs::path sys() const { return dir.root() / "sys"; }
    bfs::path dev() const { return dir.root() / "dev"; }
    bfs::path block(const std::string& name) const
    {
        // Every disk and mapping entry lives directly here; partitions go inside their disk's
        // entry.
        return sys() / "devices/virtual/block" / name;
    }

    void node(const std::string& name, unsigned major, unsigned minor) const
    {
        bfs::create_directories(dev());
        // S_IFBLK | 0600 makes a block special file owned by the creator; mknod for it needs the
        // root that SetUp checks for.
        ASSERT_EQ(::mknod((dev() / name).c_str(), S_IFBLK | 0600, makedev(major, minor)), 0)
            << name;
    }

    // Its sysfs entry, its link under dev/block, its node.
    void entry(const bfs::path& at, const std::string& name, unsigned major, unsigned minor) const
    {
        // The dev file holds "major:minor" and a newline, for example "259:1\n" for loop12p2.
        // sys/dev/block/259:1 then links back to the entry, so a device number leads to its sysfs
        // directory.
        const std::string number = std::to_string(major) + ":" + std::to_string(minor);
        support::write_file(at / "dev", number + "\n");
        bfs::create_directories(sys() / "dev/block");
        // The link target is computed relative to the directory holding the link, so it resolves
        // inside the scratch tree.
        bfs::create_symlink(bfs::relative(at, sys() / "dev/block"), sys() / "dev/block" / number);
        node(name, major, minor);
    }

    void disk(const std::string& name, unsigned major, unsigned minor) const
    {
        entry(block(name), name, major, minor);
    }

    void partition(const std::string& disk, const std::string& name, unsigned major, unsigned minor,
                   int number) const
    {
        // Nesting the partition's entry in its disk's directory is what ties it to that disk; the
        // partition file holds its number.
        entry(block(disk) / name, name, major, minor);
        support::write_file(block(disk) / name / "partition", std::to_string(number) + "\n");
    }

    void mapping(const std::string& name, unsigned minor, const std::string& dm_name,
                 const std::vector<std::string>& below) const
    {
        // dm/name holds the mapping's name. slaves gets one link per underlying disk, pointing two
        // levels up to that disk's entry.
        entry(block(name), name, 253, minor);
        support::write_file(block(name) / "dm/name", dm_name + "\n");
        bfs::create_directories(block(name) / "slaves");
        for (const std::string& d : below)
            bfs::create_symlink("../../" + d, block(name) / "slaves" / d);
    }

    void check(const std::string& disk, const std::string& partition, int number) const
    {
        // Both device paths are under the scratch dev, and sys() replaces /sys; for example
        // check("loop12", "dm-1", 2).
        require_partition_of(dev() / disk, dev() / partition, number, sys());
    }

    // Holds the root of both trees for the fixture's lifetime.
    support::scratch dir;
};

}  // namespace

TEST_F(partition_check_test, accepts_only_partition_n_of_the_named_disk)
{
    struct case_ {
        const char* partition;
        int number;
        bool accepted;
        const char* why;
    };
    const case_ cases[] = {
        {"loop12p1", 1, true, "a kernel partition"},
        {"loop12p2", 2, true, "a kernel partition"},
        {"loop12p1", 2, false, "another partition of the disk"},
        {"loop121", 1, false, "the neighbouring disk named like a partition"},
        {"loop12", 1, false, "the disk itself"},
        {"loop13p1", 1, false, "a partition of another disk"},
        {"mapper/loop12p1", 1, true, "kpartx's mapping, through its link"},
        {"dm-1", 2, true, "kpartx's mapping"},
        {"dm-1", 1, false, "kpartx's mapping of another partition"},
        {"dm-2", 1, false, "a mapping over two disks"},
        {"dm-3", 1, false, "a mapping named for another disk"},
        {"orphan", 1, false, "a device the kernel does not list"},
        {"file", 1, false, "no block device"},
        {"missing", 1, false, "nothing at all"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.partition) + " as " + std::to_string(c.number) + ": " + c.why);
        if (c.accepted) {
            EXPECT_NO_THROW(check("loop12", c.partition, c.number));
        } else {
            // Every refusal has the same form whatever the reason, for example "refusing to format
            // <root>/dev/loop12p1: it is not partition 2 of <root>/dev/loop12".
            const std::string message = "refusing to format " + (dev() / c.partition).string() +
                                        ": it is not partition " + std::to_string(c.number) +
                                        " of " + (dev() / "loop12").string();
            EXPECT_THAT([&] { check("loop12", c.partition, c.number); },
                        testing::ThrowsMessage<std::runtime_error>(testing::StrEq(message)));
        }
    }
}

TEST_F(partition_check_test, a_disk_that_is_no_block_device_has_no_partitions)
{
    // A disk argument that is a regular file or absent makes the check throw, even with a real
    // partition of loop12.
    EXPECT_THROW(check("file", "loop12p1", 1), std::runtime_error);
    EXPECT_THROW(check("missing", "loop12p1", 1), std::runtime_error);
}

TEST_F(partition_check_test, a_partition_named_as_the_disk_is_refused_naming_its_disk)
{
    struct case_ {
        const char* device;
        const char* refused;  // the message's end; none where the device passes as a disk
    };
    // Mappings count as the partition they stand for when sysfs ties them to one disk: dm-1 is
    // reported as partition 2 of loop12. dm-2 and dm-3 pass as if they were disks.
    const case_ cases[] = {
        {"loop12", nullptr},
        {"loop121", nullptr},
        {"loop12p2", " is partition 2 of /dev/loop12: name the whole disk"},
        {"loop13p1", " is partition 1 of /dev/loop13: name the whole disk"},
        {"mapper/loop12p1", " is partition 1 of /dev/loop12: name the whole disk"},
        {"dm-1", " is partition 2 of /dev/loop12: name the whole disk"},
        {"dm-2", nullptr},  // over two disks: no partition mapping
        {"dm-3", nullptr},  // named for another disk
        {"orphan", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        const bfs::path device = dev() / c.device;
        // The same path goes in both arguments. A refusal is std::invalid_argument, unlike
        // require_partition_of's runtime_error, and its message starts with "<out> ".
        if (c.refused)
            EXPECT_THAT([&] { require_whole_disk(device, device, sys()); },
                        testing::ThrowsMessage<std::invalid_argument>(
                            testing::StrEq("<out> " + device.string() + c.refused)));
        else
            EXPECT_NO_THROW(require_whole_disk(device, device, sys()));
    }
}
