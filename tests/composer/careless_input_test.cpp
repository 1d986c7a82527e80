// Careless zarn-efi runs: each stops with a message that names its cause before anything is
// composed, and leaves the working directory and the temporary directory as they were.

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/standins.hpp"
#include "tests/support/support.hpp"
#include "tests/support/tmpfs_mount.hpp"

namespace bfs = boost::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;

namespace {

// Links in `dir` to every program on this process's PATH but `missing`.
void link_path_without(const bfs::path& dir, const std::string& missing)
{
    bfs::create_directories(dir);
    std::istringstream dirs(std::getenv("PATH"));
    for (std::string from; std::getline(dirs, from, ':');) {
        if (from.empty() || !bfs::is_directory(from))
            continue;
        for (const bfs::directory_entry& entry : bfs::directory_iterator(from)) {
            const bfs::path link = dir / entry.path().filename();
            if (entry.path().filename() != missing && !bfs::exists(bfs::symlink_status(link)))
                bfs::create_symlink(entry.path(), link);
        }
    }
}

// Every entry under `dir` with its type and its content or link target, to compare byte for
// byte.
std::map<std::string, std::string> snapshot(const bfs::path& dir)
{
    std::map<std::string, std::string> entries;
    for (bfs::recursive_directory_iterator it(dir), end; it != end; ++it) {
        const std::string name = it->path().lexically_relative(dir).string();
        const bfs::file_status status = bfs::symlink_status(it->path());
        if (bfs::is_symlink(status))
            entries[name] = "link " + bfs::read_symlink(it->path()).string();
        else if (bfs::is_regular_file(status))
            entries[name] = "file " + support::read_file(it->path());
        else
            entries[name] = "type " + std::to_string(status.type());
    }
    return entries;
}

struct careless_run {
    std::vector<std::string> args;   // after the program; relative paths are in the work dir
    std::vector<std::string> words;  // of the message
    std::string missing = {};        // a program left off PATH
    std::map<std::string, std::string> env = {};
};

class careless : public ::testing::Test {
protected:
    careless()
    {
        // Tagged as a default root and holding a kernel: nothing but the input stops a run.
        support::package_contents root = support::package("plain", "quilo::installer-root");
        root.files["boot/vmlinuz-1.0-amd64"] = "kernel\n";
        deb = support::build_deb(s.work() / "pool", root);
        bfs::create_hard_link(deb, s.work() / "same.img");
        bfs::create_directories(s.work() / "empty");
        bfs::create_directories(s.work() / "esp");
        support::write_file(s.work() / "disk.img", "an old image\n");
        for (const char* name : {"LOADER", "initramfs", "x:vmlinuz", "vmlinuz."})
            support::write_file(s.work() / "names" / name, "data\n");
        // Directory outputs whose items cannot go in: a directory of the user's where the
        // initramfs goes, a kernel there already, a link out of the directory on the way.
        support::write_file(s.work() / "held/initramfs/notes", "the user's notes\n");
        support::write_file(s.work() / "kernel-there/vmlinuz", "a kernel of the user's\n");
        bfs::create_directories(s.work() / "outside/entries");
        bfs::create_directories(s.work() / "linked");
        bfs::create_directory_symlink("../outside", s.work() / "linked/loader");
        // An image through a link into a directory that is not there.
        bfs::create_symlink("missing/disk.img", s.work() / "dangling.img");
        bfs::create_directories(blank_tmp());
    }

    bfs::path blank_tmp() const { return s.root() / "t b"; }

    // A block device node that reaches no driver (an unregistered major number).
    bfs::path block_node() const
    {
        const bfs::path node = s.root() / "blk";
        if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(240, 0)) != 0)
            throw std::runtime_error(std::string("mknod: ") + std::strerror(errno));
        return node;
    }

    void TearDown() override { s.expect_clean(); }

    support::scratch s;
    bfs::path deb;
};

