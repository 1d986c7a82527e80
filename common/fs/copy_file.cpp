#include "common/fs/copy_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "common/fs/made_file.hpp"
#include "common/fs/tree_access.hpp"
#include "common/fs/unique_fd.hpp"
#include "common/interrupt.hpp"

namespace bfs = boost::filesystem;

namespace {

[[noreturn]] void fail(const bfs::path& from, const bfs::path& to, int error)
{
    throw bfs::filesystem_error("can't copy file", from, to,
                                boost::system::error_code(error, boost::system::system_category()));
}

// Copies in the kernel what it can, from the start (within one file system, nothing passes
// through this process); returns with the offsets at the end of what was copied, none when
// the kernel cannot copy between the two.
void copy_in_kernel(int in, int out, const bfs::path& from, const bfs::path& to)
{
    for (bool first = true;; first = false) {
        interrupt::check();
        const ssize_t got = ::copy_file_range(in, nullptr, out, nullptr, 1 << 20, 0);
        if (got > 0)
            continue;
        if (got == 0)
            return;
        if (errno == EINTR)
            continue;
        if (first && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                      errno == EBADF))
            return;
        fail(from, to, errno);
    }
}

// From the offsets on: what the kernel did not copy, or a file that shows no size.
void copy_contents(int in, int out, const bfs::path& from, const bfs::path& to)
{
    char buffer[1 << 16];
    for (;;) {
        // A kernel or a data file may be large: a signal is acted on between blocks.
        interrupt::check();
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got == 0)
            return;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail(from, to, errno);
        }
        fs::write_all(out, buffer, static_cast<std::size_t>(got), to);
    }
}

}  // namespace

void copy_new_file(const bfs::path& from, const bfs::path& to)
{
    copy_new_file(from, AT_FDCWD, to.string(), to);
}

void copy_new_file(const bfs::path& from, int dir, const std::string& name, const bfs::path& to)
{
    // O_NONBLOCK: a fifo must not hang the open; it is refused below like any non-file.
    fs::unique_fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (in.get() < 0)
        fail(from, to, errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0)
        fail(from, to, errno);
    if (!S_ISREG(st.st_mode))
        fail(from, to, ENOSYS);
    const int flags = ::fcntl(in.get(), F_GETFL);
    if (flags < 0 || ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        fail(from, to, errno);

    fs::unique_fd out(
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777));
    if (out.get() < 0)
        fail(from, to, errno);
    fs::made_file made(name, dir);
    if (st.st_size > 0)
        copy_in_kernel(in.get(), out.get(), from, to);
    copy_contents(in.get(), out.get(), from, to);
    if (::close(out.release()) != 0)
        fail(from, to, errno);
    made.keep();
}
