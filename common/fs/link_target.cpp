#include "common/fs/link_target.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <boost/filesystem/operations.hpp>

#include "common/fs/tree_access.hpp"

namespace bfs = boost::filesystem;

namespace fs {

namespace {

// Linux's own limit on the links one lookup follows.
constexpr int max_links = 40;

}  // namespace

bfs::path link_target(const bfs::path& path)
{
    bfs::path at = path;
    for (int links = 0;; ++links) {
        struct stat st;
        if (::lstat(at.c_str(), &st) != 0) {
            // Nothing there yet: a new file, or a directory missing on the way, which the
            // write itself reports.
            if (errno == ENOENT)
                return at;
            throw_errno("can't write", path);
        }
        if (!S_ISLNK(st.st_mode))
            return at;
        if (links == max_links)
            throw_errno("can't write", path, ELOOP);
        const bfs::path next = bfs::read_symlink(at);
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
}

}  // namespace fs