TEST_F(careless, runs_stop_before_composing_and_leave_everything_as_it_was)
{
    const std::string blank = blank_tmp().string();
    std::vector<careless_run> runs = {
        {{"disk.img", "pool"}, {"mcopy: not found on PATH"}, "mcopy"},
        {{"esp", "pool"}, {"cpio: not found on PATH"}, "cpio"},
        {{"disk.img", "pool"}, {"reprepro: not found on PATH"}, "reprepro"},
        {{"--include-data=nothing.txt", "disk.img", "pool"},
         {"--include-data nothing.txt", "no such file"}},
        {{"--include-data=empty", "disk.img", "pool"},
         {"--include-data empty", "not a regular file"}},
        {{"--include-data=names/LOADER", "disk.img", "pool"},
         {"names/LOADER", "its name LOADER", "image's own loader"}},
        {{"--include-data=names/initramfs", "disk.img", "pool"},
         {"names/initramfs", "image's own initramfs"}},
        {{"--include-data=names/x:vmlinuz", "disk.img", "pool"},
         {"names/x:vmlinuz", "cannot hold the name x:vmlinuz"}},
        {{"--include-data=names/vmlinuz.", "disk.img", "pool"},
         {"names/vmlinuz.", "cannot hold the name vmlinuz."}},
        {{"disk.img", "empty", "esp"}, {"no package files in empty, esp"}},
        {{"disk.img", "pool", "copy:///srv/none,dist,main"},
         {"no Packages index for the source \"copy:///srv/none,dist,main\": can't read "
          "/srv/none/dists/dist/main/binary-amd64/Packages: No such file or directory\n"}},
        {{"disk.img", "pool", "copy:///srv/my repo,bookworm,main"},
         {"no Packages index for the source \"copy:///srv/my repo,bookworm,main\"",
          "; a blank ends the path as a comma does: this line's path is /srv/my, its suite "
          "repo, its component bookworm,main\n"}},
        {{"held", "pool"}, {"held/initramfs", "only a regular file"}},
        {{"kernel-there", "pool"}, {"kernel-there/vmlinuz", "File exists"}},
        {{"linked", "pool"}, {"linked/loader", "refusing to follow the symbolic link"}},
        {{"pool/plain_1.0_amd64.deb", "pool/plain_1.0_amd64.deb"},
         {"<out>", "package files", "pool/plain_1.0_amd64.deb"}},
        {{"./pool/../pool/plain_1.0_amd64.deb", "pool"}, {"<out>", "pool/plain_1.0_amd64.deb"}},
        {{"same.img", "pool"}, {"<out>", "pool/plain_1.0_amd64.deb"}},
        {{"dangling.img", "pool"}, {"dangling.img", "missing/disk.img", "No such file"}},
        {{std::string(NAME_MAX + 1, 'l'), "pool"}, {"File name too long"}},
        {{"disk.img", "pool"}, {"TMPDIR holds a blank", blank}, "", {{"TMPDIR", blank}}},
        {{"disk.img", "pool"}, {"TMP holds a blank", blank}, "", {{"TMPDIR", ""}, {"TMP", blank}}},
    };
    // Making a block device node needs root; so does the block device form, and a mount.
    std::optional<support::tmpfs_mount> read_only;
    if (support::is_root()) {
        runs.push_back(
            {{block_node().string(), "pool"}, {"efibootmgr: not found on PATH"}, "efibootmgr"});
        // Root writes into any directory a mode forbids, but not on a read-only file system.
        read_only.emplace(s.work() / "ro");
        support::write_file(s.work() / "ro/disk.img", "an old image\n");
        ASSERT_EQ(
            ::mount(nullptr, (s.work() / "ro").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
            0)
            << std::strerror(errno);
        runs.push_back({{"ro/disk.img", "pool"}, {"ro/disk.img", "Read-only file system"}});
    }

    // The composition's first programs, through the fault wrapper that counts their calls.
    const bfs::path first = s.root() / "first";
    bfs::create_directories(first);
    for (const char* program : {"fakeroot", "mkfs.vfat"})
        bfs::create_symlink(bfs::path(ZARN_TESTS_DIR) / "support/faults/wrapper", first / program);

    const std::map<std::string, std::string> before = snapshot(s.work());
    for (const careless_run& c : runs) {
        const std::string name = c.args.front() + " " + c.args.back() + " " + c.missing;
        const bfs::path counts = s.root() / "counts";
        const bfs::path programs = s.root() / "path";
        bfs::create_directories(counts);
        link_path_without(programs, c.missing);
        std::map<std::string, std::string> env = s.env();
        env["PATH"] = first.string() + ":" + programs.string();
        env["FAULT_COUNTS"] = counts.string();
        for (const auto& [key, value] : c.env)
            env[key] = value;
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), ZARN_EFI_BIN);

        const support::run_result r = support::run(argv, env, s.work());
        EXPECT_EQ(r.status, 1) << name << ": " << r.err;
        for (const std::string& word : c.words)
            EXPECT_THAT(r.err, HasSubstr(word)) << name;
        EXPECT_EQ(support::list_tree(counts), std::vector<std::string>{}) << name << " composed";
        EXPECT_EQ(snapshot(s.work()), before) << name;
        EXPECT_EQ(support::list_tree(s.tmp()), std::vector<std::string>{}) << name;
        EXPECT_EQ(support::list_tree(blank_tmp()), std::vector<std::string>{}) << name;
        bfs::remove_all(counts);
        bfs::remove_all(programs);
    }
}

