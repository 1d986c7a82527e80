/*
 * Mounts a 1 MiB tmpfs on a directory for the object's lifetime, creating the directory first, and
 * detaches the mount on destruction.
 */
#include "tests/support/tmpfs_mount.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/filesystem/operations.hpp>

namespace support {

tmpfs_mount::tmpfs_mount(boost::filesystem::path where) : at(std::move(where))
{
    boost::filesystem::create_directories(at);
    if (::mount("zarn-test", at.c_str(), "tmpfs", 0, "size=1m") != 0)
        throw std::runtime_error("mount tmpfs on " + at.string() + ": " + std::strerror(errno));
}

// MNT_DETACH unmounts even while files on the mount are still open; the result is not checked.
tmpfs_mount::~tmpfs_mount()
{
    ::umount2(at.c_str(), MNT_DETACH);
}

}  // namespace support
