// zarn-efi as a program at the moment its output is written and replaced: a file that cannot
// be written whole ends the run and leaves the output as it was, a signal that comes once the
// output is replaced does not undo the success, the staged image is root's and 0600 until it
// is complete, and the directory form lands items on a mount of their own; a FAT mount through
// fusefat (no owners, no renameat2 flags) takes the image over an old one. With the
// real multistrap, fakeroot, cpio, gzip, parted and mtools.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fat_mount.hpp"
#include "tests/support/support.hpp"
#include "tests/support/tmpfs_mount.hpp"

namespace bfs = boost::filesystem;
using ::testing::AnyOf;
using ::testing::HasSubstr;

namespace {

using files = std::map<std::string, std::string>;

const char kernel_content[] = "the fixture's kernel\n";
const char entry[] = "title     Linux\nlinux     vmlinuz\ninitrd    initramfs\n";

// A file's content as it compares, short enough to print: a large one by size and hash.
std::string content_of(const bfs::path& file)
{
    const std::string content = support::read_file(file);
    if (content.size() <= 256)
        return content;
    return "<" + std::to_string(content.size()) + " bytes, hash " +
           std::to_string(std::hash<std::string>()(content)) + ">";
}

// Every entry below `dir`: a file with its content, anything else with a mark.
files snapshot(const bfs::path& dir)
{
    files result;
    for (const std::string& name : support::list_tree(dir)) {
        const bfs::file_status st = bfs::symlink_status(dir / name);
        result[name] = bfs::is_regular_file(st) ? content_of(dir / name)
                       : bfs::is_directory(st)  ? "<directory>"
                                                : "<other>";
    }
    return result;
}

// The FAT file system of an image, as a snapshot.
files image_files(const bfs::path& image, const bfs::path& to)
{
    bfs::create_directories(to);
    support::sh("mcopy -s -n -i '" + image.string() + "@@512' '::/*' '" + to.string() + "/'");
    return snapshot(to);
}

class output_replacement : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        repository = std::make_unique<support::scratch>();
        support::package_contents root;
        root.name = "fx-root";
        root.files["boot/vmlinuz-1.0-amd64"] = kernel_content;
        root.files["etc/hostname"] = "fixture\n";
        line = support::make_repository(repository->root() / "repo",
                                        {support::build_deb(repository->root(), root)});
    }
    static void TearDownTestSuite() { repository.reset(); }

    void TearDown() override { s.expect_clean(); }

    // zarn-efi --root=fx-root <out> <the fixture repository>, with the fault library's
    // settings `faults` (none: no library) and the environment's `more`.
    support::run_result zarn_efi(const bfs::path& out, const files& faults = {},
                                 const files& more = {}) const
    {
        files env = s.env();
        for (const auto& [key, value] : more)
            env[key] = value;
        if (!faults.empty()) {
            env["LD_PRELOAD"] = FAULT_PRELOAD;
            env["FAULT_EXE"] = "zarn-efi";
            env.insert(faults.begin(), faults.end());
        }
        return support::run({ZARN_EFI_BIN, "--root=fx-root", out.string(), line}, env, s.work());
    }

    // A directory output that already holds an initramfs and a loader entry, which a run
    // replaces, and a file of the user's.
    bfs::path old_directory() const
    {
        const bfs::path out = s.work() / "esp";
        support::write_file(out / "initramfs", "an old initramfs\n");
        support::write_file(out / "loader/entries/linux.conf", "an old entry\n");
        support::write_file(out / "notes", "the user's\n");
        return out;
    }

    static std::unique_ptr<support::scratch> repository;
    static std::string line;
    support::scratch s;
};

std::unique_ptr<support::scratch> output_replacement::repository;
std::string output_replacement::line;

TEST_F(output_replacement, a_file_that_cannot_be_written_ends_the_run_and_keeps_the_output)
{
    const struct {
        const char* form;
        const char* file;
    } cases[] = {
        {"image", "linux.conf"},
        {"image", "multistrap.conf"},
        {"directory", "linux.conf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.form) + ", " + c.file);
        bfs::remove_all(s.work());
        bfs::path out = s.work() / "disk.img";
        if (std::string(c.form) == "image")
            support::write_file(out, "an old image\n");
        else
            out = old_directory();
        const files before = snapshot(s.work());

        const support::run_result r = zarn_efi(out, {{"FAULT_WRITE_FILE", c.file}});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.file));
        EXPECT_THAT(r.err, HasSubstr("No space left on device"));
        EXPECT_EQ(snapshot(s.work()), before);
        s.expect_clean();
    }
}

