/*
 * Builds a descriptor's /proc name from this process's ID.
 */
#include "common/fs/descriptor_name.hpp"

#include <unistd.h>

namespace fs {

std::string descriptor_name(int fd)
{
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
}

}  // namespace fs
