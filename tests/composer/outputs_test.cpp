// The disk image and directory output forms, composing small fixture packages with the real
// multistrap, fakeroot, cpio, gzip, parted and mtools.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <docopt_value.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/apt/source.hpp"
#include "common/exec2/run.hpp"
#include "common/fs/resolved_path.hpp"
#include "common/fs/unique_fd.hpp"
#include "composer/directory_output.hpp"
#include "composer/disk_image.hpp"
#include "tests/support/fat_mount.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

using option_map = std::map<std::string, docopt::value>;

// The one kernel file in the fixture repository; tests compare each output's vmlinuz against these
// bytes.
const char kernel_content[] = "not really a kernel\n";

// One repository for every test: a kernel package, roots with and without a command line,
// and a root without a kernel.
class outputs : public ::testing::Test {
protected:
    // Builds the packages once for the whole suite. fx-root and fx-bare differ only in
    // etc/kernel/cmdline, which decides whether the loader entry gets an options line. fx-nokernel
    // has a boot directory but no vmlinuz and does not depend on fx-kernel, so composing it fails
    // when the kernel is looked for.
    static void SetUpTestSuite()
    {
        repository = std::make_unique<support::scratch>();
        const bfs::path debs = repository->root() / "debs";
        bfs::create_directories(debs);
        support::package_contents kernel;
        kernel.name = "fx-kernel";
        kernel.files["boot/vmlinuz-1.0-amd64"] = kernel_content;
        support::package_contents root;
        root.name = "fx-root";
        root.depends = "fx-kernel";
        root.files["etc/kernel/cmdline"] = "quiet console=ttyS0\n";
        root.files["etc/hostname"] = "fixture\n";
        support::package_contents bare;
        bare.name = "fx-bare";
        bare.depends = "fx-kernel";
        bare.files["etc/hostname"] = "bare\n";
        support::package_contents no_kernel;
        no_kernel.name = "fx-nokernel";
        no_kernel.files["boot/README"] = "nothing to boot\n";
        no_kernel.files["etc/kernel/cmdline"] = "quiet\n";
        // All four packages go into one repository, and the returned line is parsed into the
        // single source every test composes from.
        const std::string line = support::make_repository(
            repository->root() / "repo",
            {support::build_deb(debs, kernel), support::build_deb(debs, root),
             support::build_deb(debs, bare), support::build_deb(debs, no_kernel)});
        // A one-element vector, because both output writers take a list of sources.
        sources = std::make_unique<std::vector<apt::source>>(1, apt::source(line));
    }
    static void TearDownTestSuite()
    {
        // The source is dropped before the scratch holding the repository it names.
        sources.reset();
        repository.reset();
    }

    // tmpdir is built from scratch.tmp(), so scratch must be declared before tmpdir, as it is
    // below.
    outputs() : tmpdir(scratch.tmp()) {}
    ~outputs() override { scratch.expect_clean(); }

    // Both keys are always present, with an empty docopt::value meaning "not given". A non-empty
    // path fills only --include-data.
    static option_map options(const std::string& include_data = {})
    {
        option_map map{{"--include-data", docopt::value()}, {"--root", docopt::value()}};
        if (!include_data.empty())
            map["--include-data"] = docopt::value(include_data);
        return map;
    }

    // The disk image's data file, checked and held as zarn-efi's main does.
    static std::optional<data_file> include_data(const std::string& path = {})
    {
        // The data_file is built in place from the path, so anything its constructor throws is
        // raised inside the caller's expression. The failure test relies on this by calling it
        // inside its lambdas.
        if (path.empty())
            return std::nullopt;
        return std::optional<data_file>(std::in_place, path);
    }

    static std::unique_ptr<support::scratch> repository;
    static std::unique_ptr<std::vector<apt::source>> sources;
    support::scratch scratch;
    support::scoped_tmpdir tmpdir;
};

std::unique_ptr<support::scratch> outputs::repository;
std::unique_ptr<std::vector<apt::source>> outputs::sources;

// Sums only regular files, recursively, so directories add nothing. The expected image size is
// derived from this total.
std::uint64_t files_size(const bfs::path& dir)
{
    std::uint64_t total = 0;
    for (bfs::recursive_directory_iterator it(dir), end; it != end; ++it) {
        if (bfs::is_regular_file(it->status()))
            total += bfs::file_size(it->path());
    }
    return total;
}

