/*
 * Copies a file or a directory tree by recursion: a directory is made at `to` unless one is there,
 * each entry goes one level shallower, and files go to copy_new_file, which never overwrites.
 */
#include "common/fs/copy_tree.hpp"

#include <boost/filesystem/operations.hpp>

#include "common/fs/copy_file.hpp"

namespace bfs = boost::filesystem;

void copy_tree(const bfs::path& from, const bfs::path& to, int depth)
{
    if (bfs::is_directory(bfs::status(from))) {
        if (!bfs::is_directory(bfs::status(to)))
            bfs::copy_directory(from, to);
        // Depth 0 makes only the directory; depth 1 adds its entries, with subdirectories among
        // them made empty.
        if (depth == 0)
            return;
        for (const bfs::directory_entry& entry : bfs::directory_iterator(from))
            copy_tree(entry.path(), to / entry.path().filename(), depth - 1);
        return;
    }
    const bfs::path destination = bfs::is_directory(bfs::status(to)) ? to / from.filename() : to;
    // Not Boost's copy_file: in 1.74 it fails across file systems (TMPDIR on a tmpfs).
    copy_new_file(from, destination);
}
