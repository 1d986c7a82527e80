#include "common/multistrap_scratch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "common/fs/unique_fd.hpp"

namespace bfs = boost::filesystem;

const char* const multistrap_scratch::tmpdir_value = "tmp";

struct multistrap_scratch::state {
    fs::unique_fd root;
    bool created = false;
    dev_t dev = 0;
    ino_t ino = 0;

    ~state()
    {
        if (root.get() < 0)
            return;
        struct stat st {};
        // Only the very directory made here, still with the mode given here (a package that
        // ships tmp gives it its own), and only while empty (rmdir refuses otherwise).
        if (created && ::fstatat(root.get(), tmpdir_value, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == dev && st.st_ino == ino && (st.st_mode & 07777) == 0700)
            ::unlinkat(root.get(), tmpdir_value, AT_REMOVEDIR);
    }
};

multistrap_scratch::multistrap_scratch(const bfs::path& target) : made(std::make_unique<state>())
{
    const bfs::path path = target / tmpdir_value;
    made->root.reset(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (made->root.get() < 0)
        throw std::system_error(errno, std::generic_category(), "can't open " + target.string());
    made->created = ::mkdirat(made->root.get(), tmpdir_value, 0700) == 0;
    if (!made->created && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "can't create " + path.string());
    struct stat st {};
    if (::fstatat(made->root.get(), tmpdir_value, &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::system_error(errno, std::generic_category(), "can't examine " + path.string());
    if (S_ISLNK(st.st_mode))
        throw std::runtime_error("refusing to follow the symbolic link " + path.string());
    if (!S_ISDIR(st.st_mode))
        throw std::runtime_error("not a directory: " + path.string());
    made->dev = st.st_dev;
    made->ino = st.st_ino;
    if (made->created && ::fchmodat(made->root.get(), tmpdir_value, 0700, 0) != 0)
        throw std::system_error(errno, std::generic_category(), "can't set the mode of " + path.string());
}

multistrap_scratch::~multistrap_scratch() = default;