// Everything in the image's FAT file system, copied out to `to`.
void unpack_image(const bfs::path& image, const bfs::path& to)
{
    bfs::create_directories(to);
    // The @@512 suffix tells mtools that the FAT file system starts one 512-byte sector into the
    // image, after the partition table. -s copies recursively.
    support::sh("mcopy -s -n -i '" + image.string() + "@@512' '::/*' '" + to.string() + "/'");
}

// Written in sorted order, the same order with() produces, so both can be compared with list_tree.
const std::vector<std::string> boot_items = {
    "EFI",    "EFI/BOOT",       "EFI/BOOT/BOOTX64.EFI",      "initramfs",
    "loader", "loader/entries", "loader/entries/linux.conf", "vmlinuz"};

// Takes the list by value, appends one item and sorts again. For example, "linked-data" lands
// between "initramfs" and "loader".
std::vector<std::string> with(std::vector<std::string> items, const std::string& extra)
{
    items.push_back(extra);
    std::sort(items.begin(), items.end());
    return items;
}

}  // namespace

TEST(disk_image_size, content_and_a_tenth_in_whole_sectors)
{
    // Fractions round up to a whole sector: 214843.75 becomes 214844 sectors × 512 = 110000128.
    EXPECT_EQ(disk_image_size(100000000), 110000128u);    // 214843.75 sectors
    EXPECT_EQ(disk_image_size(100001000), 110001152u);    // 214845.9
    // 2362232012.8 bytes round up to 4613735 sectors, which is 2362232320 bytes.
    EXPECT_EQ(disk_image_size(2147483648), 2362232320u);  // 2362232012.8 bytes
    EXPECT_EQ(disk_image_size(1001), 1536u);              // 1101.1 bytes
    EXPECT_EQ(disk_image_size(4654), 5120u);              // 5119.4 bytes
}

TEST_F(outputs, disk_image_holds_the_boot_set_and_the_data_file)
{
    const bfs::path image = scratch.work() / "disk.img";
    // Fills the old image with 1 MiB of 'Q' so the check below proves the old bytes are gone, not
    // just that the size changed.
    support::write_file(image, std::string(1 << 20, 'Q'));
    const bfs::path data = scratch.root() / "payload.bin";
    support::write_file(data, std::string(1000, 'd'));
    // The data file is passed through this symlink, so the test shows which name it gets inside
    // the image.
    bfs::create_symlink(data, scratch.root() / "linked-data");

    write_disk_image(include_data((scratch.root() / "linked-data").string()), *sources, {"fx-root"},
                     fs::resolve_path(image, fs::path_use::write));

    // The data file goes in under the link's own name.
    const bfs::path unpacked = scratch.root() / "unpacked";
    unpack_image(image, unpacked);
    EXPECT_EQ(support::list_tree(unpacked), with(boot_items, "linked-data"));
    EXPECT_EQ(support::read_file(unpacked / "linked-data"), std::string(1000, 'd'));
    EXPECT_EQ(support::read_file(unpacked / "vmlinuz"), kernel_content);
    EXPECT_EQ(support::read_file(unpacked / "loader/entries/linux.conf"),
              "title     Linux\nlinux     vmlinuz\ninitrd    initramfs\n"
              "options   quiet console=ttyS0\n\n");
    EXPECT_EQ(support::read_file(unpacked / "EFI/BOOT/BOOTX64.EFI"),
              support::read_file("/usr/lib/systemd/boot/efi/systemd-bootx64.efi"));
    EXPECT_THAT(
        support::sh("gzip -dc '" + (unpacked / "initramfs").string() + "' | cpio -t --quiet"),
        HasSubstr("etc/hostname\n"));

    // The content and a tenth more, in whole sectors.
    const std::uint64_t expected = disk_image_size(files_size(unpacked));
    EXPECT_EQ(bfs::file_size(image), expected);
    EXPECT_EQ(expected % 512, 0u);
    EXPECT_EQ(support::read_file(image).find("QQQQ"), std::string::npos) << "old content survived";

    // With the partition from sector 1 to the last sector, parted's End and Size columns hold the
    // same value. For example, 110000128 bytes give 214843s in both.
    const std::string table = support::sh("parted -s '" + image.string() + "' unit s print");
    const std::string last = std::to_string(expected / 512 - 1) + "s";
    EXPECT_TRUE(std::regex_search(
        table, std::regex("\n 1 +1s +" + last + " +" + last + " +primary .*boot")))
        << table;
    // Skipping the first sector leaves just the partition, which fsck.fat -n checks without
    // writing.
    support::sh("dd if='" + image.string() + "' of='" + (scratch.root() / "part").string() +
                "' bs=512 skip=1 status=none");
    support::run_result fsck = support::run({"fsck.fat", "-n", (scratch.root() / "part").string()});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    // mdir -/ lists the tree recursively and shows the loader under its 8.3 name.
    EXPECT_THAT(support::sh("mdir -i '" + image.string() + "@@512' -/ ::"),
                HasSubstr("BOOTX64  EFI"));
}

