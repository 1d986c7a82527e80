/*
 * Tests extract_from_tree, copy_out_of_tree and resolve_in_tree on a small composed tree with a
 * host file beside it. Each pair maps a pattern relative to the tree to a destination: an existing
 * directory receives every match under its own name, and any other path must receive exactly one
 * regular file. Links are resolved as if the tree were the root, so absolute targets and extra
 * ".." stop at the tree. A match that leads to the host file, dangles, loops or is not a regular
 * file is an error, and the destination is left unwritten.
 */
#include "composer/tree_extraction.hpp"

#include <sys/stat.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

using pairs = std::vector<std::pair<bfs::path, bfs::path>>;

// A composed tree under scratch/work/tree, with a host file outside it.
class tree_extraction : public testing::Test {
protected:
    // Also called by hand between cases to rebuild the tree and `out`; `secret` lives under
    // s.root(), outside the tree under s.work().
    void SetUp() override
    {
        support::write_file(tree / "boot/vmlinuz-1", "tree kernel");
        support::write_file(tree / "etc/kernel/cmdline", "quiet\n");
        support::write_file(secret, "host secret");
        bfs::create_directory(out);
    }

    support::scratch s;
    const bfs::path tree = s.work() / "tree";
    const bfs::path secret = s.root() / "secret";
    const bfs::path out = s.work() / "out";
};

TEST_F(tree_extraction, copies_matches_to_file_or_into_directory)
{
    // out/vmlinuz does not exist, so it is taken as a file name; `out` is a directory, so cmdline
    // keeps its own name inside it.
    extract_from_tree(tree,
                      pairs{{"boot/vmlinuz.*", out / "vmlinuz"}, {"etc/kernel/cmdline", out}});
    EXPECT_EQ(support::read_file(out / "vmlinuz"), "tree kernel");
    EXPECT_EQ(support::read_file(out / "cmdline"), "quiet\n");
}

TEST_F(tree_extraction, no_match_or_missing_directory_selects_nothing)
{
    bfs::remove_all(tree / "etc/kernel");
    // Four ways to select nothing: no initrd, a missing directory, the directory removed above,
    // and a name below the regular file vmlinuz-1.
    extract_from_tree(tree, pairs{{"boot/initrd.*", out / "x"},
                                  {"nothere/vmlinuz.*", out / "x"},
                                  {"etc/kernel/cmdline", out},
                                  {"boot/vmlinuz-1/x", out / "x"}});
    EXPECT_TRUE(bfs::is_empty(out));
    // An empty list of pairs is accepted and does nothing.
    extract_from_tree(tree, pairs{});
}

TEST_F(tree_extraction, destination_directory_takes_every_match)
{
    support::write_file(tree / "boot/vmlinuz-2", "other kernel");
    extract_from_tree(tree, pairs{{"boot/vmlinuz.*", out}});
    // The pattern's last part matches as "vmlinuz-1" shows, and both kernels land in the
    // directory.
    EXPECT_EQ(support::list_tree(out), (std::vector<std::string>{"vmlinuz-1", "vmlinuz-2"}));
}

