#include "common/fs/staged_file.hpp"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "common/fs/write_file.hpp"
#include "common/interrupt.hpp"
#include "common/tempdir.hpp"

namespace bfs = boost::filesystem;

namespace fs {

namespace {

[[noreturn]] void fail(const char* what, const bfs::path& path, int error)
{
    throw bfs::filesystem_error(what, path,
                                boost::system::error_code(error, boost::system::system_category()));
}

}  // namespace

staged_file::staged_file(bfs::path target_path, mode_t mode) : target(std::move(target_path))
{
    const std::string pattern = "." + target.filename().string() + "-%%%%-%%%%-%%%%-%%%%";
    for (;;) {
        staged = target.parent_path() / random_name(pattern);
        const int fd =
            ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        if (errno != EEXIST)
            fail("can't write", target, errno);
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
    if (::rename(staged.c_str(), target.c_str()) != 0)
        fail("can't replace", target, errno);
    committed = true;
    // The new name is on the disk only once the directory is.
    sync_directory_or_warn(target.parent_path().empty() ? bfs::path(".") : target.parent_path());
}

}  // namespace fs
