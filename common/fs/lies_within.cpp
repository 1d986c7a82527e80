/*
 * Decides whether a path lies under a directory by device and inode: first of the path itself,
 * then of its parent and of each directory reached by opening ".." from there, until the root.
 */
#include "common/fs/lies_within.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "common/fs/unique_fd.hpp"

namespace bfs = boost::filesystem;

namespace fs {

namespace {

bool same(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool lies_within(const bfs::path& path, const bfs::path& dir)
{
    struct stat inside;
    if (::stat(dir.c_str(), &inside) != 0)
        return false;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && same(st, inside))
        return true;
    // A bare name's parent is the current directory.
    const bfs::path parent = path.parent_path().empty() ? bfs::path(".") : path.parent_path();
    unique_fd at(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0 || ::fstat(at.get(), &st) != 0)
        return false;
    // Up through "..", which the system resolves from the directory itself, to the root,
    // whose ".." is the root again.
    for (;;) {
        if (same(st, inside))
            return true;
        unique_fd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above;
        // A ".." that is the same directory as where it started means the root was passed with no
        // match.
        if (up.get() < 0 || ::fstat(up.get(), &above) != 0 || same(above, st))
            return false;
        at = std::move(up);
        st = above;
    }
}

}  // namespace fs
