#include "composer/tree_extraction.hpp"

#include <sys/stat.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;

namespace {

using pairs = std::vector<std::pair<bfs::path, bfs::path>>;

// A composed tree under scratch/work/tree, with a host file outside it.
class TreeExtraction : public testing::Test {
protected:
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

TEST_F(TreeExtraction, CopiesMatchesToFileOrIntoDirectory)
{
    extract_from_tree(tree, pairs{{"boot/vmlinuz.*", out / "vmlinuz"}, {"etc/kernel/cmdline", out}});
    EXPECT_EQ(support::read_file(out / "vmlinuz"), "tree kernel");
    EXPECT_EQ(support::read_file(out / "cmdline"), "quiet\n");
}

TEST_F(TreeExtraction, NoMatchOrMissingDirectorySelectsNothing)
{
    bfs::remove_all(tree / "etc/kernel");
    extract_from_tree(tree, pairs{{"boot/initrd.*", out / "x"},
                                  {"nothere/vmlinuz.*", out / "x"},
                                  {"etc/kernel/cmdline", out},
                                  {"boot/vmlinuz-1/x", out / "x"}});
    EXPECT_TRUE(bfs::is_empty(out));
    extract_from_tree(tree, pairs{});
}

TEST_F(TreeExtraction, DestinationDirectoryTakesEveryMatch)
{
    support::write_file(tree / "boot/vmlinuz-2", "other kernel");
    extract_from_tree(tree, pairs{{"boot/vmlinuz.*", out}});
    EXPECT_EQ(support::list_tree(out), (std::vector<std::string>{"vmlinuz-1", "vmlinuz-2"}));
}

TEST_F(TreeExtraction, DestinationFileTakesOneRegularFileOnly)
{
    const std::string refused = "boot/vmlinuz.* must select one regular file in the composed tree, not ";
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
             bfs::create_symlink("dir", tree / "boot/vmlinuz");
         },
         refused + "the directory boot/vmlinuz"},
        {"a link beside its target", [&] { bfs::create_symlink("vmlinuz-1", tree / "boot/vmlinuz"); },
         ""},
        {"three names of one file",
         [&] {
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
            try {
                extract_from_tree(tree, extract);
                ADD_FAILURE() << c.name << ": no error";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), c.error) << c.name;
            }
            EXPECT_TRUE(bfs::is_empty(out)) << c.name;
        }
    }
}

TEST_F(TreeExtraction, LinksResolveInsideTheTree)
{
    struct {
        const char* name;
        std::string target;  // of boot/vmlinuz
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
    bfs::create_symlink("vmlinuz-loop", tree / "boot/vmlinuz-loop");
    for (const auto& c : cases) {
        bfs::remove(tree / "boot/vmlinuz");
        bfs::remove(out / "kernel");
        bfs::create_symlink(c.target, tree / "boot/vmlinuz");
        const pairs extract{{"boot/vmlinuz", out / "kernel"}};
        if (c.expected.empty()) {
            try {
                extract_from_tree(tree, extract);
                ADD_FAILURE() << c.name << ": no error";
            } catch (const bfs::filesystem_error& e) {
                EXPECT_NE(std::string(e.what()).find("boot/vmlinuz"), std::string::npos)
                    << c.name << ": " << e.what();
            }
            EXPECT_FALSE(bfs::exists(out / "kernel")) << c.name;
        } else {
            extract_from_tree(tree, extract);
            EXPECT_EQ(support::read_file(out / "kernel"), c.expected) << c.name;
        }
    }
}

TEST_F(TreeExtraction, LinkedDirectoriesResolveInsideTheTree)
{
    // The pattern's own directory, and a directory copied whole, hold links to the host.
    support::write_file(s.root() / "hostboot/vmlinuz-h", "host kernel");
    bfs::rename(tree / "boot", tree / "realboot");
    bfs::create_symlink(s.root() / "hostboot", tree / "boot");
    EXPECT_THROW(extract_from_tree(tree, pairs{{"boot/vmlinuz.*", out / "k"}}), bfs::filesystem_error);
    EXPECT_FALSE(bfs::exists(out / "k"));

    bfs::remove(tree / "boot");
    bfs::create_symlink("/realboot", tree / "boot");
    extract_from_tree(tree, pairs{{"boot/vmlinuz.*", out / "k"}});
    EXPECT_EQ(support::read_file(out / "k"), "tree kernel");

    // A directory is copied only into a destination directory: any other takes one file.
    bfs::create_directory(out / "whole");
    bfs::create_directory(out / "again");
    bfs::create_symlink("/boot/vmlinuz-1", tree / "etc/kernel/inside");
    extract_from_tree(tree, pairs{{"etc/kernel", out / "whole"}});
    EXPECT_EQ(support::read_file(out / "whole/inside"), "tree kernel");
    bfs::create_symlink(secret, tree / "etc/kernel/outside");
    EXPECT_THROW(extract_from_tree(tree, pairs{{"etc/kernel", out / "again"}}), bfs::filesystem_error);
    EXPECT_FALSE(bfs::exists(out / "again/outside"));
}

TEST_F(TreeExtraction, OnlyRegularFilesAreCopied)
{
    ASSERT_EQ(mkfifo((tree / "boot/vmlinuz-fifo").c_str(), 0644), 0);
    EXPECT_THROW(extract_from_tree(tree, pairs{{"boot/vmlinuz-fifo", out / "k"}}), bfs::filesystem_error);
    EXPECT_FALSE(bfs::exists(out / "k"));
}

TEST_F(TreeExtraction, DepthLimitsTheCopy)
{
    support::write_file(tree / "d/x", "x");
    support::write_file(tree / "d/sub/y", "y");
    copy_out_of_tree(tree, tree / "d", out / "zero", 0);
    EXPECT_EQ(support::list_tree(out / "zero"), std::vector<std::string>{});
    copy_out_of_tree(tree, tree / "d", out / "one", 1);
    EXPECT_EQ(support::list_tree(out / "one"), (std::vector<std::string>{"sub", "x"}));
    copy_out_of_tree(tree, tree / "d", out / "deep", 64);
    EXPECT_EQ(support::list_tree(out / "deep"), (std::vector<std::string>{"sub", "sub/y", "x"}));
}

TEST(ResolveInTree, NeverLeavesTheTree)
{
    support::scratch s;
    const bfs::path tree = s.work();
    bfs::create_directories(tree / "a/b");
    bfs::create_symlink("/", tree / "a/up");
    bfs::create_symlink("../../..", tree / "a/b/far");
    EXPECT_EQ(resolve_in_tree(tree, tree / "a/up/a/b"), tree / "a/b");
    EXPECT_EQ(resolve_in_tree(tree, tree / "a/b/far/a"), tree / "a");
    EXPECT_EQ(resolve_in_tree(tree, tree / "a/../../.."), tree);
    EXPECT_EQ(resolve_in_tree(tree, tree / "a/none/x"), tree / "a/none/x");
}

}  // namespace
