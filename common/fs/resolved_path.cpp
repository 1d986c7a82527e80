#include "common/fs/resolved_path.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <stdexcept>
#include <utility>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/fs/descriptor_name.hpp"
#include "common/fs/user_name.hpp"

namespace bfs = boost::filesystem;

namespace fs {

namespace {

// Linux's own limit on the links one lookup follows.
constexpr int max_links = 40;

constexpr int walk_flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// The components of `text`, empty ones and "." left out; whether it ends in a slash (or "."
// or ".."), which asks for a directory there.
std::deque<std::string> components(const std::string& text, bool& wants_directory)
{
    std::deque<std::string> parts;
    std::string::size_type begin = 0;
    while (begin <= text.size()) {
        std::string::size_type end = text.find('/', begin);
        if (end == std::string::npos)
            end = text.size();
        const std::string part = text.substr(begin, end - begin);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        begin = end + 1;
    }
    const std::string::size_type slash = text.find_last_of('/');
    const std::string tail = slash == std::string::npos ? text : text.substr(slash + 1);
    wants_directory = tail.empty() || tail == "." || tail == "..";
    return parts;
}

std::string read_link(int dir, const std::string& name, const bfs::path& shown)
{
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(dir, name.c_str(), &target[0], target.size());
        if (n < 0)
            throw bfs::filesystem_error("can't read the symbolic link", shown,
                                        {errno, boost::system::system_category()});
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// The kernel's rule for an entry of a sticky world-writable directory (fs.protected_symlinks,
// fs.protected_regular, fs.protected_fifos): it is the caller's or the directory's owner's.
void require_trusted(const char* refusing, const bfs::path& entry, uid_t owner, int dir,
                     const bfs::path& dir_shown)
{
    struct stat d {};
    if (::fstat(dir, &d) != 0)
        throw bfs::filesystem_error("can't examine", dir_shown,
                                    {errno, boost::system::system_category()});
    const bool sticky_world_writable = (d.st_mode & S_ISVTX) && (d.st_mode & S_IWOTH);
    if (!sticky_world_writable || owner == ::geteuid() || owner == d.st_uid)
        return;
    throw std::runtime_error(std::string(refusing) + " " + entry.string() + ": it belongs to " +
                             user_name(owner) + ", neither the caller nor the owner of the " +
                             "sticky directory " + dir_shown.string() + " it stands in");
}

bool on_proc(int dir)
{
    struct statfs fs {};
    return ::fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Whether the node open as `fd` is the root of a mount (a bind-mounted file).
bool mount_root(int fd, const struct stat& st, int dir)
{
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
        return sx.stx_attributes & STATX_ATTR_MOUNT_ROOT;
    struct stat d {};
    return ::fstat(dir, &d) == 0 && d.st_dev != st.st_dev;
}

bool special(mode_t mode)
{
    return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode);
}

}  // namespace

std::string resolved_path::node_name() const
{
    return descriptor_name(node_fd.get());
}

resolved_path resolve_path(const bfs::path& path, path_use use, const resolved_path* from)
{
    const char* const verb = use == path_use::write ? "can't write" : "can't read";
    const bool absolute = path.is_absolute();
    from = absolute ? nullptr : from;
    resolved_path out;
    out.named = from ? from->given() / path : path;
    const auto fail = [&](int error) -> void {
        const boost::system::error_code code(error, boost::system::system_category());
        // Where a link led is named too: the message explains a missing directory there.
        if (out.where != out.named && !out.where.empty())
            throw bfs::filesystem_error(verb, out.named, out.where, code);
        throw bfs::filesystem_error(verb, out.named, code);
    };
    if (path.empty())
        fail(ENOENT);

    bool wants_directory = false;
    std::deque<std::string> rest = components(path.string(), wants_directory);
    unique_fd at(from ? ::fcntl(from->node(), F_DUPFD_CLOEXEC, 0)
                      : ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0)
        fail(errno);
    out.where = absolute ? bfs::path("/") : from ? from->shown() : bfs::current_path();
    for (int links = 0; !rest.empty();) {
        const std::string name = std::move(rest.front());
        rest.pop_front();
        const bool last = rest.empty();
        if (name == "..") {
            // `at` is a directory reached without a link left to follow: its parent is the one
            // the kernel goes up to.
            unique_fd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (up.get() < 0)
                fail(errno);
            at = std::move(up);
            if (out.where != out.where.root_path())
                out.where = out.where.parent_path();
            continue;
        }
        unique_fd next(::openat(at.get(), name.c_str(), walk_flags));
        if (next.get() < 0) {
            const int error = errno;
            if (error == ENOENT && last) {
                // Nothing there: a new file, made in `at` under `name`.
                out.where /= name;
                if (wants_directory)
                    fail(use == path_use::write ? EISDIR : ENOENT);
                out.dir.reset(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (out.dir.get() < 0)
                    fail(errno);
                out.last = name;
                return out;
            }
            // Named as far as it leads: the missing directory is on the way there.
            out.where /= name;
            for (const std::string& part : rest)
                out.where /= part;
            fail(error);
        }
        struct stat st {};
        if (::fstat(next.get(), &st) != 0)
            fail(errno);
        const bfs::path entry = out.where / name;
        if (S_ISLNK(st.st_mode)) {
            if (++links > max_links)
                fail(ELOOP);
            require_trusted("refusing to follow the symbolic link", entry, st.st_uid, at.get(),
                            out.where);
            if (on_proc(at.get())) {
                // /proc/<pid>/fd/<n> may name a pipe, a socket or a deleted file, which no path
                // reaches: the kernel's own lookup gives the node.
                unique_fd reached(::openat(at.get(), name.c_str(), O_PATH | O_CLOEXEC));
                struct stat node_st {};
                if (reached.get() >= 0 && ::fstat(reached.get(), &node_st) == 0) {
                    out.where = entry;
                    if (S_ISDIR(node_st.st_mode)) {
                        at = std::move(reached);
                        continue;
                    }
                    if (!last)
                        fail(ENOTDIR);
                    if (wants_directory)
                        fail(ENOTDIR);
                    out.st = node_st;
                    out.node_fd = std::move(reached);
                    out.in_place = true;
                    return out;
                }
            }
            const std::string target = read_link(at.get(), name, entry);
            bool target_wants_directory = false;
            std::deque<std::string> more = components(target, target_wants_directory);
            if (last)
                wants_directory = wants_directory || target_wants_directory;
            rest.insert(rest.begin(), more.begin(), more.end());
            if (!target.empty() && target.front() == '/') {
                unique_fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (root.get() < 0)
                    fail(errno);
                at = std::move(root);
                out.where = "/";
            }
            continue;
        }
        if (!last) {
            if (!S_ISDIR(st.st_mode)) {
                out.where = entry;
                fail(ENOTDIR);
            }
            at = std::move(next);
            out.where = entry;
            continue;
        }
        // The last component, something there.
        out.where = entry;
        if (wants_directory && !S_ISDIR(st.st_mode))
            fail(ENOTDIR);
        out.dir.reset(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (out.dir.get() < 0)
            fail(errno);
        out.last = name;
        out.st = st;
        if (use == path_use::write && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)))
            require_trusted("refusing to write into", entry, st.st_uid, at.get(),
                            entry.parent_path());
        out.in_place =
            special(st.st_mode) || (!S_ISDIR(st.st_mode) && mount_root(next.get(), st, at.get()));
        out.node_fd = std::move(next);
        return out;
    }
    // The path ended in a directory reached by "/", "..", or a link to one: it is the node, and
    // the directory above it holds it under a name this walk does not know.
    unique_fd node(::openat(at.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (node.get() < 0 || ::fstat(node.get(), &out.st) != 0)
        fail(errno);
    out.dir.reset(::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (out.dir.get() < 0)
        fail(errno);
    out.node_fd = std::move(node);
    return out;
}

}  // namespace fs
