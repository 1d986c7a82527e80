/*
 * Resolves an output's path one element at a time, reading each symbolic link by hand and putting
 * its target's elements in front of the names still left, so every link is checked by the
 * sticky-directory rule before it is followed. The walk keeps `at` free of links, which lets ".."
 * be taken lexically. It stops where something is missing or is not a directory, keeping the rest
 * as named; otherwise it opens the final node O_PATH, checks an existing regular file or FIFO by
 * the same rule, and marks what must be written in place.
 */
#include "common/fs/output_landing.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "common/fs/descriptor_name.hpp"
#include "common/fs/tree_access.hpp"

namespace bfs = boost::filesystem;

namespace fs {

namespace {

// Linux's own limit on the links one lookup follows.
constexpr int max_links = 40;

// A user's name, or its number when the system knows none.
std::string user_name(uid_t uid)
{
    // A failing lookup, a buffer too small for the entry included, falls back to the number just
    // as a missing entry does.
    std::vector<char> buffer(4096);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return "user " + std::to_string(uid);
}

// The kernel's rule for an entry of a sticky world-writable directory (fs.protected_symlinks,
// fs.protected_regular, fs.protected_fifos): it is the caller's or the directory's owner's.
void require_trusted(const char* refusing, const bfs::path& entry, uid_t owner,
                     const bfs::path& dir)
{
    struct stat d {};
    if (::stat(dir.c_str(), &d) != 0)
        throw_errno("can't examine", dir);
    // Only a directory both sticky and writable by others is checked; any other lets every owner
    // through.
    const bool sticky_world_writable = (d.st_mode & S_ISVTX) && (d.st_mode & S_IWOTH);
    if (!sticky_world_writable || owner == ::geteuid() || owner == d.st_uid)
        return;
    throw std::runtime_error(std::string(refusing) + " " + entry.string() + ": it belongs to " +
                             user_name(owner) + ", neither the caller nor the owner of the " +
                             "sticky directory " + dir.string() + " it stands in");
}

bool on_proc(const bfs::path& dir)
{
    struct statfs fs {};
    return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Whether the node open as `fd` is the root of a mount (a bind-mounted file).
bool mount_root(int fd, const struct stat& st, const bfs::path& dir)
{
    struct statx sx {};
    // The statx attribute is believed only when the kernel reports it supported; otherwise a
    // device differing from the directory's marks a mount.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
        return sx.stx_attributes & STATX_ATTR_MOUNT_ROOT;
    struct stat d {};
    return ::stat(dir.c_str(), &d) == 0 && d.st_dev != st.st_dev;
}

bool special(mode_t mode)
{
    return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode);
}

}  // namespace

std::string output_landing::node_name() const
{
    return descriptor_name(node.get());
}

output_landing where_output_lands(const bfs::path& path)
{
    output_landing out;
    out.given = path;
    if (path.empty())
        throw_errno("can't write", path, ENOENT);
    // The names left to walk, in a queue; a relative path starts at the current directory, so
    // `lands` is always absolute.
    const bfs::path named = path.relative_path();
    std::deque<bfs::path> rest(named.begin(), named.end());
    bfs::path at = path.is_absolute() ? path.root_path() : bfs::current_path();
    // Ends the walk early: the unwalked names are appended as spelled, with `exists` left false
    // and no node opened.
    const auto lands_as_named = [&](bfs::path from) {
        for (const bfs::path& element : rest)
            from /= element;
        out.lands = from;
        return std::move(out);
    };
    for (int links = 0; !rest.empty();) {
        const bfs::path name = rest.front();
        rest.pop_front();
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            // `at` holds no link: its parent is the one the kernel goes up to.
            if (at != at.root_path())
                at = at.parent_path();
            continue;
        }
        const bfs::path next = at / name;
        struct stat st {};
        // lstat, so a link is seen and read here rather than followed; ENOENT or ENOTDIR ends the
        // walk at this point.
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR)
                throw_errno("can't write", path);
            return lands_as_named(next);
        }
        if (!S_ISLNK(st.st_mode)) {
            at = next;
            if (!rest.empty() && !S_ISDIR(st.st_mode))
                return lands_as_named(at);  // the write reports ENOTDIR
            continue;
        }
        // With max_links 40, the 40th link passes and the 41st fails.
        if (++links > max_links)
            throw_errno("can't write", path, ELOOP);
        require_trusted("refusing to follow the symbolic link", next, st.st_uid, at);
        if (on_proc(at)) {
            // /proc/<pid>/fd/<n> may name a pipe or a socket, which no path reaches: the
            // kernel's own lookup gives the node.
            unique_fd fd(::open(next.c_str(), O_PATH | O_CLOEXEC));
            struct stat node {};
            // Taken only for a FIFO, device or socket that is the path's last element; anything
            // else falls through to reading the link's text.
            if (fd.get() >= 0 && ::fstat(fd.get(), &node) == 0 && special(node.st_mode) &&
                rest.empty()) {
                out.lands = next;
                out.exists = true;
                out.st = node;
                out.node = std::move(fd);
                out.in_place = true;
                return out;
            }
        }
        // A relative target goes on from `at`, the link's directory; an absolute one restarts at
        // the root. E.g. /x/b -> ../c with [d] left makes [.., c, d] from /x, landing at /c/d.
        const bfs::path target = bfs::read_symlink(next);
        if (target.is_absolute())
            at = target.root_path();
        const bfs::path relative = target.relative_path();
        rest.insert(rest.begin(), relative.begin(), relative.end());
    }
    out.lands = at;
    // O_NOFOLLOW, so the open never follows a link at `at`.
    out.node.reset(::open(at.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (out.node.get() < 0 || ::fstat(out.node.get(), &out.st) != 0)
        throw_errno("can't write", path);
    out.exists = true;
    // The root has no parent; it is its own directory.
    const bfs::path dir = at == at.root_path() ? at : at.parent_path();
    // Only regular files and FIFOs are checked, the kinds fs.protected_regular and
    // fs.protected_fifos cover.
    if (S_ISREG(out.st.st_mode) || S_ISFIFO(out.st.st_mode))
        require_trusted("refusing to write into", at, out.st.st_uid, dir);
    // A device or socket is in place wherever it is; a directory never is.
    out.in_place = special(out.st.st_mode) ||
                   (!S_ISDIR(out.st.st_mode) && mount_root(out.node.get(), out.st, dir));
    return out;
}

}  // namespace fs
