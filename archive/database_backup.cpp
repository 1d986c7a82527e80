/*
 * Copies the regular files found directly in a repository's db/ into a fresh directory, recording
 * each one's permission bits, and restore() writes them back. After that it deletes regular files
 * in db/ that were not copied.
 */
#include "archive/database_backup.hpp"

#include <fcntl.h>

#include <vector>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/fs/copy_file.hpp"
#include "common/fs/tree_access.hpp"
#include "common/fs/write_file.hpp"

namespace bfs = boost::filesystem;

database_backup::database_backup(const bfs::path& base) : basedir(base), stamp(base)
{
    const bfs::path db = basedir / "db";
    // symlink_status: a db that is a link is not followed.
    if (bfs::is_directory(bfs::symlink_status(db))) {
        copy.create("pravel-database");
        for (const bfs::directory_entry& entry : bfs::directory_iterator(db)) {
            const bfs::file_status status = entry.symlink_status();
            if (!bfs::is_regular_file(status))
                continue;
            const std::string name = entry.path().filename().string();
            copy_new_file(entry.path(), copy.path() / name);
            // Only the 0777 bits, given back to replace_file when restoring.
            files[name] = static_cast<mode_t>(status.permissions() & 0777);
        }
    }
}

void database_backup::restore()
{
    const bfs::path db = basedir / "db";
    // File by file: reprepro keeps each of its databases in a file of its own.
    for (const auto& [name, mode] : files) {
        const bfs::path saved = copy.path() / name;
        const std::optional<std::string> content = fs::read_file_if_there(saved, O_NOFOLLOW);
        // A copy that is gone is reported as ENOENT.
        if (!content)
            fs::throw_errno("can't read", saved, ENOENT);
        fs::replace_file(db / name, *content, mode);
    }
    // Collected first, then removed, so db/ is not changed while it is being listed.
    std::vector<bfs::path> made;
    for (const bfs::directory_entry& entry : bfs::directory_iterator(db))
        if (bfs::is_regular_file(entry.symlink_status()) &&
            !files.count(entry.path().filename().string()))
            made.push_back(entry.path());
    for (const bfs::path& path : made)
        bfs::remove(path);
}
