// The partition table and FAT image tools against the real parted and mtools. Recording
// wrappers first on PATH log what mformat, mmd and mcopy receive and then run the real ones.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/exec2/run.hpp"
#include "composer/mtools_image.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Ne;
using ::testing::StrEq;
using ::testing::Throws;
using ::testing::ThrowsMessage;

namespace {

class disk_image : public ::testing::Test {
protected:
    // Members are built in declaration order, so `scratch` is built first and is already usable
    // when `dir`, `log`, the PATH in `env` and `tmpdir` are derived from it. MTOOLS_SKIP_CHECK
    // starts as "0" so the log shows which calls have it changed.
    disk_image()
        : dir(scratch.work() / "with blanks"), log(scratch.root() / "calls.log"),
          env({{"PATH", support::path_before({scratch.root() / "bin"})},
               {"MTOOLS_SKIP_CHECK", "0"}}),
          tmpdir(scratch.tmp())
    {
        // The blank in "with blanks" puts a space in every image path, so any argument split on
        // spaces would show up in the log or fail the real tool.
        bfs::create_directories(dir);
        // Each wrapper appends one line to the log and then execs the real tool from /usr/bin with
        // the same arguments, so the image is really built. For `mmd -i X@@512 ::/EFI` run with
        // MTOOLS_SKIP_CHECK=1, the line is "mmd MTOOLS_SKIP_CHECK=1 [-i] [X@@512] [::/EFI]".
        for (const char* tool : {"mformat", "mmd", "mcopy"}) {
            support::write_file(scratch.root() / "bin" / tool,
                                "#!/bin/sh\n"
                                "{ printf '%s MTOOLS_SKIP_CHECK=%s' \"$(basename \"$0\")\" "
                                "\"${MTOOLS_SKIP_CHECK-unset}\"\n"
                                "  for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >>'" +
                                    log.string() + "'\nexec /usr/bin/" + tool + " \"$@\"\n",
                                0755);
        }
    }
    // The scratch area's own check runs after every test in this fixture, on top of the test's
    // expectations.
    ~disk_image() override { scratch.expect_clean(); }

    // Log lines come in the order the wrapped tools ran. `forget_calls` deletes the log, so later
    // `calls()` sees only what ran afterwards; the tests expect an empty list when nothing ran
    // since.
    std::vector<std::string> calls() const { return support::read_lines(log); }
    void forget_calls() const { bfs::remove(log); }

    support::scratch scratch;
    bfs::path dir;
    bfs::path log;
    support::scoped_env env;
    support::scoped_tmpdir tmpdir;
};

// The `-i` pair as a wrapper logs it, e.g. "[-i] [/proc/123/fd/5@@512]". The @@512 addresses the
// file system at byte 512, just past the partition table sector.
std::string image_arg(const mtools_image& image)
{
    return "[-i] [" + image.name().string() + "@@512]";
}

// On a missing line this records a nonfatal failure and returns `lines.size()`, so the ordering
// checks still run. A missing line then compares as later than every line that was found.
std::size_t index_of(const std::vector<std::string>& lines, const std::string& line)
{
    auto it = std::find(lines.begin(), lines.end(), line);
    EXPECT_NE(it, lines.end()) << "no call: " << line;
    return static_cast<std::size_t>(it - lines.begin());
}

// The file system inside the partition, for fsck.fat.
bfs::path partition_of(const bfs::path& image, const bfs::path& to)
{
    // Copies everything from byte 512 on, dropping the table sector, so fsck.fat finds the FAT
    // file system at offset 0 of `to`.
    support::sh("dd if='" + image.string() + "' of='" + to.string() +
                "' bs=512 skip=1 status=none");
    return to;
}

}  // namespace

// "--script" comes first, and "--" ends parted's options so a device name cannot be read as one. A
// path with a blank stays a single element.
TEST(parted_args, script_mode_then_device_subcommand_and_words)
{
    EXPECT_THAT(parted_args("/dev/sdz", "mkpart", "esp", "1MiB", std::string("33MiB")),
                ElementsAre("--script", "--", "/dev/sdz", "mkpart", "esp", "1MiB", "33MiB"));
    EXPECT_THAT(parted_args("/srv/a b.img", "mklabel", "msdos"),
                ElementsAre("--script", "--", "/srv/a b.img", "mklabel", "msdos"));
}

