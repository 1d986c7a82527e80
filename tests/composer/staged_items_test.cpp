#include "composer/staged_items.hpp"

#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"
#include "tests/support/tmpfs_mount.hpp"

namespace bfs = boost::filesystem;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

namespace {

using files = std::map<std::string, std::string>;

// Every entry below `dir`: a file with its content, a directory with a mark.
files snapshot(const bfs::path& dir)
{
    files result;
    for (const std::string& name : support::list_tree(dir))
        result[name] = bfs::is_directory(bfs::symlink_status(dir / name))
                           ? "<directory>"
                           : support::read_file(dir / name);
    return result;
}

class staged_items : public ::testing::Test {
protected:
    staged_items()
    {
        support::write_file(out / "entries/entry.conf", "old entry\n");
        support::write_file(out / "notes", "the user's\n");
    }

    // Stages a new kernel, entry and loader in that order; the loader may not replace.
    void stage_all(item_placement& placement) const
    {
        support::write_file(from / "kernel", "new kernel\n");
        support::write_file(from / "entry", "new entry\n");
        support::write_file(from / "loader", "new loader\n");
        placement.stage(from / "kernel", {"vmlinuz", false});
        placement.stage(from / "entry", {"entries/entry.conf", true});
        placement.stage(from / "loader", {"EFI/BOOT/loader.efi", false});
    }

    support::scratch s;
    bfs::path from = s.work() / "build";
    bfs::path out = s.work() / "out";
};

TEST_F(staged_items, all_land_together_and_what_they_replace_goes)
{
    item_placement placement(out);
    stage_all(placement);
    // Staged beside where they land, under hidden names, and not yet in place.
    EXPECT_EQ(support::read_file(out / "entries/entry.conf"), "old entry\n");
    EXPECT_EQ(support::list_tree(out / "EFI/BOOT").size(), 1u);
    EXPECT_EQ(support::list_tree(out / "EFI/BOOT").front().substr(0, 12), ".loader.efi-");

    placement.commit();
    EXPECT_EQ(snapshot(out), (files{{"EFI", "<directory>"},
                                    {"EFI/BOOT", "<directory>"},
                                    {"EFI/BOOT/loader.efi", "new loader\n"},
                                    {"entries", "<directory>"},
                                    {"entries/entry.conf", "new entry\n"},
                                    {"notes", "the user's\n"},
                                    {"vmlinuz", "new kernel\n"}}));
}

TEST_F(staged_items, a_failure_or_no_commit_leaves_the_directory_as_it_was)
{
    const files before = snapshot(out);
    {
        item_placement placement(out);
        stage_all(placement);
    }
    EXPECT_EQ(snapshot(out), before) << "destroyed without a commit";

    // The loader meets one that is there, after the kernel went in and the entry was replaced.
    support::write_file(out / "EFI/BOOT/loader.efi", "the user's loader\n");
    const files with_loader = snapshot(out);
    {
        item_placement placement(out);
        stage_all(placement);
        EXPECT_THAT([&] { placement.commit(); },
                    ThrowsMessage<bfs::filesystem_error>(
                        AllOf(HasSubstr("File exists"), HasSubstr("EFI/BOOT/loader.efi"))));
    }
    EXPECT_EQ(snapshot(out), with_loader);
}

TEST_F(staged_items, a_mount_below_takes_its_items_all_or_nothing)
{
    if (!support::is_root())
        GTEST_SKIP() << "needs root to mount a tmpfs";
    {
        const support::tmpfs_mount entries(out / "entries");
        support::write_file(out / "entries/entry.conf", "old entry\n");
        support::write_file(out / "EFI/BOOT/loader.efi", "the user's loader\n");
        const files before = snapshot(out);
        {
            item_placement placement(out);
            stage_all(placement);
            EXPECT_THROW(placement.commit(), bfs::filesystem_error);
        }
        EXPECT_EQ(snapshot(out), before);

        bfs::remove_all(out / "EFI");
        item_placement placement(out);
        stage_all(placement);
        placement.commit();
        EXPECT_EQ(snapshot(out / "entries"), (files{{"entry.conf", "new entry\n"}}));
        EXPECT_EQ(support::read_file(out / "vmlinuz"), "new kernel\n");
    }
    s.expect_clean();
}

}  // namespace
