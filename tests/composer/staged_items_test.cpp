/*
 * Tests item_placement and staging_directory against a scratch output directory that the fixture
 * seeds with an old entry and an unrelated user's note. stage_all writes three sources into a
 * build directory and stages them through one opened directory handle. Each test then compares
 * snapshots of the output tree before and after a commit, a destruction without commit, or a
 * commit that throws. The calls go in this order: an optional check, then stage, then commit.
 * Several tests change the tree between those calls and expect the change to be refused, left
 * where it is, and nothing written through links to outside.
 */
#include "composer/staged_items.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs/resolved_path.hpp"
#include "composer/staging_directory.hpp"
#include "tests/support/support.hpp"
#include "tests/support/tmpfs_mount.hpp"

namespace bfs = boost::filesystem;
using ::testing::HasSubstr;
using ::testing::Throws;
using ::testing::ThrowsMessage;

namespace {

using files = std::map<std::string, std::string>;

// Every entry below `dir`: a file with its content, a directory or link with a mark.
files snapshot(const bfs::path& dir)
{
    files result;
    for (const std::string& name : support::list_tree(dir)) {
        // symlink_status is used instead of status, so a link is recorded as a link with its
        // target rather than as what it names; replacing a link with its target's content then
        // changes the snapshot.
        const bfs::file_status st = bfs::symlink_status(dir / name);
        result[name] = bfs::is_symlink(st) ? "<link " + bfs::read_symlink(dir / name).string() + ">"
                       : bfs::is_directory(st)    ? "<directory>"
                       : bfs::is_regular_file(st) ? support::read_file(dir / name)
                                                  : "<other>";
    }
    return result;
}

// The user's directory, as the program resolves it.
fs::resolved_path user_directory(const bfs::path& dir)
{
    // Every placement and staging directory here is built from this write-mode resolution of
    // `out`.
    return fs::resolve_path(dir, fs::path_use::write);
}

class staged_items : public ::testing::Test {
protected:
    // Runs before each test, so `entries` already exists for the entry to replace, and `notes` is
    // a file that no item touches and every test expects to survive unchanged.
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
        // The descriptor stays open until every stage call below has returned, because stage reads
        // each source by a name relative to it.
        const fs::unique_fd dir = fs::open_directory(from);
        // The second field is false for the kernel and loader and true for the entry; the tests
        // show that false makes an existing file at that place fail with "File exists", while true
        // lets the entry replace the old one.
        placement.stage(dir.get(), "kernel", {"vmlinuz", false});
        placement.stage(dir.get(), "entry", {"entries/entry.conf", true});
        placement.stage(dir.get(), "loader", {"EFI/BOOT/loader.efi", false});
    }

    // Declared before `from` and `out` because their initialisers call s.work(); members
    // initialise in declaration order.
    support::scratch s;
    bfs::path from = s.work() / "build";
    bfs::path out = s.work() / "out";
};

TEST_F(staged_items, all_land_together_and_what_they_replace_goes)
{
    item_placement placement(user_directory(out));
    stage_all(placement);
    // Staged beside where they land, under hidden names, and not yet in place.
    EXPECT_EQ(support::read_file(out / "entries/entry.conf"), "old entry\n");
    // EFI/BOOT did not exist before; staging created it and put only the hidden copy there, which
    // shows the loader is staged in its target's own directory.
    EXPECT_EQ(support::list_tree(out / "EFI/BOOT").size(), 1u);
    // 12 is the length of ".loader.efi-": a dot, "loader", ".efi" and a dash, before whatever
    // suffix makes the hidden name unique.
    EXPECT_EQ(support::list_tree(out / "EFI/BOOT").front().substr(0, 12), ".loader.efi-");

    placement.commit();
    // The exact tree shows that commit leaves no hidden staged names behind and replaces nothing
    // beyond the three items.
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
        item_placement placement(user_directory(out));
        stage_all(placement);
    }
    // The inner scope ends without a commit, so the destructor alone must remove the staged copies
    // and the EFI/BOOT directories that staging created.
    EXPECT_EQ(snapshot(out), before) << "destroyed without a commit";

    // The loader meets one that is there, after the kernel went in and the entry was replaced.
    support::write_file(out / "EFI/BOOT/loader.efi", "the user's loader\n");
    const files with_loader = snapshot(out);
    {
        item_placement placement(user_directory(out));
        stage_all(placement);
        EXPECT_THAT([&] { placement.commit(); },
                    ThrowsMessage<bfs::filesystem_error>(
                        AllOf(HasSubstr("File exists"), HasSubstr("EFI/BOOT/loader.efi"))));
    }
    // Equality with the earlier snapshot means the commit undid the kernel it had placed and put
    // the old entry back before throwing.
    EXPECT_EQ(snapshot(out), with_loader);
}

