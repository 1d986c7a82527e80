// The one resolution of a named path reaches what the kernel reaches (compared with stat(2) on
// every path that resolves), holds the directory and name that a new file goes to, takes a link
// in /proc for the node the kernel opens through it, and applies the kernel's rules of sticky
// world-writable directories to another user's links and, for a path written, files and FIFOs,
// wherever they stand on the way.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs/resolved_path.hpp"
#include "common/fs/unique_fd.hpp"
#include "tests/support/fat_mount.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;
using ::testing::HasSubstr;

namespace {

constexpr uid_t nobody = 65534;

struct row {
    const char* name;
    // Makes what the row needs below the directory `d` and gives the path to resolve there.
    std::function<std::string(const bfs::path& d)> make;
    fs::path_use use;
    const char* refused;  // what the failure says; none where it resolves
    // Where it resolves: shown() relative to `d` (none: the path as given), name(), and
    // whether the node is written into rather than replaced.
    const char* shown;
    const char* name_there;
    bool in_place;
};

std::string read_through(const fs::resolved_path& r)
{
    const fs::unique_fd fd(::open(r.node_name().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    std::string text(64, '\0');
    const ssize_t n = fd.get() < 0 ? -1 : ::read(fd.get(), &text[0], text.size());
    text.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return text;
}

void check(const std::vector<row>& rows)
{
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        support::scratch s;
        const bfs::path d = bfs::canonical(s.work());
        const std::string given = r.make(d);
        if (r.refused) {
            EXPECT_THAT([&] { fs::resolve_path(given, r.use); },
                        testing::Throws<std::exception>(support::what(HasSubstr(r.refused))));
            continue;
        }
        std::optional<fs::resolved_path> got;
        ASSERT_NO_THROW(got.emplace(fs::resolve_path(given, r.use)));
        EXPECT_EQ(got->given(), given);
        EXPECT_EQ(got->shown(), r.shown ? d / r.shown : bfs::path(given));
        EXPECT_EQ(got->name(), r.name_there);
        EXPECT_EQ(got->written_in_place(), r.in_place);
        // What the kernel reaches by that path, or nothing as it finds nothing.
        struct stat kernel {};
        const bool there = ::stat(given.c_str(), &kernel) == 0;
        ASSERT_EQ(got->exists(), there);
        if (there) {
            EXPECT_EQ(got->status().st_dev, kernel.st_dev);
            EXPECT_EQ(got->status().st_ino, kernel.st_ino);
            if (S_ISREG(kernel.st_mode) || S_ISFIFO(kernel.st_mode)) {
                EXPECT_EQ(read_through(*got), "reached");
            }
        }
        // The directory held is the one that holds the name: a new file made in it is at the
        // path shown.
        if (!r.in_place && !there) {
            const fs::unique_fd made(::openat(got->directory(), got->name().c_str(),
                                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            EXPECT_GE(made.get(), 0);
            EXPECT_TRUE(bfs::exists(got->shown()));
        }
    }
}

void reached(const bfs::path& file)
{
    support::write_file(file, "reached");
}

void link(const std::string& target, const bfs::path& at)
{
    bfs::create_symlink(target, at);
}

// The links of a chain that ends at d/file, of `length` links from d/l0.
void chain(const bfs::path& d, int length)
{
    reached(d / "file");
    for (int i = 0; i < length; ++i)
        link(i + 1 == length ? "file" : "l" + std::to_string(i + 1), d / ("l" + std::to_string(i)));
}

TEST(resolve_path, walks_as_the_kernel_does)
{
    // Descriptors that a /proc link of this process names; open until the end of the test.
    std::vector<fs::unique_fd> held;
    const auto proc_name = [&](int fd) {
        held.emplace_back(fd);
        return "/proc/self/fd/" + std::to_string(fd);
    };
    const fs::path_use w = fs::path_use::write;
    const fs::path_use r = fs::path_use::read;
    check({
        {"a file",
         [](const bfs::path& d) {
             reached(d / "f");
             return (d / "f").string();
         },
         w, nullptr, "f", "f", false},
        {"nothing there yet", [](const bfs::path& d) { return (d / "new").string(); }, w, nullptr,
         "new", "new", false},
        {"nothing there, for reading", [](const bfs::path& d) { return (d / "new").string(); }, r,
         nullptr, "new", "new", false},
        {"a directory missing on the way",
         [](const bfs::path& d) { return (d / "no" / "f").string(); }, w,
         "No such file or directory", nullptr, nullptr, false},
        {"a file on the way",
         [](const bfs::path& d) {
             reached(d / "f");
             return (d / "f" / "x").string();
         },
         w, "Not a directory", nullptr, nullptr, false},
        {"dot-dot after a directory",
         [](const bfs::path& d) {
             reached(d / "f");
             bfs::create_directory(d / "a");
             return (d / "a" / ".." / "f").string();
         },
         w, nullptr, "f", "f", false},
        // Not normalised away: "no" must be there for the kernel to go back up from it.
        {"dot-dot after nothing",
         [](const bfs::path& d) {
             reached(d / "f");
             return (d / "no" / ".." / "f").string();
         },
         w, "No such file or directory", nullptr, nullptr, false},
        // The kernel goes up from where the link led, not from where the link stands.
        {"dot-dot after a link to a directory",
         [](const bfs::path& d) {
             bfs::create_directories(d / "x" / "y");
             reached(d / "x" / "f");
             link("x/y", d / "to-y");
             return (d / "to-y" / ".." / "f").string();
         },
         w, nullptr, "x/f", "f", false},
        {"relative links through other directories",
         [](const bfs::path& d) {
             reached(d / "c" / "file");
             bfs::create_directories(d / "a");
             bfs::create_directories(d / "b");
             link("../b/second", d / "a" / "first");
             link("../c/file", d / "b" / "second");
             return (d / "a" / "first").string();
         },
         w, nullptr, "c/file", "file", false},
        {"an absolute link on the way",
         [](const bfs::path& d) {
             reached(d / "c" / "file");
             link((d / "c").string(), d / "abs");
             return (d / "abs" / "file").string();
         },
         w, nullptr, "c/file", "file", false},
        {"a dangling link: the file goes where it leads",
         [](const bfs::path& d) {
             link("made", d / "out");
             return (d / "out").string();
         },
         w, nullptr, "made", "made", false},
        {"a chain of as many links as the system follows",
         [](const bfs::path& d) {
             chain(d, 40);
             return (d / "l0").string();
         },
         w, nullptr, "file", "file", false},
        {"a chain of one link more",
         [](const bfs::path& d) {
             chain(d, 41);
             return (d / "l0").string();
         },
         w, "Too many levels of symbolic links", nullptr, nullptr, false},
        {"two links leading to each other",
         [](const bfs::path& d) {
             link("b", d / "a");
             link("a", d / "b");
             return (d / "a").string();
         },
         r, "Too many levels of symbolic links", nullptr, nullptr, false},
        {"a trailing slash after a directory",
         [](const bfs::path& d) {
             bfs::create_directory(d / "dir");
             return (d / "dir/").string();
         },
         w, nullptr, "dir", "dir", false},
        {"a trailing slash after a file",
         [](const bfs::path& d) {
             reached(d / "f");
             return (d / "f/").string();
         },
         r, "Not a directory", nullptr, nullptr, false},
        {"a trailing slash after a link to a file",
         [](const bfs::path& d) {
             reached(d / "f");
             link("f", d / "l");
             return (d / "l/").string();
         },
         r, "Not a directory", nullptr, nullptr, false},
        {"a trailing slash after nothing, written",
         [](const bfs::path& d) { return (d / "new/").string(); }, w, "Is a directory", nullptr,
         nullptr, false},
        {"a link in /proc to a pipe",
         [&](const bfs::path&) {
             int ends[2];
             if (::pipe2(ends, O_CLOEXEC) != 0)
                 throw std::runtime_error("no pipe");
             held.emplace_back(ends[1]);
             if (::write(ends[1], "reached", 7) != 7)
                 throw std::runtime_error("can't fill the pipe");
             return proc_name(ends[0]);
         },
         w, nullptr, nullptr, "", true},
        {"a link in /proc to a regular file",
         [&](const bfs::path& d) {
             reached(d / "f");
             return proc_name(::open((d / "f").c_str(), O_RDONLY | O_CLOEXEC));
         },
         w, nullptr, nullptr, "", true},
        // Its link reads "<path> (deleted)", which names nothing.
        {"a link in /proc to a deleted file",
         [&](const bfs::path& d) {
             reached(d / "f");
             const std::string name = proc_name(::open((d / "f").c_str(), O_RDONLY | O_CLOEXEC));
             bfs::remove(d / "f");
             return name;
         },
         w, nullptr, nullptr, "", true},
    });
}

TEST(resolve_path, a_mount_point_is_written_in_place)
{
    if (!support::is_root())
        GTEST_SKIP() << "needs root to bind-mount a file";
    support::scratch mounts;
    std::optional<support::bind_mount> bound;
    check({{"a bind-mounted file",
            [&](const bfs::path& d) {
                reached(mounts.root() / "bound");
                reached(d / "b");
                bound.emplace(mounts.root() / "bound", d / "b");
                return (d / "b").string();
            },
            fs::path_use::write, nullptr, "b", "b", true}});
}

// Another user's entries where root goes: in a sticky world-writable directory of root's, a
// link of theirs is refused wherever it stands on the way (first, on the way, last, reached
// through a link of root's), and for a path written so is a file or FIFO of theirs at the end;
// where the rule does not reach (not sticky, their own sticky directory, reading, a directory)
// the path resolves as the kernel resolves it.
TEST(resolve_path, another_users_entries_in_a_sticky_directory)
{
    if (!support::is_root())
        GTEST_SKIP() << "needs root to give entries to another user";
    const auto owned_by = [](const bfs::path& p, uid_t uid) {
        if (::lchown(p.c_str(), uid, uid) != 0)
            throw std::runtime_error("can't give " + p.string() + " away");
    };
    const auto sticky = [&](const bfs::path& dir, uid_t uid) {
        bfs::create_directories(dir);
        owned_by(dir, uid);
        ::chmod(dir.c_str(), 01777);
    };
    const auto theirs = [&](const bfs::path& d, const std::string& target, const char* at) {
        sticky(d / "st", 0);
        bfs::create_directories(d / "mine");
        reached(d / "mine" / "file");
        link(target, d / at);
        owned_by(d / at, nobody);
    };
    // A file of theirs in root's sticky directory, d/st/f.
    const auto their_file = [&](const bfs::path& d) {
        sticky(d / "st", 0);
        reached(d / "st" / "f");
        owned_by(d / "st" / "f", nobody);
        return (d / "st" / "f").string();
    };
    const fs::path_use w = fs::path_use::write;
    const fs::path_use r = fs::path_use::read;
    check({
        {"their link first on the way",
         [&](const bfs::path& d) {
             theirs(d, (d / "mine").string(), "st/l");
             return (d / "st" / "l" / "file").string();
         },
         r, "refusing to follow the symbolic link", nullptr, nullptr, false},
        {"their link last",
         [&](const bfs::path& d) {
             theirs(d, (d / "mine" / "file").string(), "st/l");
             return (d / "st" / "l").string();
         },
         r, "it belongs to nobody", nullptr, nullptr, false},
        {"their link reached through a link of root's",
         [&](const bfs::path& d) {
             theirs(d, (d / "mine" / "file").string(), "st/l");
             link("st/l", d / "root-link");
             return (d / "root-link").string();
         },
         w, "it belongs to nobody", nullptr, nullptr, false},
        {"their link inside the target of root's link",
         [&](const bfs::path& d) {
             theirs(d, (d / "mine").string(), "st/l");
             link("st/l/file", d / "root-link");
             return (d / "root-link").string();
         },
         w, "it belongs to nobody", nullptr, nullptr, false},
        {"their link deeper, in a sticky directory below theirs",
         [&](const bfs::path& d) {
             theirs(d, (d / "mine" / "file").string(), "st/l");
             bfs::create_directories(d / "st" / "od");
             owned_by(d / "st" / "od", nobody);
             sticky(d / "st" / "od" / "s2", 0);
             link("../../l", d / "st" / "od" / "s2" / "l2");
             owned_by(d / "st" / "od" / "s2" / "l2", nobody);
             return (d / "st" / "od" / "s2" / "l2").string();
         },
         r, "it belongs to nobody", nullptr, nullptr, false},
        {"their link in a directory that is not sticky",
         [&](const bfs::path& d) {
             theirs(d, (d / "mine" / "file").string(), "l");
             return (d / "l").string();
         },
         w, nullptr, "mine/file", "file", false},
        {"their link in their own sticky directory",
         [&](const bfs::path& d) {
             theirs(d, (d / "mine" / "file").string(), "st/l");
             sticky(d / "theirs", nobody);
             link((d / "mine" / "file").string(), d / "theirs" / "l");
             owned_by(d / "theirs" / "l", nobody);
             return (d / "theirs" / "l").string();
         },
         w, nullptr, "mine/file", "file", false},
        {"their file, written", their_file, w, "refusing to write into", nullptr, nullptr, false},
        {"their file, read", their_file, r, nullptr, "st/f", "f", false},
        {"their FIFO, written",
         [&](const bfs::path& d) {
             sticky(d / "st", 0);
             ::mkfifo((d / "st" / "p").c_str(), 0666);
             owned_by(d / "st" / "p", nobody);
             return (d / "st" / "p").string();
         },
         w, "refusing to write into", nullptr, nullptr, false},
        {"their file, written through a link of root's",
         [&](const bfs::path& d) {
             their_file(d);
             link("st/f", d / "root-link");
             return (d / "root-link").string();
         },
         w, "refusing to write into", nullptr, nullptr, false},
        {"their directory, written",
         [&](const bfs::path& d) {
             sticky(d / "st", 0);
             bfs::create_directory(d / "st" / "dir");
             owned_by(d / "st" / "dir", nobody);
             return (d / "st" / "dir").string();
         },
         w, nullptr, "st/dir", "dir", false},
    });
}

}  // namespace
