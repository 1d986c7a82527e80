// zarn-efi and pravel with TMPDIR on a small tmpfs that a package does not fit on: the run
// ends non-zero with a message that names the system's reason and the package, and leaves
// nothing on the tmpfs. And pravel's re-add on a full tmpfs that holds the build context.

#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/control.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;
using testing::HasSubstr;

namespace {

// Megabytes of random data in the large package, which do not compress.
constexpr int data_megabytes = 12;

// A tmpfs mounted on `dir` for one scope (or until unmount()).
class tmpfs_mount {
public:
    tmpfs_mount(const bfs::path& mount_point, const std::string& size) : dir(mount_point)
    {
        const support::run_result r = support::run(
            {"/usr/bin/mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir.string()});
        mounted = r.status == 0;
        error = r.err;
    }
    ~tmpfs_mount() { unmount(); }
    tmpfs_mount(const tmpfs_mount&) = delete;
    tmpfs_mount& operator=(const tmpfs_mount&) = delete;

    void unmount()
    {
        if (mounted)
            support::run({"/usr/bin/umount", dir.string()});
        mounted = false;
    }

    bool mounted = false;
    std::string error;

private:
    bfs::path dir;
};

enum class program { directory, image, pravel };

struct full_case {
    const char* name;
    program form;
    const char* tmpfs_size;
    std::vector<std::string> named;  // the message holds each
};

// Test names say which case; gtest would print the bytes.
void PrintTo(const full_case& c, std::ostream* os)
{
    *os << c.name;
}

class full_disk : public testing::TestWithParam<full_case> {
protected:
    void SetUp() override
    {
        if (!support::is_root())
            GTEST_SKIP() << "mounting a tmpfs needs root";
        support::package_contents data;
        data.name = "zarn-full-data";
        data.files = {{"usr/share/zarn-full-data/blob",
                       support::random_bytes(static_cast<std::size_t>(data_megabytes) << 20)}};
        support::package_contents root;
        root.name = "zarn-full-root";
        root.depends = "zarn-full-data";
        root.files = {{"boot/vmlinuz-0-full", "kernel\n"},
                      {"etc/kernel/cmdline", "console=ttyS0\n"}};
        const bfs::path debs = s.root() / "debs";
        bfs::create_directories(debs);
        source = support::make_repository(
            s.root() / "repo", {support::build_deb(debs, data), support::build_deb(debs, root)});
    }

    support::run_result run(program form) const
    {
        switch (form) {
        case program::directory:
            bfs::create_directories(s.work() / "out");
            return support::run({ZARN_EFI_BIN, "--root=zarn-full-root", "out", source}, s.env(),
                                s.work());
        case program::image:
            return support::run({ZARN_EFI_BIN, "--root=zarn-full-root", "out.img", source}, s.env(),
                                s.work());
        case program::pravel:
            support::run({PRAVEL_BIN, "begin"}, s.env(), s.work());
            return support::run({PRAVEL_BIN, "add", "--root=zarn-full-root", source}, s.env(),
                                s.work());
        }
        return {};
    }

    support::scratch s;
    std::string source;
};

}  // namespace

TEST_P(full_disk, ends_non_zero_naming_the_reason_and_the_package)
{
    const full_case& c = GetParam();
    tmpfs_mount tmpfs(s.tmp(), c.tmpfs_size);
    if (!tmpfs.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs: " << tmpfs.error;
    // An image that was there before stays as it was.
    const std::string old_image = "the image of an earlier run\n";
    support::write_file(s.work() / "out.img", old_image);

    const support::run_result r = run(c.form);
    EXPECT_NE(r.status, 0);
    for (const std::string& text : c.named)
        EXPECT_THAT(r.err, HasSubstr(text));
    EXPECT_EQ(support::list_tree(s.tmp()), std::vector<std::string>{}) << "left on the tmpfs";
    EXPECT_TRUE(support::read_file(s.work() / "out.img") == old_image)
        << "the earlier image was replaced";
    if (c.form == program::directory) {
        EXPECT_EQ(support::list_tree(s.work() / "out"), std::vector<std::string>{});
    }
    tmpfs.unmount();
    s.expect_clean();
}

// The download fits and the unpacking does not; multistrap itself would exit 0. A tmpfs that
// the package file does not fit on makes apt refuse the download, and multistrap fails.
INSTANTIATE_TEST_SUITE_P(
    forms, full_disk,
    testing::Values(
        full_case{"directory",
                  program::directory,
                  "20m",
                  {"multistrap could not unpack zarn-full-data_1.0_amd64.deb",
                   "in full: No space left on device (tar: ./usr/share/zarn-full-data/blob: "}},
        full_case{"image",
                  program::image,
                  "20m",
                  {"multistrap could not unpack zarn-full-data_1.0_amd64.deb",
                   "in full: No space left on device (tar: ./usr/share/zarn-full-data/blob: "}},
        full_case{"directory_download",
                  program::directory,
                  "8m",
                  {"E: You don't have enough free space in ", "zarn-full-data"}},
        full_case{"pravel_add_root",
                  program::pravel,
                  "8m",
                  {"E: You don't have enough free space in ", "zarn-full-data"}}),
    [](const testing::TestParamInfo<full_case>& tested) { return std::string(tested.param.name); });

// The same composition on a tmpfs with room for it: the cases above fail for want of space.
TEST_F(full_disk, composes_where_there_is_room)
{
    tmpfs_mount tmpfs(s.tmp(), "64m");
    if (!tmpfs.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs: " << tmpfs.error;
    const support::run_result r = run(program::directory);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(bfs::exists(s.work() / "out" / "initramfs"));
    EXPECT_EQ(support::list_tree(s.tmp()), std::vector<std::string>{});
    tmpfs.unmount();
    s.expect_clean();
}

// reprepro's removal fails part way on a full disk: the package is gone from its database, its
// file still in the pool. The files are kept and named, and the same command restores the
// package once there is room.
TEST(full_context, a_readd_keeps_the_packages_and_a_repeat_restores_them)
{
    if (!support::is_root())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    support::scratch s;
    const bfs::path debs = s.root() / "debs";
    bfs::create_directories(debs);
    const bfs::path a = support::build_deb(debs, support::package("a"));
    support::build_deb(debs, support::package("b"));
    tmpfs_mount tmpfs(s.work(), "1m");
    if (!tmpfs.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs: " << tmpfs.error;
    const auto pravel = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {PRAVEL_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return support::run(argv, s.env(), s.work());
    };
    const auto sections = [&] {
        std::istringstream in(support::read_file(
            s.work() / ".pravel/archive/dists/master/main/binary-amd64/Packages"));
        std::map<std::string, std::string> found;
        for (const control_paragraph& p : parse_control_file(in))
            found[package_name(p)] = p.at("Section");
        return found;
    };
    ASSERT_EQ(pravel({"add", "--section=utils", debs.string()}).status, 0);
    support::run({"/bin/dd", "if=/dev/zero", "of=" + (s.work() / "filler").string(), "bs=4k"});

    const support::run_result full = pravel({"set-section", "admin", "a"});
    EXPECT_NE(full.status, 0);
    EXPECT_THAT(full.err, HasSubstr("No space left on device"));
    const std::string said = "the package files to re-add are kept in ";
    const auto at = full.err.find(said);
    ASSERT_NE(at, std::string::npos) << full.err;
    const bfs::path kept =
        full.err.substr(at + said.size(), full.err.find('\n', at) - at - said.size());
    EXPECT_EQ(kept.parent_path(), s.tmp());
    EXPECT_TRUE(support::read_file(kept / a.filename()) == support::read_file(a))
        << "a's package file is not kept whole";

    bfs::remove(s.work() / "filler");
    const support::run_result again = pravel({"set-section", "admin", "a"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(sections(), (std::map<std::string, std::string>{{"a", "admin"}, {"b", "utils"}}));
    bfs::remove_all(kept);
    tmpfs.unmount();
    s.expect_clean();
}
