#include "common/fs/staged_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <utility>

#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>

#include "common/fs/hidden_name.hpp"
#include "common/fs/resolved_path.hpp"
#include "common/fs/tree_access.hpp"
#include "common/fs/write_file.hpp"
#include "common/interrupt.hpp"

namespace bfs = boost::filesystem;

namespace fs {

namespace {

mode_t current_umask()
{
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// What a file system without owners or modes answers to a change of them.
bool holds_no_owners(int error)
{
    return error == EPERM || error == ENOSYS || error == EOPNOTSUPP;
}

unique_fd duplicate(int fd)
{
    return unique_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

bool same_node(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

staged_file::staged_file(const resolved_path& target, mode_t mode)
    // What is written in place has no name to stage beside: refused below as nameless.
    : staged_file(target.given(), target.shown(), duplicate(target.directory()),
                  target.written_in_place() ? std::string() : target.name(),
                  target.exists() ? &target.status() : nullptr, mode)
{
}

staged_file staged_file::replacing_entry(const bfs::path& path, mode_t mode)
{
    const bfs::path parent = path.has_parent_path() ? path.parent_path() : bfs::path(".");
    unique_fd dir;
    bfs::path shown;
    try {
        const resolved_path held = resolve_path(parent, path_use::write);
        dir.reset(::openat(held.node(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0)
            throw_errno("can't write", path);
        shown = held.shown() / path.filename();
    } catch (const bfs::filesystem_error& e) {
        // The user knows the file, not its directory.
        throw bfs::filesystem_error("can't write", path, e.code());
    }
    const std::string name = path.filename().string();
    struct stat old {};
    const unique_fd entry(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.get() < 0 && errno != ENOENT)
        throw_errno("can't write", path);
    if (entry.get() >= 0 && ::fstat(entry.get(), &old) != 0)
        throw_errno("can't write", path);
    return staged_file(path, shown, std::move(dir), name, entry.get() >= 0 ? &old : nullptr, mode);
}

staged_file::staged_file(bfs::path given_path, bfs::path shown_path, unique_fd held_dir,
                         std::string target_name, const struct stat* old_node, mode_t mode)
    : given(std::move(given_path)), shown(std::move(shown_path)), dir(std::move(held_dir)),
      name(std::move(target_name)), had_node(old_node != nullptr),
      new_mode(mode & ~current_umask() & 07777)
{
    if (had_node)
        old = *old_node;
    if (had_node && S_ISDIR(old.st_mode))
        fail("can't write", EISDIR);
    if (name.empty())
        throw std::invalid_argument("can't stage " + given.string() + ": it is written in place");
    if (dir.get() < 0)
        fail("can't write", errno);
    for (;;) {
        hidden = hidden_name(name);
        file.reset(::openat(dir.get(), hidden.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.get() < 0) {
            if (errno == EEXIST)
                continue;
            fail("can't write", errno);
        }
        staged = shown.parent_path() / hidden;
        return;
    }
}

staged_file::~staged_file()
{
    if (committed)
        return;
    if (::unlinkat(dir.get(), hidden.c_str(), 0) != 0 && errno != ENOENT)
        std::cerr << "warning: could not remove " << staged << ": " << std::strerror(errno)
                  << std::endl;
}

void staged_file::give_owner_and_mode() const
{
    const bool keeps_old = had_node && S_ISREG(old.st_mode);
    struct stat now {};
    if (::fstat(file.get(), &now) != 0)
        fail("can't write", errno);
    // The owner first: a change of owner drops the set-user-ID and set-group-ID bits.
    if (keeps_old && (now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        ::fchown(file.get(), old.st_uid, old.st_gid) != 0 && !holds_no_owners(errno))
        fail("can't keep the owner and mode of", errno);
    const mode_t mode = keeps_old ? old.st_mode & 07777 : new_mode;
    if (::fstat(file.get(), &now) != 0)
        fail("can't write", errno);
    if ((now.st_mode & 07777) != mode && ::fchmod(file.get(), mode) != 0 && !holds_no_owners(errno))
        fail(keeps_old ? "can't keep the owner and mode of" : "can't write", errno);
}

void staged_file::rename_over_target() const
{
    struct stat now {};
    if (had_node) {
        if (::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                fail_changed("was removed");
            fail("can't replace", errno);
        }
        if (!same_node(now, old))
            fail_changed("was replaced by another entry");
        // Nothing of ours runs between the look and the rename: the one window left is the
        // kernel's.
        if (::renameat(dir.get(), hidden.c_str(), dir.get(), name.c_str()) != 0)
            fail("can't replace", errno);
        return;
    }
    if (::renameat2(dir.get(), hidden.c_str(), dir.get(), name.c_str(), RENAME_NOREPLACE) == 0)
        return;
    if (errno == EEXIST)
        fail_changed("was made by someone else");
    // A file system without renameat2's flags (FAT through FUSE, NFS): a look, then the plain
    // rename, with the kernel's window between them.
    if (errno != EINVAL)
        fail("can't write", errno);
    if (::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0)
        fail_changed("was made by someone else");
    if (errno != ENOENT)
        fail("can't write", errno);
    if (::renameat(dir.get(), hidden.c_str(), dir.get(), name.c_str()) != 0)
        fail("can't write", errno);
}

void staged_file::commit()
{
    give_owner_and_mode();
    if (::fsync(file.get()) != 0)
        fail("can't write", errno);
    // The last moment a signal can still leave the target as it was.
    interrupt::check();
    // In a directory that others can write, the hidden name may meanwhile lead elsewhere.
    struct stat ours {
    }, there{};
    if (::fstat(file.get(), &ours) != 0 ||
        ::fstatat(dir.get(), hidden.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_node(ours, there))
        throw std::runtime_error("can't replace " + given.string() + ": its staged file " +
                                 staged.string() + " was moved or replaced meanwhile");
    rename_over_target();
    committed = true;
    // The new name is on the disk only once the directory is.
    sync_directory_or_warn(dir.get(), shown.parent_path());
}

void staged_file::fail(const char* what, int error) const
{
    const boost::system::error_code code(error, boost::system::system_category());
    // Where a link led is named too: the message explains a missing directory there.
    if (shown != given)
        throw bfs::filesystem_error(what, given, shown, code);
    throw bfs::filesystem_error(what, given, code);
}

void staged_file::fail_changed(const char* how) const
{
    throw std::runtime_error("can't write " + given.string() + ": " + shown.string() + " " + how +
                             " while the output was made; it is left as it is");
}

}  // namespace fs
