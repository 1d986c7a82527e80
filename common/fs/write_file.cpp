/*
 * Creates files exclusively, or replaces them through staged_file, and flushes files and
 * directories with fsync, reporting through throw_errno. write_new_file guards the new path with
 * made_file until keep(), which comes only after the checked close. The _or_warn forms run a sync
 * inside a catch that turns any std::exception into a warning line.
 */
#include "common/fs/write_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iostream>

#include "common/fs/made_file.hpp"
#include "common/fs/staged_file.hpp"
#include "common/fs/tree_access.hpp"
#include "common/fs/unique_fd.hpp"

namespace bfs = boost::filesystem;

namespace fs {

namespace {

void close_checked(unique_fd& fd, const bfs::path& path)
{
    // close(2) is where a network or quota file system may first report a lost write.
    if (::close(fd.release()) != 0)
        throw_errno("can't write", path);
}

}  // namespace

void write_new_file(const bfs::path& path, const std::string& content, mode_t mode)
{
    // O_EXCL with O_CREAT fails on any existing entry, a dangling link included; the umask applies
    // to `mode`.
    unique_fd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0)
        throw_errno("can't write", path);
    // Made only after the open succeeded, so it guards only a file that this call created.
    made_file made(path);
    write_all(fd.get(), content.data(), content.size(), path);
    close_checked(fd, path);
    made.keep();
}

void replace_file(const bfs::path& path, const std::string& content, mode_t mode)
{
    staged_file staged = staged_file::replacing_entry(path, mode);
    // The staged file's own name in messages means nothing to the user: they name `path`.
    write_all(staged.fd(), content.data(), content.size(), path);
    staged.commit();
}

void sync_file(const bfs::path& path, const bfs::path& named)
{
    // AT_FDCWD resolves a relative path from the current directory; an empty `named` falls back to
    // `path`.
    sync_file_at(AT_FDCWD, path.string(), named.empty() ? path : named);
}

void sync_file_at(int dir, const std::string& name, const bfs::path& named)
{
    unique_fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0)
        throw_errno("can't write", named);
}

void sync_directory(const bfs::path& dir)
{
    unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Unlike sync_file_at, this open follows links in `dir`.
    if (fd.get() < 0 || ::fsync(fd.get()) != 0)
        throw_errno("can't sync", dir);
}

namespace {

template <typename Sync>
void warning_on_failure(Sync&& sync) noexcept
{
    try {
        sync();
    } catch (const std::exception& e) {
        std::cerr << "warning: " << e.what() << std::endl;
    }
}

}  // namespace

void sync_directory_or_warn(const bfs::path& dir) noexcept
{
    warning_on_failure([&] { sync_directory(dir); });
}

void sync_directory_or_warn(int dir, const bfs::path& named) noexcept
{
    warning_on_failure([&] {
        if (::fsync(dir) != 0)
            throw_errno("can't sync", named);
    });
}

}  // namespace fs