TEST_F(staged_items, a_mount_below_takes_its_items_all_or_nothing)
{
    if (!support::is_root())
        GTEST_SKIP() << "needs root to mount a tmpfs";
    {
        // The tmpfs makes `entries` a separate filesystem, so the entry is staged and replaced on
        // a different mount from the kernel and loader.
        const support::tmpfs_mount entries(out / "entries");
        support::write_file(out / "entries/entry.conf", "old entry\n");
        support::write_file(out / "EFI/BOOT/loader.efi", "the user's loader\n");
        const files before = snapshot(out);
        {
            item_placement placement(user_directory(out));
            stage_all(placement);
            // The loader exists again, so this commit fails after items on both filesystems may
            // have moved, and both must be restored.
            EXPECT_THROW(placement.commit(), bfs::filesystem_error);
        }
        EXPECT_EQ(snapshot(out), before);

        // With the loader's place cleared, the same staging succeeds.
        bfs::remove_all(out / "EFI");
        item_placement placement(user_directory(out));
        stage_all(placement);
        placement.commit();
        // Only entry.conf is left on the mount, so no hidden staged copy remains there after a
        // commit.
        EXPECT_EQ(snapshot(out / "entries"), (files{{"entry.conf", "new entry\n"}}));
        EXPECT_EQ(support::read_file(out / "vmlinuz"), "new kernel\n");
    }
    // Called after the mount's scope has closed, so the scratch is checked once the tmpfs is gone.
    s.expect_clean();
}