TEST_F(careless, odd_but_sound_paths_make_a_sound_image)
{
    support::write_file(s.work() / "d ü.txt", "data\n");
    bfs::create_directories(s.work() / "reltmp");
    // mtools would take what precedes "@@" for the image, and a first directory "a:" for a drive.
    const std::string beside = support::random_bytes(1 << 20);
    support::write_file(s.work() / "w/a", beside);
    bfs::create_directories(s.work() / "w/a@@b");
    support::write_file(s.work() / "a:/data.bin", "data in a:\n");
    // Its hidden staged name must fit beside it too.
    const std::string longest = std::string(NAME_MAX - 4, 'l') + ".img";
    const struct {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        const char* image;
        const char* listed;  // in the image's root
    } runs[] = {
        {{"--include-data=d ü.txt", "disk.img", "pool"},
         {{"TMPDIR", "reltmp"}},
         "disk.img",
         "::/d ü.txt\n"},
        {{"w/a@@b/out.img", "pool"}, {}, "w/a@@b/out.img", "::/vmlinuz\n"},
        {{"--include-data=a:/data.bin", "disk.img", "pool"}, {}, "disk.img", "::/data.bin\n"},
        {{longest, "pool"}, {}, longest.c_str(), "::/vmlinuz\n"},
    };
    for (const auto& c : runs) {
        SCOPED_TRACE(c.args.front());
        std::map<std::string, std::string> env = s.env();
        for (const auto& [key, value] : c.env)
            env[key] = value;
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), ZARN_EFI_BIN);

        const support::run_result r = support::run(argv, env, s.work());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Read through a link: mtools would misread the image's own path too.
        const bfs::path image = s.root() / "image";
        bfs::remove(image);
        bfs::create_symlink(s.work() / c.image, image);
        EXPECT_THAT(support::sh("LC_ALL=C.UTF-8 mdir -i '" + image.string() + "@@512' -/ -b ::"),
                    AllOf(HasSubstr(c.listed), HasSubstr("::/EFI/BOOT/BOOTX64.EFI\n")));
        support::sh("dd if='" + image.string() + "' of='" + (s.root() / "part").string() +
                    "' bs=512 skip=1 status=none");
        const support::run_result fsck =
            support::run({"fsck.fat", "-n", (s.root() / "part").string()});
        EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
        EXPECT_EQ(support::read_file(s.work() / "w/a"), beside);
        EXPECT_EQ(support::list_tree(s.work() / "reltmp"), std::vector<std::string>{});
        s.expect_clean();
    }
}

}  // namespace