TEST_F(outputs, disk_image_failure_before_the_image_leaves_out_unchanged)
{
    const bfs::path image = scratch.work() / "disk.img";
    const std::string old = "an old image\n";
    support::write_file(image, old);
    bfs::create_directory(scratch.root() / "a directory");

    EXPECT_THAT(
        [&] {
            // fx-nokernel fails at kernel extraction, before any image is built.
            write_disk_image(include_data(), *sources, {"fx-nokernel"},
                             fs::resolve_path(image, fs::path_use::write));
        },
        ThrowsMessage<std::runtime_error>(StrEq("kernel was not extracated from tree")));
    EXPECT_EQ(support::read_file(image), old);

    // A path that does not exist and a directory are both refused as data files, with a message
    // naming the path.
    for (const bfs::path& data : {scratch.root() / "missing", scratch.root() / "a directory"}) {
        EXPECT_THAT(
            [&] {
                write_disk_image(include_data(data.string()), *sources, {"fx-root"},
                                 fs::resolve_path(image, fs::path_use::write));
            },
            ThrowsMessage<std::invalid_argument>(HasSubstr(data.string())));
        EXPECT_EQ(support::read_file(image), old) << data;
    }
    // No temporary file is left beside the image after any of these failures.
    EXPECT_EQ(support::list_tree(scratch.work()), std::vector<std::string>{"disk.img"});
}

TEST_F(outputs, disk_image_is_replaced_only_when_complete)
{
    const bfs::path image = scratch.work() / "disk.img";
    const std::string old = "an old image\n";
    support::write_file(image, old);
    // mcopy fails on the data file, after the new image was made and filled.
    const bfs::path bin = scratch.root() / "bin";
    // This mcopy on PATH fails only when its arguments mention the payload. The image is therefore
    // made and filled before the failure, and every other mcopy call passes through to the real
    // one.
    support::write_file(bin / "mcopy",
                        "#!/bin/sh\ncase \"$*\" in *payload*) echo refused >&2; exit 1;; esac\n"
                        "exec /usr/bin/mcopy \"$@\"\n",
                        0755);
    support::write_file(scratch.root() / "payload", "data\n");
    const support::scoped_env path({{"PATH", support::path_before({bin})}});

    // The mcopy failure surfaces as exec2::error. The old image remains, and no half-built image
    // is left behind.
    EXPECT_THROW(write_disk_image(include_data((scratch.root() / "payload").string()), *sources,
                                  {"fx-root"}, fs::resolve_path(image, fs::path_use::write)),
                 exec2::error);
    EXPECT_EQ(support::read_file(image), old);
    EXPECT_EQ(support::list_tree(scratch.work()), std::vector<std::string>{"disk.img"});
}

