#include "common/multistrap_scratch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs/tree_access.hpp"

namespace bfs = boost::filesystem;

const char* const multistrap_scratch::tmpdir_value = "tmp";

struct multistrap_scratch::state {
    fs::unique_fd root;
    bool created = false;
    fs::file_identity id;

    ~state()
    {
        if (root.get() < 0)
            return;
        struct stat st {};
        // Only the very directory made here, still with the mode given here (a package that
        // ships tmp gives it its own), and only while empty (rmdir refuses otherwise).
        if (created && fs::still_same(root.get(), tmpdir_value, id) &&
            ::fstatat(root.get(), tmpdir_value, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            (st.st_mode & 07777) == 0700)
            ::unlinkat(root.get(), tmpdir_value, AT_REMOVEDIR);
    }
};

multistrap_scratch::multistrap_scratch(const bfs::path& target) : made(std::make_unique<state>())
{
    const bfs::path path = target / tmpdir_value;
    made->root = fs::open_directory(target);
    made->created = ::mkdirat(made->root.get(), tmpdir_value, 0700) == 0;
    if (!made->created && errno != EEXIST)
        fs::throw_errno("can't create", path);
    const fs::unique_fd dir = fs::open_directory_in(made->root.get(), tmpdir_value, path);
    made->id = fs::identity_of(dir.get(), path);
    if (made->created && ::fchmod(dir.get(), 0700) != 0)
        fs::throw_errno("can't set the mode of", path);
}

multistrap_scratch::~multistrap_scratch() = default;