TEST_F(disk_image, mformat_takes_the_partition_sector_count)
{
    const bfs::path file = dir / "disk.img";
    mtools_image image(file, 1 << 20);
    // The image is named through this process's descriptor of the file itself.
    const std::string name = image.name().string();
    // The image is named by this process's /proc fd entry rather than by `file`. `bfs::equivalent`
    // confirms that entry is the same file.
    EXPECT_TRUE(
        std::regex_match(name, std::regex("/proc/" + std::to_string(::getpid()) + "/fd/[0-9]+")))
        << name;
    EXPECT_TRUE(bfs::equivalent(name, file));
    EXPECT_THAT(mtools_image_args(image), ElementsAre("-i", name + "@@512"));

    struct case_ {
        std::uint64_t file_size;
        const char* sectors;
    };
    // -T is the count of whole 512-byte sectors minus one for the table sector. For 110000000
    // bytes that is 214843 whole sectors (384 bytes left over), giving 214842. For 2362232012
    // bytes it is 4613734, giving 4613733. For 1<<20 it is 2048, giving 2047. Adding 511 bytes
    // still gives 2047, so a partial sector is dropped. Head and sector-per-track values stay 255
    // and 63 at every size.
    for (const case_& c : {case_{110000000, "214842"}, case_{2362232012, "4613733"},
                           case_{1 << 20, "2047"}, case_{(1 << 20) + 511, "2047"}}) {
        EXPECT_THAT(
            mformat_args(image, c.file_size),
            ElementsAre("-i", name + "@@512", "-T", c.sectors, "-h", "255", "-s", "63", "::"))
            << c.file_size;
    }
}

TEST_F(disk_image, new_image_has_one_partition_to_the_last_sector_and_a_sound_file_system)
{
    const bfs::path file = dir / "disk.img";
    const std::uint64_t size = 4000123;  // 7812 sectors and a part of one
    // The old content is 8 MiB, larger than the new image, so the check below shows the file is
    // truncated and rewritten, not overwritten in place.
    const std::string old(8 << 20, 'Q');
    support::write_file(file, old);

    mtools_image image(file, size);
    // 4000123 bytes is 7812 sectors plus 379 bytes; the file is rounded up to 7813 whole sectors.
    // mformat still gets -T 7812, one less for the table.
    EXPECT_EQ(bfs::file_size(file), 7813u * 512);
    EXPECT_EQ(support::read_file(file).find("QQQQ"), std::string::npos) << "old content survived";

    // 7813 sectors: the table in sector 0, the partition from 1 to 7812.
    const std::string table = support::sh("parted -s '" + file.string() + "' unit s print");
    EXPECT_THAT(table, HasSubstr("Partition Table: msdos"));
    // The partition is number 1, starting at sector 1, ending at 7812 and 7812 sectors long, so it
    // reaches the file's last sector.
    EXPECT_TRUE(std::regex_search(table, std::regex(R"(\n 1 +1s +7812s +7812s +primary)")))
        << table;

    const std::string info = support::sh("minfo -i '" + file.string() + "@@512' ::");
    EXPECT_TRUE(std::regex_search(info, std::regex(R"((small|big) size: 7812 sectors)"))) << info;
    support::run_result fsck =
        support::run({"fsck.fat", "-n", partition_of(file, scratch.root() / "part").string()});
    // `-n` makes fsck.fat check only, without repairing, so a status of 0 means the new file
    // system needed no repair.
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;

    // mformat sees the environment as it is; no check is skipped for it.
    EXPECT_THAT(calls(), ElementsAre("mformat MTOOLS_SKIP_CHECK=0 " + image_arg(image) +
                                     " [-T] [7812] [-h] [255] [-s] [63] [::]"));
}

