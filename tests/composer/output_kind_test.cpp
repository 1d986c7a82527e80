/*
 * These tests check `classify_output` on paths resolved for writing. Regular files, links to them,
 * free names and dangling links all count as images, and nothing is created for a free name.
 * Directories and links to them count as directories. /dev/null, a fifo and a socket are rejected
 * as "invalid <out>". A block device node, or a link to one, is a block device; that test runs
 * only as root.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs/resolved_path.hpp"
#include "composer/output_kind.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;

namespace {

// Resolves the path for writing first, then classifies the resolved result.
output_kind kind_of(const bfs::path& out)
{
    return classify_output(fs::resolve_path(out, fs::path_use::write));
}

TEST(classify_output, files_and_free_names_are_images_and_directories_are_directories)
{
    support::scratch s;
    support::write_file(s.work() / "disk.img", "");
    bfs::create_symlink(s.work() / "disk.img", s.work() / "img-link");
    bfs::create_symlink(s.work() / "nowhere", s.work() / "dangling");
    bfs::create_symlink(s.work(), s.work() / "dir-link");

    EXPECT_EQ(kind_of(s.work() / "disk.img"), output_kind::image);
    EXPECT_EQ(kind_of(s.work() / "img-link"), output_kind::image);
    EXPECT_EQ(kind_of(s.work() / "new.img"), output_kind::image);
    // A dangling link counts as an image, the same as a free name.
    EXPECT_EQ(kind_of(s.work() / "dangling"), output_kind::image);
    EXPECT_EQ(kind_of(s.work()), output_kind::directory);
    EXPECT_EQ(kind_of(s.work() / "dir-link"), output_kind::directory);
    // Classifying a free name does not create it.
    EXPECT_FALSE(bfs::exists(s.work() / "new.img"));
}

TEST(classify_output, other_file_types_are_invalid)
{
    support::scratch s;
    ASSERT_EQ(mkfifo((s.work() / "fifo").c_str(), 0600), 0);
    const std::string socket_path = (s.work() / "socket").string();
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The address is zero-filled and the copy is limited to one byte less than `sun_path`, so the
    // path always ends in a NUL.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    // `bind` creates the socket file, and closing the descriptor leaves that file in place for the
    // check below.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);

    // /dev/null is a character device, so that kind is covered alongside the fifo and the socket.
    for (const bfs::path& out : {bfs::path("/dev/null"), s.work() / "fifo", s.work() / "socket"}) {
        EXPECT_THAT([&] { kind_of(out); },
                    testing::ThrowsMessage<std::invalid_argument>(testing::StrEq("invalid <out>")))
            << out;
    }
}

TEST(classify_output, a_block_device_or_a_link_to_one_is_a_block_device)
{
    // Making a block device node with `mknod` needs root, so the test is skipped otherwise.
    if (!support::is_root())
        GTEST_SKIP() << "needs root to make a block device node";
    support::scratch s;
    // An unregistered major number: nothing could be written through this node.
    const bfs::path node = s.work() / "blk";
    ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, makedev(240, 0)), 0) << std::strerror(errno);
    bfs::create_symlink(node, s.work() / "link");
    EXPECT_EQ(kind_of(node), output_kind::block_device);
    EXPECT_EQ(kind_of(s.work() / "link"), output_kind::block_device);
}

}  // namespace
