#include "archive/pool_aside.hpp"

#include <unistd.h>

#include <cerrno>

#include <boost/filesystem/operations.hpp>

#include "common/fs/copy_file.hpp"
#include "common/fs/tree_access.hpp"

namespace bfs = boost::filesystem;

namespace {

// A hard link where both lie on one file system, else a copy.
void link_or_copy(const bfs::path& from, const bfs::path& to)
{
    if (::link(from.c_str(), to.c_str()) == 0)
        return;
    if (errno != EXDEV)
        fs::throw_errno("can't link " + from.string() + " to", to, errno);
    copy_new_file(from, to);
}

}  // namespace

pool_aside::pool_aside(const bfs::path& base, const std::set<std::string>& files,
                       const bfs::path& parent)
    : basedir(base), dir(".pool-aside", parent), held(dir.path())
{
    for (const std::string& file : files) {
        const bfs::path from = basedir / file;
        if (!bfs::is_regular_file(bfs::symlink_status(from)))
            continue;
        const bfs::path to = held / file;
        bfs::create_directories(to.parent_path());
        link_or_copy(from, to);
        kept.emplace_back(file);
    }
}

void pool_aside::put_back() const
{
    for (const bfs::path& file : kept) {
        const bfs::path to = basedir / file;
        if (bfs::exists(bfs::symlink_status(to)))
            continue;
        bfs::create_directories(to.parent_path());
        link_or_copy(held / file, to);
    }
}
