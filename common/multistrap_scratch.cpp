#include "common/multistrap_scratch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace bfs = boost::filesystem;

const char* const multistrap_scratch::tmpdir_value = "tmp";

struct multistrap_scratch::state {
    int root = -1;
    bool created = false;
    dev_t dev = 0;
    ino_t ino = 0;

    ~state()
    {
        if (root < 0)
            return;
        struct stat st {};
        // Only the very directory made here, still with the mode given here (a package that
        // ships tmp gives it its own), and only while empty (rmdir refuses otherwise).
        if (created && ::fstatat(root, tmpdir_value, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == dev && st.st_ino == ino && (st.st_mode & 07777) == 0700)
            ::unlinkat(root, tmpdir_value, AT_REMOVEDIR);
        ::close(root);
    }
};

multistrap_scratch::multistrap_scratch(const bfs::path& target) : made(std::make_unique<state>())
{
    const bfs::path path = target / tmpdir_value;
    made->root = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (made->root < 0)
        throw std::system_error(errno, std::generic_category(), "can't open " + target.string());
    made->created = ::mkdirat(made->root, tmpdir_value, 0700) == 0;
    if (!made->created && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "can't create " + path.string());
    struct stat st {};
    if (::fstatat(made->root, tmpdir_value, &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::system_error(errno, std::generic_category(), "can't examine " + path.string());
    if (S_ISLNK(st.st_mode))
        throw std::runtime_error("refusing to follow the symbolic link " + path.string());
    if (!S_ISDIR(st.st_mode))
        throw std::runtime_error("not a directory: " + path.string());
    made->dev = st.st_dev;
    made->ino = st.st_ino;
    if (made->created && ::fchmodat(made->root, tmpdir_value, 0700, 0) != 0)
        throw std::system_error(errno, std::generic_category(), "can't set the mode of " + path.string());
}

multistrap_scratch::~multistrap_scratch() = default;