TEST_F(tree_extraction, destination_file_takes_one_regular_file_only)
{
    // Messages are compared exactly with StrEq, so the names stay relative to the tree and the
    // several matches are listed in order.
    const std::string refused =
        "boot/vmlinuz.* must select one regular file in the composed tree, not ";
    struct {
        const char* name;
        std::function<void()> make;
        std::string error;  // empty: the kernel is copied
    } cases[] = {
        {"two kernels", [&] { support::write_file(tree / "boot/vmlinuz-2", "other kernel"); },
         refused + "several: boot/vmlinuz-1, boot/vmlinuz-2"},
        {"a kernel directory",
         [&] {
             bfs::remove(tree / "boot/vmlinuz-1");
             support::write_file(tree / "boot/vmlinuz-x/a", "a");
         },
         refused + "the directory boot/vmlinuz-x"},
        {"a link to a directory",
         [&] {
             support::write_file(tree / "boot/dir/a", "a");
             // vmlinuz-1 still exists and matches as well, yet the refusal names the directory
             // rather than several files.
             bfs::create_symlink("dir", tree / "boot/vmlinuz");
         },
         refused + "the directory boot/vmlinuz"},
        {"a link beside its target",
         [&] { bfs::create_symlink("vmlinuz-1", tree / "boot/vmlinuz"); }, ""},
        {"three names of one file",
         [&] {
             // Both extra names lead to vmlinuz-1, one absolute inside the tree and one through
             // another link, so three matches count as one file.
             bfs::create_symlink("/boot/vmlinuz-1", tree / "boot/vmlinuz");
             bfs::create_symlink("vmlinuz", tree / "boot/vmlinuz.old");
         },
         ""},
    };
    for (const auto& c : cases) {
        bfs::remove_all(tree);
        bfs::remove_all(out);
        SetUp();
        c.make();
        const pairs extract{{"boot/vmlinuz.*", out / "vmlinuz"}};
        if (c.error.empty()) {
            extract_from_tree(tree, extract);
            EXPECT_EQ(support::read_file(out / "vmlinuz"), "tree kernel") << c.name;
        } else {
            EXPECT_THAT([&] { extract_from_tree(tree, extract); },
                        ThrowsMessage<std::runtime_error>(StrEq(c.error)))
                << c.name;
            // A refusal leaves `out` empty, so nothing is copied before the selection has been
            // checked.
            EXPECT_TRUE(bfs::is_empty(out)) << c.name;
        }
    }
}

TEST_F(tree_extraction, links_resolve_inside_the_tree)
{
    struct {
        const char* name;
        std::string target;    // of boot/vmlinuz
        std::string expected;  // content copied, empty for an error
    } cases[] = {
        {"absolute into tree", "/boot/vmlinuz-1", "tree kernel"},
        {"relative", "vmlinuz-1", "tree kernel"},
        {"dot-dot stops at root", "../../../../../../boot/vmlinuz-1", "tree kernel"},
        {"chain", "/boot/vmlinuz-chain", "tree kernel"},
        {"absolute to host file", secret.string(), ""},
        {"dot-dot to host file", "../../../../../../../../../.." + secret.string(), ""},
        {"dangling", "/boot/missing", ""},
        {"loop", "/boot/vmlinuz-loop", ""},
    };
    bfs::create_symlink("vmlinuz-1", tree / "boot/vmlinuz-chain");
    // The link names itself, so resolving it never ends.
    bfs::create_symlink("vmlinuz-loop", tree / "boot/vmlinuz-loop");
    for (const auto& c : cases) {
        bfs::remove(tree / "boot/vmlinuz");
        bfs::remove(out / "kernel");
        bfs::create_symlink(c.target, tree / "boot/vmlinuz");
        const pairs extract{{"boot/vmlinuz", out / "kernel"}};
        if (c.expected.empty()) {
            EXPECT_THAT([&] { extract_from_tree(tree, extract); },
                        ThrowsMessage<bfs::filesystem_error>(HasSubstr("boot/vmlinuz")))
                << c.name;
            EXPECT_FALSE(bfs::exists(out / "kernel")) << c.name;
        } else {
            extract_from_tree(tree, extract);
            EXPECT_EQ(support::read_file(out / "kernel"), c.expected) << c.name;
        }
    }
}

