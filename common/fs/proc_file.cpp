#include "common/fs/proc_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "common/fs/tree_access.hpp"
#include "common/fs/unique_fd.hpp"

namespace fs {

std::string read_proc_file(const boost::filesystem::path& file)
{
    std::string text;
    const unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return text;
    // A process that ended meanwhile leaves what was read before.
    read_all(fd.get(), text);
    return text;
}

}  // namespace fs