TEST_F(disk_image, copy_directory_makes_each_directory_before_its_contents)
{
    const bfs::path tree = scratch.root() / "tree";
    support::write_file(tree / "initramfs", "packed system\n");
    support::write_file(tree / "vmlinuz", "kernel\n");
    support::write_file(tree / "EFI/BOOT/BOOTX64.EFI", "loader\n");
    support::write_file(tree / "loader/entries/linux.conf", "title     Linux\n");
    // A directory link and a file link show how each kind of link is copied.
    bfs::create_directory_symlink("EFI", tree / "dirlink");
    bfs::create_symlink("vmlinuz", tree / "filelink");

    const bfs::path file = dir / "disk.img";
    mtools_image image(file, 4 << 20);
    // Drops the constructor's mformat line, so the log holds only the copy's calls.
    forget_calls();
    EXPECT_EQ(&image.copy_directory(tree, bfs::path()), &image);

    // mmd and mcopy see MTOOLS_SKIP_CHECK=1 although the fixture set "0", so the image sets it for
    // these children only.
    const std::string skip = " MTOOLS_SKIP_CHECK=1 " + image_arg(image);
    const auto lines = calls();
    // Ten calls: mmd for EFI, EFI/BOOT, loader, loader/entries and dirlink, and mcopy for
    // initramfs, vmlinuz, BOOTX64.EFI, linux.conf and filelink. Only parent-before-child and
    // directory-before-content order is checked, not the order of siblings.
    EXPECT_EQ(lines.size(), 10u);
    EXPECT_LT(index_of(lines, "mmd" + skip + " [::/EFI]"),
              index_of(lines, "mmd" + skip + " [::/EFI/BOOT]"));
    EXPECT_LT(index_of(lines, "mmd" + skip + " [::/EFI/BOOT]"),
              index_of(lines, "mcopy" + skip + " [-s] [" +
                                  (tree / "EFI/BOOT/BOOTX64.EFI").string() +
                                  "] [::/EFI/BOOT/BOOTX64.EFI]"));
    EXPECT_LT(index_of(lines, "mmd" + skip + " [::/loader]"),
              index_of(lines, "mmd" + skip + " [::/loader/entries]"));
    EXPECT_LT(index_of(lines, "mmd" + skip + " [::/loader/entries]"),
              index_of(lines, "mcopy" + skip + " [-s] [" +
                                  (tree / "loader/entries/linux.conf").string() +
                                  "] [::/loader/entries/linux.conf]"));
    // These two are called only for the failure `index_of` records when a line is absent. The
    // directory link gets an mmd, not a copy of what it points to.
    index_of(lines,
             "mcopy" + skip + " [-s] [" + (tree / "initramfs").string() + "] [::/initramfs]");
    index_of(lines, "mmd" + skip + " [::/dirlink]");

    const std::string at = "-i '" + file.string() + "@@512' ";
    EXPECT_EQ(support::sh("mtype " + at + "::/EFI/BOOT/BOOTX64.EFI"), "loader\n");
    EXPECT_EQ(support::sh("mtype " + at + "::/loader/entries/linux.conf"), "title     Linux\n");
    // The file link's copy holds the target's content.
    EXPECT_EQ(support::sh("mtype " + at + "::/filelink"), "kernel\n");
    // A linked directory becomes an empty one: only "." and "..".
    EXPECT_EQ(support::sh("mdir -b " + at + "::/dirlink"), "");
    const std::string root = support::sh("mdir -b " + at + "::");
    EXPECT_THAT(root, HasSubstr("::/initramfs"));
    EXPECT_THAT(root, HasSubstr("::/vmlinuz"));
}

TEST_F(disk_image, copy_directory_refuses_anything_but_a_directory)
{
    const bfs::path file = dir / "disk.img";
    mtools_image image(file, 2 << 20);
    const bfs::path empty = scratch.root() / "empty";
    bfs::create_directory(empty);
    support::write_file(scratch.root() / "plain", "x");
    forget_calls();

    // An empty tree is accepted without any call.
    image.copy_directory(empty, bfs::path());
    EXPECT_THAT(calls(), ElementsAre()) << "an empty tree starts no child";

    // Both a plain file and a missing path are rejected with the same message, and neither starts
    // a child.
    for (const bfs::path& bad : {scratch.root() / "plain", scratch.root() / "missing"}) {
        EXPECT_THAT([&] { image.copy_directory(bad, bfs::path()); },
                    ThrowsMessage<std::invalid_argument>(StrEq("path must be directory")))
            << bad;
    }
    EXPECT_THAT(calls(), ElementsAre());
}

