#include "composer/output_kind.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

output_kind classify_output(const fs::resolved_path& out)
{
    if (!out.exists())
        return output_kind::image;
    const mode_t type = out.status().st_mode;
    if (S_ISREG(type))
        return output_kind::image;
    if (S_ISBLK(type)) {
        if (geteuid() != 0)
            throw std::runtime_error("must run as root when output is block device");
        return output_kind::block_device;
    }
    if (S_ISDIR(type))
        return output_kind::directory;
    // parted and mtools seek: a FIFO or a terminal could hold no image.
    throw std::invalid_argument("invalid <out>");
}
