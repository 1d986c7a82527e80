#include "archive/pool_listing.hpp"

#include <vector>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/fs/first_missing.hpp"
#include "common/fs/relative_to.hpp"

namespace bfs = boost::filesystem;

namespace {

// Every entry below basedir/dir, relative to basedir; links are not followed.
std::vector<bfs::path> entries_below(const bfs::path& basedir, const bfs::path& dir)
{
    std::vector<bfs::path> found;
    const bfs::path full = basedir / dir;
    if (!bfs::is_directory(bfs::symlink_status(full)))
        return found;
    for (bfs::recursive_directory_iterator it(full), end; it != end; ++it)
        found.push_back(fs::relative_to(it->path(), basedir));
    return found;
}

}  // namespace

pool_listing::pool_listing(const bfs::path& base, const std::set<bfs::path>& dirs) : basedir(base)
{
    for (const bfs::path& dir : dirs) {
        const bfs::path missing = fs::first_missing(basedir / dir);
        // Never the base directory or one above it: only what lies in the pool goes.
        if (!missing.empty()) {
            const bfs::path inside = fs::relative_to(missing, basedir);
            if (!inside.empty() && *inside.begin() == "pool")
                made.insert(inside);
            continue;
        }
        listed.insert(dir);
        for (const bfs::path& entry : entries_below(basedir, dir))
            entries.insert(entry);
    }
}

void pool_listing::remove_added_entries() const
{
    // A new directory holds only new entries: it goes whole, with the entries listed after it.
    std::vector<bfs::path> added;
    for (const bfs::path& dir : listed)
        for (const bfs::path& entry : entries_below(basedir, dir))
            if (!entries.count(entry))
                added.push_back(entry);
    for (const bfs::path& entry : added)
        bfs::remove_all(basedir / entry);
    for (const bfs::path& dir : made)
        bfs::remove_all(basedir / dir);
}