TEST_F(disk_image, failing_mtools_child_reports_its_output)
{
    mtools_image image(dir / "disk.img", 2 << 20);
    image.mkdir("EFI");
    // The second mmd of the same name fails. The error carries a nonzero code, and its message has
    // a "stderr:" section for the child's output.
    EXPECT_THAT([&] { image.mkdir("EFI"); },
                Throws<exec2::error>(
                    AllOf(support::code_value(Ne(0)), support::what(HasSubstr("stderr:\n")))))
        << "a directory made twice";
}

TEST_F(disk_image, no_path_is_misread_by_mtools)
{
    // mtools splits the image's name at its first "@@": the file "a" beside would be written.
    const bfs::path marked = dir / "a@@b";
    bfs::create_directories(marked);
    // One random mebibyte beside the marked directory; the comparison after the copies shows it
    // was never written.
    const std::string beside = support::random_bytes(1 << 20);
    support::write_file(dir / "a", beside);
    mtools_image image(marked / "disk.img", 2 << 20);

    // A relative host file whose first element mcopy could take for an option or a drive.
    const char* const relative[] = {"-n", "a:/data", "x y:/data"};
    for (const char* operand : relative)
        support::write_file(scratch.work() / operand, std::string("data of ") + operand + "\n");
    // The relative operands resolve against the work directory. The catch restores the old
    // directory before rethrowing, so the rest of the test run never continues from the wrong one.
    const bfs::path cwd = bfs::current_path();
    ASSERT_EQ(chdir(scratch.work().c_str()), 0);
    try {
        for (std::size_t i = 0; i < std::size(relative); ++i)
            image.copy(relative[i], "data" + std::to_string(i));
        // An absolute host path whose parent directory is named "a:".
        image.copy(scratch.work() / "a:/data", "absolute");
    } catch (...) {
        EXPECT_EQ(chdir(cwd.c_str()), 0);
        throw;
    }
    ASSERT_EQ(chdir(cwd.c_str()), 0);

    EXPECT_EQ(support::read_file(dir / "a"), beside);
    // The checking tools use a link whose path has no "@@", because the real path would be split
    // at the "@@" in "a@@b".
    const bfs::path link = scratch.root() / "image";
    bfs::create_symlink(marked / "disk.img", link);
    const std::string at = "-i '" + link.string() + "@@512' ";
    for (std::size_t i = 0; i < std::size(relative); ++i)
        EXPECT_EQ(support::sh("mtype " + at + "::/data" + std::to_string(i)),
                  std::string("data of ") + relative[i] + "\n");
    EXPECT_EQ(support::sh("mtype " + at + "::/absolute"), "data of a:/data\n");
    support::run_result fsck =
        support::run({"fsck.fat", "-n", partition_of(link, scratch.root() / "part").string()});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    EXPECT_THAT(support::sh("parted -s '" + link.string() + "' unit s print"),
                HasSubstr("Partition Table: msdos"));
}

TEST_F(disk_image, missing_parent_or_a_link_at_the_path_fails_before_any_child)
{
    // A missing parent directory fails with a filesystem error before any file is made.
    EXPECT_THROW(mtools_image(dir / "no such dir" / "disk.img", 1 << 20),
                 boost::filesystem::filesystem_error);
    // Never written through: the file the link names stays as it was.
    const bfs::path elsewhere = scratch.root() / "elsewhere";
    support::write_file(elsewhere, "someone else's\n");
    bfs::create_symlink(elsewhere, dir / "linked.img");
    // A link at the image path fails with ELOOP.
    EXPECT_THAT([&] { mtools_image(dir / "linked.img", 1 << 20); },
                Throws<boost::filesystem::filesystem_error>(
                    support::code_value<boost::filesystem::filesystem_error>(ELOOP)));
    EXPECT_EQ(support::read_file(elsewhere), "someone else's\n");
    // Neither failing construction runs any mtools child.
    EXPECT_THAT(calls(), ElementsAre());
}
