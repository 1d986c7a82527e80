#include "common/fs/proc_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs/unique_fd.hpp"

namespace fs {

std::string read_proc_file(const boost::filesystem::path& file)
{
    std::string text;
    const unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    return text;
}

}  // namespace fs
