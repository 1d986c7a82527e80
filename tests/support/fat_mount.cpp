/*
 * RAII mounts for tests: each constructor sets up a mount and each destructor detaches it with
 * umount2 and no flags, ignoring the result so that destruction never throws.
 */
#include "tests/support/fat_mount.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "tests/support/support.hpp"

namespace support {

fat_mount::fat_mount(const boost::filesystem::path& image, boost::filesystem::path where)
    : at(std::move(where))
{
    boost::filesystem::create_directories(at);
    // mkfs.vfat -C creates the image file itself, with 65536 one-KiB blocks, so 64 MiB.
    sh("mkfs.vfat -C '" + image.string() + "' 65536 >/dev/null");
    // fusefat stays behind as the file system's daemon.
    sh("fusefat -o rw+ '" + image.string() + "' '" + at.string() + "' </dev/null >/dev/null 2>&1");
}

fat_mount::~fat_mount()
{
    ::umount2(at.c_str(), 0);
}

bind_mount::bind_mount(const boost::filesystem::path& file, boost::filesystem::path target)
    : at(std::move(target))
{
    // A bind mount of a file needs an existing file as its target, so an empty one is made.
    if (!boost::filesystem::exists(at))
        write_file(at, "");
    if (::mount(file.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error("bind mount on " + at.string() + ": " + std::strerror(errno));
}

bind_mount::~bind_mount()
{
    ::umount2(at.c_str(), 0);
}

}  // namespace support
