#include "composer/output_kind.hpp"

#include <unistd.h>

#include <stdexcept>

#include <boost/filesystem/operations.hpp>

namespace bfs = boost::filesystem;

output_kind classify_output(const bfs::path& out)
{
    const bfs::file_status status = bfs::status(out);
    const bool exists = bfs::status_known(status) && status.type() != bfs::file_not_found;
    if (exists && bfs::is_regular_file(status))
        return output_kind::image;
    if (!exists && bfs::exists(out.parent_path()))
        return output_kind::image;
    if (exists && status.type() == bfs::block_file) {
        if (geteuid() != 0)
            throw std::runtime_error("must run as root when output is block device");
        return output_kind::block_device;
    }
    if (exists && bfs::is_directory(status))
        return output_kind::directory;
    throw std::invalid_argument("invalid <out>");
}
