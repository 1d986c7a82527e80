#include "common/fs/staged_file.hpp"

#include <fcntl.h>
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
#include "common/fs/output_landing.hpp"
#include "common/fs/tree_access.hpp"
#include "common/fs/unique_fd.hpp"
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

}  // namespace

staged_file::staged_file(const output_landing& landing, mode_t mode)
    : staged_file(landing.given, landing.lands, mode)
{
}

staged_file::staged_file(const bfs::path& path, mode_t mode) : staged_file(path, path, mode) {}

staged_file::staged_file(bfs::path named, bfs::path replaced_path, mode_t mode)
    : target(std::move(named)), replaced(std::move(replaced_path)),
      name(replaced.filename().string()), new_mode(mode & ~current_umask() & 07777)
{
    const bfs::path parent =
        replaced.parent_path().empty() ? bfs::path(".") : replaced.parent_path();
    // Not through a link: the landing's directory was found with none at its end.
    dir.reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0)
        fail("can't write", errno);
    keeps_old =
        ::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
    for (;;) {
        hidden = hidden_name(name);
        file.reset(::openat(dir.get(), hidden.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.get() < 0) {
            if (errno == EEXIST)
                continue;
            fail("can't write", errno);
        }
        staged = replaced.parent_path() / hidden;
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
        ours.st_dev != there.st_dev || ours.st_ino != there.st_ino)
        throw std::runtime_error("can't replace " + target.string() + ": its staged file " +
                                 staged.string() + " was moved or replaced meanwhile");
    if (::renameat(dir.get(), hidden.c_str(), dir.get(), name.c_str()) != 0)
        fail("can't replace", errno);
    committed = true;
    // The new name is on the disk only once the directory is.
    sync_directory_or_warn(dir.get(), replaced.parent_path());
}

void staged_file::fail(const char* what, int error) const
{
    const boost::system::error_code code(error, boost::system::system_category());
    // Where a link led is named too: the message explains a missing directory there.
    if (replaced != target)
        throw bfs::filesystem_error(what, target, replaced, code);
    throw bfs::filesystem_error(what, target, code);
}

}  // namespace fs
