#include "common/fs/staged_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <utility>

#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>

#include "common/fs/hidden_name.hpp"
#include "common/fs/link_target.hpp"
#include "common/fs/made_file.hpp"
#include "common/fs/unique_fd.hpp"
#include "common/fs/write_file.hpp"
#include "common/interrupt.hpp"

namespace bfs = boost::filesystem;

namespace fs {

staged_file::staged_file(bfs::path target_path, mode_t mode, at_link link)
    : target(std::move(target_path)),
      replaced(link == at_link::follow ? link_target(target) : target)
{
    struct stat old;
    const bool keeps_old = ::lstat(replaced.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    for (;;) {
        staged = replaced.parent_path() / hidden_name(replaced.filename().string());
        // Readable by nobody else until it has the old file's owner and mode.
        const unique_fd fd(::open(staged.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  keeps_old ? 0600 : mode));
        if (fd.get() < 0) {
            if (errno == EEXIST)
                continue;
            fail("can't write", errno);
        }
        made_file made(staged);
        // The owner first: a change of owner drops the set-user-ID and set-group-ID bits.
        if (keeps_old && (::fchown(fd.get(), old.st_uid, old.st_gid) != 0 ||
                          ::fchmod(fd.get(), old.st_mode & 07777) != 0))
            fail("can't keep the owner and mode of", errno);
        made.keep();
        return;
    }
}

staged_file::~staged_file()
{
    if (committed)
        return;
    if (::unlink(staged.c_str()) != 0 && errno != ENOENT)
        std::cerr << "warning: could not remove " << staged << ": " << std::strerror(errno)
                  << std::endl;
}

void staged_file::commit()
{
    sync_file(staged, target);
    // The last moment a signal can still leave the target as it was.
    interrupt::check();
    if (::rename(staged.c_str(), replaced.c_str()) != 0)
        fail("can't replace", errno);
    committed = true;
    // The new name is on the disk only once the directory is.
    sync_directory_or_warn(replaced.parent_path().empty() ? bfs::path(".")
                                                          : replaced.parent_path());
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