TEST_F(staged_items, only_a_file_or_a_link_to_one_is_replaced_and_nothing_lands_outside)
{
    const bfs::path outside = s.root() / "outside";
    support::write_file(outside / "file", "someone else's\n");
    bfs::create_directories(outside / "entries");
    const struct {
        const char* name;
        std::function<void()> make;
        const char* place;  // what the refusal names, below `out`; none: the items are placed
        const char* words;
    } cases[] = {
        {"a directory at the entry's place",
         [&] { support::write_file(out / "entries/entry.conf/notes", "the user's notes\n"); },
         "entries/entry.conf", "only a regular file"},
        {"a link to a directory there",
         [&] { bfs::create_directory_symlink(outside / "entries", out / "entries/entry.conf"); },
         "entries/entry.conf", "only a regular file"},
        {"a dangling link there",
         [&] { bfs::create_symlink(outside / "missing", out / "entries/entry.conf"); },
         "entries/entry.conf", "only a regular file"},
        {"a fifo there",
         [&] { support::sh("mkfifo '" + (out / "entries/entry.conf").string() + "'"); },
         "entries/entry.conf", "only a regular file"},
        {"a link on the way",
         [&] {
             bfs::remove_all(out / "entries");
             bfs::create_directory_symlink(outside / "entries", out / "entries");
         },
         "entries", "refusing to follow the symbolic link"},
        {"a file on the way", [&] { support::write_file(out / "EFI", "a file of the user's\n"); },
         "EFI", "Not a directory"},
        {"a kernel there", [&] { support::write_file(out / "vmlinuz", "a kernel\n"); }, "vmlinuz",
         "File exists"},
        {"a link to a file there",
         [&] { bfs::create_symlink(outside / "file", out / "entries/entry.conf"); }, nullptr,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty `entries` with no old entry, so only what make() adds can
        // cause a refusal.
        bfs::remove_all(out);
        bfs::create_directories(out / "entries");
        c.make();
        const files before = snapshot(out);
        const files elsewhere = snapshot(outside);
        item_placement placement(user_directory(out));
        if (c.place) {
            // Refused before anything is staged, naming it.
            EXPECT_THAT(
                [&] {
                    // The items are checked in stage_all's order, and the first refusal ends the
                    // loop, so each case's place is the first one that fails.
                    for (const staged_item& item :
                         {staged_item{"vmlinuz", false}, staged_item{"entries/entry.conf", true},
                          staged_item{"EFI/BOOT/loader.efi", false}})
                        placement.check(item);
                },
                Throws<std::exception>(
                    support::what(AllOf(HasSubstr((out / c.place).string()), HasSubstr(c.words)))));
            // A refusal from check writes nothing under `out`, not even the directories a loader
            // would need.
            EXPECT_EQ(snapshot(out), before);
        } else {
            // A link to a regular file passes check, and calling check before stage_all is
            // allowed.
            placement.check({"entries/entry.conf", true});
            stage_all(placement);
            placement.commit();
            // The link itself is replaced; what it named is left alone.
            EXPECT_EQ(snapshot(out / "entries"), (files{{"entry.conf", "new entry\n"}}));
        }
        // In every case, refused or placed, nothing outside `out` changes, so no link was written
        // through.
        EXPECT_EQ(snapshot(outside), elsewhere);
    }
}

TEST_F(staged_items, what_appears_after_the_check_is_refused_and_left_as_it_is)
{
    {
        // A directory at the entry's place once it is staged: never moved, never removed.
        item_placement placement(user_directory(out));
        stage_all(placement);
        // The old entry's place is emptied after staging, then a directory is put there, so the
        // check made during staging has passed.
        bfs::remove(out / "entries/entry.conf");
        support::write_file(out / "entries/entry.conf/notes", "the user's notes\n");
        EXPECT_THAT([&] { placement.commit(); },
                    ThrowsMessage<std::runtime_error>(HasSubstr("only a regular file")));
    }
    // Besides the user's directory, the tree has no kernel and no EFI, so the failed commit took
    // back everything it had staged or created.
    EXPECT_EQ(snapshot(out), (files{{"entries", "<directory>"},
                                    {"entries/entry.conf", "<directory>"},
                                    {"entries/entry.conf/notes", "the user's notes\n"},
                                    {"notes", "the user's\n"}}));

    // A link on the way once checked: the loader is not staged through it.
    const bfs::path outside = s.root() / "outside";
    bfs::create_directories(outside);
    bfs::remove_all(out / "entries");
    item_placement placement(user_directory(out));
    // check passes while EFI is absent; the link is added only afterwards, so stage itself must
    // refuse it.
    placement.check({"EFI/BOOT/loader.efi", false});
    bfs::create_directory_symlink(outside, out / "EFI");
    support::write_file(from / "loader", "new loader\n");
    const fs::unique_fd from_dir = fs::open_directory(from);
    EXPECT_THAT(
        [&] {
            placement.stage(from_dir.get(), "loader", {"EFI/BOOT/loader.efi", false});
        },
        ThrowsMessage<std::runtime_error>(HasSubstr("refusing to follow")));
    // The loader's directories were not created under the link target either.
    EXPECT_EQ(support::list_tree(outside), std::vector<std::string>{});
}

}  // namespace

