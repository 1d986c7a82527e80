/*
 * Records db/ below the base directory as one device, inode, size and modification time per file
 * name, and compares two such records. Equality needs both records to have been taken without
 * error, so a failed read always counts as a change.
 */
#include "archive/database_stamp.hpp"

#include <sys/stat.h>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

namespace bfs = boost::filesystem;

database_stamp::database_stamp(const bfs::path& basedir)
{
    const bfs::path db = basedir / "db";
    boost::system::error_code ec;
    if (!bfs::exists(bfs::symlink_status(db, ec))) {
        // A missing db/ gives a valid record with no files, and two of those are equal; an error
        // while checking for db/ gives a record that equals nothing.
        taken = !ec;
        return;
    }
    for (bfs::directory_iterator it(db, ec), end; it != end && !ec; it.increment(ec)) {
        struct stat st {};
        // A file that vanishes or can't be stat'ed between the listing and lstat returns here with
        // `taken` still false.
        if (::lstat(it->path().c_str(), &st) != 0)
            return;
        files[it->path().filename().string()] = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    }
    taken = !ec;
}

bool database_stamp::file_state::operator==(const file_state& other) const noexcept
{
    return dev == other.dev && ino == other.ino && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

bool database_stamp::operator==(const database_stamp& other) const noexcept
{
    return taken && other.taken && files == other.files;
}