TEST_F(tree_extraction, linked_directories_resolve_inside_the_tree)
{
    // The pattern's own directory, and a directory copied whole, hold links to the host.
    support::write_file(s.root() / "hostboot/vmlinuz-h", "host kernel");
    bfs::rename(tree / "boot", tree / "realboot");
    bfs::create_symlink(s.root() / "hostboot", tree / "boot");
    EXPECT_THROW(extract_from_tree(tree, pairs{{"boot/vmlinuz.*", out / "k"}}),
                 bfs::filesystem_error);
    EXPECT_FALSE(bfs::exists(out / "k"));

    bfs::remove(tree / "boot");
    // The same absolute target form now leads to /realboot inside the tree, so the copy succeeds.
    bfs::create_symlink("/realboot", tree / "boot");
    extract_from_tree(tree, pairs{{"boot/vmlinuz.*", out / "k"}});
    EXPECT_EQ(support::read_file(out / "k"), "tree kernel");

    // A directory is copied only into a destination directory: any other takes one file.
    bfs::create_directory(out / "whole");
    bfs::create_directory(out / "again");
    bfs::create_symlink("/boot/vmlinuz-1", tree / "etc/kernel/inside");
    // A link inside a directory copied whole is also resolved in the tree, and its target's
    // content is copied.
    extract_from_tree(tree, pairs{{"etc/kernel", out / "whole"}});
    EXPECT_EQ(support::read_file(out / "whole/inside"), "tree kernel");
    bfs::create_symlink(secret, tree / "etc/kernel/outside");
    EXPECT_THROW(extract_from_tree(tree, pairs{{"etc/kernel", out / "again"}}),
                 bfs::filesystem_error);
    // Only the link to the host file is checked to be absent; this test does not show whether the
    // rest of the directory was copied.
    EXPECT_FALSE(bfs::exists(out / "again/outside"));
}

TEST_F(tree_extraction, only_regular_files_are_copied)
{
    // A fifo is not a regular file, so extraction throws and no destination file is made.
    ASSERT_EQ(mkfifo((tree / "boot/vmlinuz-fifo").c_str(), 0644), 0);
    EXPECT_THROW(extract_from_tree(tree, pairs{{"boot/vmlinuz-fifo", out / "k"}}),
                 bfs::filesystem_error);
    EXPECT_FALSE(bfs::exists(out / "k"));
}

TEST_F(tree_extraction, depth_limits_the_copy)
{
    support::write_file(tree / "d/x", "x");
    support::write_file(tree / "d/sub/y", "y");
    // The last argument is the depth: 0 lists nothing, 1 takes d's own entries with `sub` left
    // empty, and 64 reaches sub/y.
    copy_out_of_tree(tree, tree / "d", out / "zero", 0);
    EXPECT_EQ(support::list_tree(out / "zero"), std::vector<std::string>{});
    copy_out_of_tree(tree, tree / "d", out / "one", 1);
    EXPECT_EQ(support::list_tree(out / "one"), (std::vector<std::string>{"sub", "x"}));
    copy_out_of_tree(tree, tree / "d", out / "deep", 64);
    EXPECT_EQ(support::list_tree(out / "deep"), (std::vector<std::string>{"sub", "sub/y", "x"}));
}

TEST(resolve_in_tree, never_leaves_the_tree)
{
    support::scratch s;
    const bfs::path tree = s.work();
    bfs::create_directories(tree / "a/b");
    bfs::create_symlink("/", tree / "a/up");
    bfs::create_symlink("../../..", tree / "a/b/far");
    // a/up leads to "/", which is the tree, so a/up/a/b ends at tree/a/b.
    EXPECT_EQ(resolve_in_tree(tree, tree / "a/up/a/b"), tree / "a/b");
    // From a/b, "../../.." would climb above the tree; it stops at the tree, and the remaining "a"
    // gives tree/a.
    EXPECT_EQ(resolve_in_tree(tree, tree / "a/b/far/a"), tree / "a");
    EXPECT_EQ(resolve_in_tree(tree, tree / "a/../../.."), tree);
    // Parts that do not exist are kept as they are, not rejected.
    EXPECT_EQ(resolve_in_tree(tree, tree / "a/none/x"), tree / "a/none/x");
}

}  // namespace