// Another user who owns the user's directory renames a directory on the way, which the
// placement holds, and puts something else at its name: nothing lands in either.
TEST_F(staged_items, a_directory_on_the_way_moved_meanwhile_fails_the_commit_naming_it)
{
    // Shared by both cases and emptied each time, so a write through the link in the first case
    // would show in the last check.
    const bfs::path outside = s.root() / "outside";
    const struct {
        const char* name;
        const char* moved;  // below `out`
        std::function<void(const bfs::path&)> put;
        files held;  // what the moved directory holds afterwards
    } cases[] = {
        {"the entry's directory, for a link",
         "entries",
         [&](const bfs::path& at) { bfs::create_directory_symlink(outside, at); },
         {{"entry.conf", "old entry\n"}}},
        {"a directory made for the loader, for another",
         "EFI/BOOT",
         [](const bfs::path& at) { bfs::create_directory(at); },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bfs::remove_all(out);
        bfs::remove_all(outside);
        bfs::create_directories(outside);
        support::write_file(out / "entries/entry.conf", "old entry\n");
        {
            item_placement placement(user_directory(out));
            stage_all(placement);
            // Renamed after staging, so the placement still holds the directory under its new name
            // `moved`.
            bfs::rename(out / c.moved, out / "moved");
            c.put(out / c.moved);
            EXPECT_THAT([&] { placement.commit(); },
                        ThrowsMessage<std::runtime_error>(HasSubstr(
                            (out / c.moved).string() + " was moved or replaced meanwhile")));
        }
        // The kernel's place is directly in `out` and untouched by the move, yet it is not placed,
        // so the failure comes before anything lands.
        EXPECT_FALSE(bfs::exists(bfs::symlink_status(out / "vmlinuz")));
        // The moved directory keeps only what it held before: the old entry in one case, nothing
        // in the other; the staged copy made in it is gone.
        EXPECT_EQ(snapshot(out / "moved"), c.held);
        EXPECT_TRUE(bfs::exists(bfs::symlink_status(out / c.moved))) << "what was put there stays";
        EXPECT_EQ(snapshot(outside), files{});
    }
}

TEST_F(staged_items, the_staging_directory_is_held_wherever_it_is_moved)
{
    const bfs::path outside = s.root() / "outside";
    // The file outside has the same name as the one written below, so a write that followed the
    // name instead of the held directory would overwrite it.
    support::write_file(outside / "initramfs", "someone else's\n", 0600);
    const files elsewhere = snapshot(outside);
    const files before = snapshot(out);
    std::string name;
    {
        const staging_directory stage(user_directory(out));
        for (const std::string& entry : support::list_tree(out)) {
            if (entry.rfind(".zarn-efi-", 0) == 0)
                name = entry;
        }
        // The staging directory is a hidden entry named with the ".zarn-efi-" prefix directly in
        // `out`.
        ASSERT_NE(name, "");
        struct stat st {};
        ASSERT_EQ(::lstat((out / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        // The mode is compared whole: a directory with exactly 0700, no other bits.
        EXPECT_EQ(st.st_mode, S_IFDIR | 0700);
        stage.require_in_place();

        bfs::rename(out / name, out / "moved");
        bfs::create_directory_symlink(outside, out / name);
        // stage.path() still reaches the renamed directory, not the link now standing at its name,
        // as the next line shows.
        support::write_file(stage.path() / "initramfs", "the run's\n");
        EXPECT_EQ(support::read_file(out / "moved/initramfs"), "the run's\n");
        // Once the name no longer leads to the held directory, require_in_place throws and names
        // the original path.
        EXPECT_THAT([&] { stage.require_in_place(); },
                    ThrowsMessage<std::runtime_error>(
                        HasSubstr("the staging directory " + (out / name).string() +
                                  " was moved or replaced meanwhile")));
    }
    // Emptied where it went; what stands at its name is left alone, and so is where it leads.
    EXPECT_EQ(support::list_tree(out / "moved"), std::vector<std::string>{});
    EXPECT_TRUE(bfs::is_symlink(out / name));
    EXPECT_EQ(snapshot(outside), elsewhere);

    // Removed by hand so that the next staging starts from the snapshot taken at the start.
    bfs::remove(out / "moved");
    bfs::remove(out / name);
    {
        // In place, it goes with all it holds; a link in it goes, and what it leads to stays.
        const staging_directory stage(user_directory(out));
        support::write_file(stage.path() / "EFI/BOOT/BOOTX64.EFI", "a loader\n");
        // A link inside the staging directory that points outside it, to check that removal does
        // not follow it.
        bfs::create_directory_symlink(outside, stage.path() / "EFI/outside");
    }
    // The whole staging directory, its nested tree and the link went with destruction, and
    // `outside` still holds its file.
    EXPECT_EQ(snapshot(out), before);
    EXPECT_EQ(snapshot(outside), elsewhere);
}
