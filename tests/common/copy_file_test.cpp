/*
 * Checks copy_new_file. It copies a regular file's bytes to a new path, also onto another file
 * system, and gives the copy the source's permission bits without setuid, setgid or sticky, less
 * the umask. When the target exists, or the source is missing or not a regular file, it throws
 * bfs::filesystem_error and leaves the target untouched or uncreated.
 */
#include "common/fs/copy_file.hpp"

#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;

namespace {

// Returns only permission and special bits, and records a failure if stat fails.
mode_t mode_of(const bfs::path& p)
{
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(copy_new_file, content_and_permissions_without_special_bits)
{
    support::scratch s;
    const bfs::path from = s.work() / "from";
    support::write_file(from, std::string(200000, 'k'), 04750);
    copy_new_file(from, s.work() / "to");
    EXPECT_EQ(support::read_file(s.work() / "to"), std::string(200000, 'k'));
    // umask can only be read by setting it, so it is set to 0 and restored at once. With a mask of
    // 022, 04750 is expected to give 0750.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(mode_of(s.work() / "to"), 0750u & ~mask);
}

TEST(copy_new_file, across_file_systems)
{
    // Boost 1.74's copy_file fails here with EXDEV.
    if (!bfs::is_directory("/dev/shm"))
        GTEST_SKIP() << "no /dev/shm";
    support::scratch s;
    // The target lives outside the scratch tree, so it is removed by hand afterwards.
    const bfs::path to = bfs::path("/dev/shm") / s.root().filename();
    support::write_file(s.work() / "from", "data");
    copy_new_file(s.work() / "from", to);
    EXPECT_EQ(support::read_file(to), "data");
    bfs::remove(to);
}

TEST(copy_new_file, never_overwrites_and_copies_only_regular_files)
{
    support::scratch s;
    support::write_file(s.work() / "from", "new");
    support::write_file(s.work() / "to", "old");
    EXPECT_THROW(copy_new_file(s.work() / "from", s.work() / "to"), bfs::filesystem_error);
    EXPECT_EQ(support::read_file(s.work() / "to"), "old");

    ASSERT_EQ(mkfifo((s.work() / "fifo").c_str(), 0644), 0);
    EXPECT_THROW(copy_new_file(s.work() / "fifo", s.work() / "f"), bfs::filesystem_error);
    EXPECT_THROW(copy_new_file(s.work() / "missing", s.work() / "m"), bfs::filesystem_error);
    // Neither failed copy leaves a target file behind.
    EXPECT_FALSE(bfs::exists(s.work() / "f"));
    EXPECT_FALSE(bfs::exists(s.work() / "m"));
}

}  // namespace
