/*
 * Wraps the descriptor calls that the tree's code needs, and turns each failure into a boost
 * filesystem_error through throw_errno. A directory is opened by path, through the node a
 * resolved_path holds, or one name below an open parent with O_NOFOLLOW. In that last case a link
 * is told apart from other failures by a second look that does not follow it. read_all grows a
 * string into its spare capacity, which read_file_if_there reserves from the file's size.
 * identity_of and still_same compare entries by device and inode.
 */
#include "common/fs/tree_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "common/fs/resolved_path.hpp"

namespace bfs = boost::filesystem;

namespace fs {

void throw_errno(const std::string& what, const bfs::path& path, int error)
{
    throw bfs::filesystem_error(what, path,
                                boost::system::error_code(error, boost::system::system_category()));
}

unique_fd open_directory(const bfs::path& path)
{
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        throw_errno("can't open directory", path);
    return fd;
}

unique_fd open_directory(const resolved_path& dir)
{
    if (!dir.exists())
        throw_errno("can't open directory", dir.shown(), ENOENT);
    unique_fd fd(::openat(dir.node(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        throw_errno("can't open directory", dir.shown());
    return fd;
}

unique_fd open_directory_in(int parent, const char* name, const bfs::path& path)
{
    unique_fd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        // Saved first: the fstatat below may overwrite errno, and the open's own reason is what
        // gets reported.
        const int error = errno;
        struct stat st {};
        // O_NOFOLLOW with O_DIRECTORY can fail either way at a link. Only when the unfollowed
        // fstatat shows a link there is the refusal message used; otherwise the open's error
        // stands.
        if ((error == ELOOP || error == ENOTDIR) &&
            ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            throw std::runtime_error("refusing to follow the symbolic link " + path.string());
        throw_errno("can't open directory", path, error);
    }
    return fd;
}

unique_fd make_directory_in(int parent, const char* name, const bfs::path& path)
{
    // Never follows a link at `name`: one there, dangling or not, is EEXIST.
    if (::mkdirat(parent, name, 0755) != 0 && errno != EEXIST)
        throw_errno("can't create directory", path);
    return open_directory_in(parent, name, path);
}

void write_all(int fd, const char* data, std::size_t size, const bfs::path& path)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw_errno("can't write", path);
        }
        done += static_cast<std::size_t>(n);
    }
}

bool read_all(int fd, std::string& text)
{
    for (;;) {
        // Into the room left, which a caller that knows the size reserved: a page at least to
        // begin with, and never more than that room once something is read.
        const std::size_t had = text.size(), room = text.capacity() - had;
        // Example: a 100000-byte file reserved to 100001 reads 100001 at once and gets 100000.
        // Then had is 100000 and room is 1, so the next read asks for 1 byte, gets 0, and ends
        // without regrowing the string.
        const std::size_t chunk = room > 0 && (had > 0 || room >= 4096) ? room : 4096;
        text.resize(had + chunk);
        const ssize_t n = ::read(fd, &text[had], chunk);
        // Cuts the string back to what was actually read: nothing is kept for -1 or 0.
        text.resize(had + static_cast<std::size_t>(n > 0 ? n : 0));
        if (n == 0)
            return true;
        // EINTR loops and reads again; any other error returns with errno still set.
        if (n < 0 && errno != EINTR)
            return false;
    }
}

file_identity identity_of(int fd, const bfs::path& path)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw_errno("can't examine", path);
    return {st.st_dev, st.st_ino};
}

bool still_same(int dir, const char* name, const file_identity& id)
{
    struct stat st {};
    // The link itself is compared, not its target, so a link swapped in at `name` never matches.
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == id.dev &&
           st.st_ino == id.ino;
}

std::optional<std::string> read_file_if_there(const bfs::path& path, int flags)
{
    const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
    // Only a missing entry means none. Any other open failure reaches throw_errno below with the
    // open's errno, because fstat is skipped when fd is -1.
    if (fd.get() < 0 && errno == ENOENT)
        return std::nullopt;
    std::string content;
    // A large distribution's index comes in one read, and the one that meets its end.
    struct stat st {};
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        content.reserve(static_cast<std::size_t>(st.st_size) + 1);
    if (fd.get() < 0 || !read_all(fd.get(), content))
        throw_errno("can't read", path);
    return content;
}

}  // namespace fs