// What cannot be renamed over is written into: the very node <out> resolved to.
TEST_F(outputs, disk_image_is_written_into_a_file_that_cannot_be_replaced)
{
    if (!support::is_root())
        GTEST_SKIP() << "needs root to bind-mount a file";
    // The bind-mount source is kept outside `scratch`, so it does not show up in the
    // work-directory listings compared below.
    support::scratch mounts;  // outside `scratch`, whose work directory is listed
    std::optional<support::bind_mount> bound;
    std::optional<fs::unique_fd> deleted;
    const struct {
        const char* name;
        std::function<bfs::path()> make;  // gives <out>
        bfs::path node;                   // where a child reads what was written
    } rows[] = {
        {"a bind-mounted file",
         [&] {
             support::write_file(mounts.root() / "bound.img", "an old image\n");
             support::write_file(scratch.work() / "b.img", "");
             // With b.img bind-mounted over, renaming onto b.img cannot replace it. The image must
             // be written through to bound.img.
             bound.emplace(mounts.root() / "bound.img", scratch.work() / "b.img");
             return scratch.work() / "b.img";
         },
         mounts.root() / "bound.img"},
        // Its link in /proc reads "<path> (deleted)", which names nothing.
        {"a deleted file through a link in /proc",
         [&] {
             support::write_file(scratch.work() / "d.img", "an old image\n");
             // The open descriptor keeps the file reachable after its only name is removed.
             deleted.emplace(::open((scratch.work() / "d.img").c_str(), O_RDWR | O_CLOEXEC));
             bfs::remove(scratch.work() / "d.img");
             // The /proc/self path is resolved in this process, so it names the descriptor held
             // above.
             return bfs::path("/proc/self/fd/" + std::to_string(deleted->get()));
         },
         ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const bfs::path out = r.make();
        const auto before = support::list_tree(scratch.work());
        write_disk_image(include_data(), *sources, {"fx-root"},
                         fs::resolve_path(out, fs::path_use::write));
        // mdir runs in a child shell, where /proc/self would name the child. The test process's
        // pid is therefore spelled out to reach the deleted file.
        const bfs::path node = r.node.empty() ? "/proc/" + std::to_string(::getpid()) + "/fd/" +
                                                    std::to_string(deleted->get())
                                              : r.node;
        EXPECT_THAT(support::sh("mdir -i '" + node.string() + "@@512' -b ::"),
                    HasSubstr("vmlinuz"));
        // Writing into the node must neither add nor remove any entry in the work directory.
        EXPECT_EQ(support::list_tree(scratch.work()), before);
    }
}

TEST_F(outputs, directory_gets_the_four_boot_items_only_and_is_not_overwritten)
{
    const bfs::path out = scratch.work() / "esp";
    bfs::create_directory(out);
    // A data file is given, yet the directory output gets only the boot items.
    support::write_file(scratch.root() / "data", "ignored\n");

    write_directory_tree(options((scratch.root() / "data").string()), *sources, {"fx-bare"},
                         fs::resolve_path(out, fs::path_use::write));
    EXPECT_EQ(support::list_tree(out), boot_items);
    EXPECT_EQ(support::read_file(out / "vmlinuz"), kernel_content);
    // No etc/kernel/ in the tree: no options line.
    EXPECT_EQ(support::read_file(out / "loader/entries/linux.conf"),
              "title     Linux\nlinux     vmlinuz\ninitrd    initramfs\n");

    // A second run is refused at the kernel, which it never replaces, and leaves the directory
    // as it found it: the initramfs that was there included.
    support::write_file(out / "initramfs", "stale");
    // Both a stale initramfs and a kernel are planted. The next run must stop at the kernel and
    // leave the initramfs untouched.
    support::write_file(out / "vmlinuz", "the kernel already there");
    EXPECT_THAT(
        [&] {
            write_directory_tree(options(), *sources, {"fx-bare"},
                                 fs::resolve_path(out, fs::path_use::write));
        },
        ThrowsMessage<bfs::filesystem_error>(HasSubstr((out / "vmlinuz").string())));
    EXPECT_EQ(support::list_tree(out), boot_items);
    EXPECT_EQ(support::read_file(out / "vmlinuz"), "the kernel already there");
    EXPECT_EQ(support::read_file(out / "initramfs"), "stale");

    // Refused at the loader, which is there too: no kernel is put in.
    bfs::remove(out / "vmlinuz");
    EXPECT_THAT(
        [&] {
            write_directory_tree(options(), *sources, {"fx-bare"},
                                 fs::resolve_path(out, fs::path_use::write));
        },
        ThrowsMessage<bfs::filesystem_error>(HasSubstr((out / "EFI/BOOT/BOOTX64.EFI").string())));
    EXPECT_FALSE(bfs::exists(out / "vmlinuz"));
    EXPECT_EQ(support::read_file(out / "initramfs"), "stale");

    // Without a kernel and a loader there, the entry and the initramfs are replaced.
    bfs::remove_all(out / "EFI");
    support::write_file(out / "loader/entries/linux.conf", "old entry\n");
    write_directory_tree(options(), *sources, {"fx-bare"},
                         fs::resolve_path(out, fs::path_use::write));
    EXPECT_EQ(support::list_tree(out), boot_items);
    EXPECT_EQ(support::read_file(out / "loader/entries/linux.conf"),
              "title     Linux\nlinux     vmlinuz\ninitrd    initramfs\n");
    EXPECT_THAT(support::sh("gzip -dc '" + (out / "initramfs").string() + "' | cpio -t --quiet"),
                HasSubstr("etc/hostname\n"));
}