TEST_F(output_replacement, a_signal_after_the_output_is_replaced_leaves_a_successful_run)
{
    const bfs::path image = s.work() / "disk.img";
    support::write_file(image, "an old image\n");
    support::run_result r = zarn_efi(image, {{"FAULT_RENAME_SIGNAL", "disk.img"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const files in_image = image_files(image, s.root() / "unpacked");
    EXPECT_EQ(in_image.at("vmlinuz"), kernel_content);
    EXPECT_EQ(in_image.at("loader/entries/linux.conf"), entry);
    EXPECT_EQ(support::list_tree(s.work()), std::vector<std::string>{"disk.img"});
    s.expect_clean();

    // The first item and the last one the directory form renames into place.
    for (const char* name : {"vmlinuz", "initramfs"}) {
        SCOPED_TRACE(name);
        bfs::remove_all(s.work());
        const bfs::path out = old_directory();
        r = zarn_efi(out, {{"FAULT_RENAME_SIGNAL", name}, {"FAULT_SIGNAL", "2"}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        files after = snapshot(out);
        EXPECT_THAT(
            support::sh("gzip -dc '" + (out / "initramfs").string() + "' | cpio -t --quiet"),
            HasSubstr("etc/hostname\n"));
        after.erase("initramfs");
        after.erase("EFI/BOOT/BOOTX64.EFI");
        EXPECT_EQ(after, (files{{"EFI", "<directory>"},
                                {"EFI/BOOT", "<directory>"},
                                {"loader", "<directory>"},
                                {"loader/entries", "<directory>"},
                                {"loader/entries/linux.conf", entry},
                                {"notes", "the user's\n"},
                                {"vmlinuz", kernel_content}}));
        s.expect_clean();
    }
}

TEST_F(output_replacement, an_image_through_a_link_replaces_its_file_keeping_owner_and_mode)
{
    if (!support::is_root())
        GTEST_SKIP() << "needs root to give the old image another owner";
    const bfs::path image = s.work() / "images" / "disk.img";
    support::write_file(image, "an old image\n", 0600);
    ASSERT_EQ(::chown(image.c_str(), 1234, 1234), 0);
    bfs::create_symlink("images/disk.img", s.work() / "disk.img");
    // The image as each mcopy gets it (-i <name>@@<offset>), from another process: the old
    // owner and mode come only just before the rename.
    const bfs::path seen = s.root() / "seen";
    support::write_file(s.root() / "bin/mcopy",
                        "#!/bin/sh\nstat -L -c '%u:%g %a' \"${2%@@*}\" >> '" + seen.string() +
                            "'\nexec /usr/bin/mcopy \"$@\"\n",
                        0755);

    const support::run_result r =
        zarn_efi(s.work() / "disk.img", {}, {{"PATH", support::path_before({s.root() / "bin"})}});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string each = support::read_file(seen);
    EXPECT_NE(each, "");
    EXPECT_EQ(each.find_first_not_of("0:0 600\n"), std::string::npos) << each;
    EXPECT_TRUE(bfs::is_symlink(s.work() / "disk.img"));
    struct stat st;
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 1234u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(image_files(image, s.root() / "unpacked").at("vmlinuz"), kernel_content);
    EXPECT_EQ(support::list_tree(s.work()),
              (std::vector<std::string>{"disk.img", "images", "images/disk.img"}));
}

TEST_F(output_replacement, a_kill_at_any_rename_leaves_every_item_whole)
{
    // What each item's name may hold: the old file (none for the kernel and the loader) or
    // the whole new one.
    const std::string loader = content_of("/usr/lib/systemd/boot/efi/systemd-bootx64.efi");
    const auto old_or_new = [&](const bfs::path& out) {
        const files after = snapshot(out);
        const auto holds = [&](const char* name) {
            const auto it = after.find(name);
            return it == after.end() ? std::string("<none>") : it->second;
        };
        EXPECT_THAT(holds("vmlinuz"), AnyOf("<none>", kernel_content));
        EXPECT_THAT(holds("EFI/BOOT/BOOTX64.EFI"), AnyOf("<none>", loader));
        EXPECT_THAT(holds("loader/entries/linux.conf"), AnyOf("an old entry\n", entry));
        EXPECT_EQ(holds("notes"), "the user's\n");
        if (holds("initramfs") != "an old initramfs\n") {
            EXPECT_THAT(
                support::sh("gzip -dc '" + (out / "initramfs").string() + "' | cpio -t --quiet"),
                HasSubstr("etc/hostname\n"));
        }
    };
    // Killed right after a rename, from the last of the four stagings on, one more each time
    // until the run gets through: each rename into place.
    for (int renames = 3;; ++renames) {
        SCOPED_TRACE("killed after rename " + std::to_string(renames + 1));
        ASSERT_LT(renames, 20) << "never got through";
        bfs::remove_all(s.work());
        const bfs::path out = old_directory();
        const support::run_result r = zarn_efi(out, {{"FAULT_RENAME_SIGNAL", "*"},
                                                     {"FAULT_SIGNAL", "9"},
                                                     {"FAULT_AFTER", std::to_string(renames)}});
        old_or_new(out);
        // Nothing cleans up after a kill: what it leaves in TMPDIR goes before the next run.
        bfs::remove_all(s.tmp());
        bfs::create_directory(s.tmp());
        if (r.status == 0)
            break;
        EXPECT_EQ(r.status, 128 + 9) << r.err;
    }
}

TEST_F(output_replacement, directory_items_land_on_a_mount_of_their_own_all_or_nothing)
{
    if (!support::is_root())
        GTEST_SKIP() << "needs root to mount a tmpfs";
    const bfs::path out = s.work() / "esp";
    bfs::create_directories(out);
    {
        const support::tmpfs_mount loader(out / "loader");
        support::write_file(out / "loader/entries/linux.conf", "an old entry\n");

        // The kernel is there already: nothing is placed, the entry on the mount stays.
        support::write_file(out / "vmlinuz", "a kernel of the user's\n");
        const files before = snapshot(out);
        support::run_result r = zarn_efi(out);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr("File exists"));
        EXPECT_THAT(r.err, HasSubstr("vmlinuz"));
        EXPECT_EQ(snapshot(out), before);

        bfs::remove(out / "vmlinuz");
        r = zarn_efi(out);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(support::read_file(out / "loader/entries/linux.conf"), entry);
        EXPECT_EQ(support::read_file(out / "vmlinuz"), kernel_content);
        EXPECT_EQ(support::list_tree(out / "loader"),
                  (std::vector<std::string>{"entries", "entries/linux.conf"}));
        EXPECT_EQ(support::list_tree(out),
                  (std::vector<std::string>{"EFI", "EFI/BOOT", "EFI/BOOT/BOOTX64.EFI", "initramfs",
                                            "loader", "loader/entries", "loader/entries/linux.conf",
                                            "vmlinuz"}));
    }
}

TEST_F(output_replacement, a_fat_mount_takes_the_image_over_an_old_one)
{
    if (!support::is_root())
        GTEST_SKIP() << "needs root to mount through fusefat";
    support::scratch mounts;  // outside `s`, whose checks see no mount
    const bfs::path esp = mounts.work() / "esp";
    const support::fat_mount fat(mounts.root() / "fat.img", esp);

    support::write_file(esp / "disk.img", "an old image\n");
    // fusefat loses writes into a file on it of less than about 3 MB: mmd alone on such an
    // image loses the new directory's entry and keeps its cluster, every time at 2 MB and under
    // load at the 1.3 MB of a 1 MB data file. A data file makes the image larger than that.
    const bfs::path data = s.root() / "data.bin";
    support::write_file(data, support::random_bytes(4 << 20));
    support::run_result r =
        support::run({ZARN_EFI_BIN, "--root=fx-root", "--include-data=" + data.string(),
                      (esp / "disk.img").string(), line},
                     s.env(), s.work());
    EXPECT_EQ(r.status, 0) << r.err;
    const files in_image = image_files(esp / "disk.img", s.root() / "unpacked");
    EXPECT_EQ(in_image.at("vmlinuz"), kernel_content);
    // The largest file, written last: what fusefat loses shows here first.
    EXPECT_EQ(in_image.at("data.bin"), content_of(data));
    s.expect_clean();
}

// fusefat hangs in the directory form's last rename here (its daemon spinning), so a file
// system without renameat2's flags is the fault library's.
TEST_F(output_replacement, without_renameat2_flags_the_directory_items_are_placed_and_replaced)
{
    const bfs::path out = old_directory();
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const support::run_result r = zarn_efi(out, {{"FAULT_NO_RENAME_FLAGS", "1"}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(support::read_file(out / "vmlinuz"), kernel_content);
        EXPECT_EQ(support::read_file(out / "loader/entries/linux.conf"), entry);
        EXPECT_THAT(
            support::sh("gzip -dc '" + (out / "initramfs").string() + "' | cpio -t --quiet"),
            HasSubstr("etc/hostname\n"));
        // Nothing but the items is left: no old item set aside, nothing staged.
        EXPECT_EQ(support::list_tree(out),
                  (std::vector<std::string>{"EFI", "EFI/BOOT", "EFI/BOOT/BOOTX64.EFI", "initramfs",
                                            "loader", "loader/entries", "loader/entries/linux.conf",
                                            "notes", "vmlinuz"}));
        s.expect_clean();
        // The kernel and the loader are never replaced; the others are.
        bfs::remove(out / "vmlinuz");
        bfs::remove(out / "EFI/BOOT/BOOTX64.EFI");
        support::write_file(out / "initramfs", "an old initramfs\n");
        support::write_file(out / "loader/entries/linux.conf", "an old entry\n");
    }
}

}  // namespace
