/*
 * Walks up from `dir` while each path is missing, keeping the last, and so topmost, missing one.
 */
#include "common/fs/first_missing.hpp"

#include <boost/filesystem/operations.hpp>

namespace bfs = boost::filesystem;

namespace fs {

bfs::path first_missing(const bfs::path& dir)
{
    bfs::path missing;
    for (bfs::path p = dir; !p.empty() && !bfs::exists(bfs::status(p)); p = p.parent_path())
        missing = p;
    return missing;
}

}  // namespace fs
