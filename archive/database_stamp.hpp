#pragma once

#include <sys/types.h>

#include <ctime>
#include <map>
#include <string>

#include <boost/filesystem/path.hpp>

// reprepro's database (the files of db/ below the base directory) as it stood at one moment,
// to tell afterwards whether a run of reprepro wrote it: one that failed on its lock, or on its
// arguments before it opened the database, changed nothing there. Every file counts, since a
// run may register a package file in one before it lists the package in another.
class database_stamp {
public:
    explicit database_stamp(const boost::filesystem::path& basedir);

    // Also when the database is missing both times. A stamp that could not be taken equals
    // nothing: the database may have changed.
    bool operator==(const database_stamp& other) const noexcept;
    bool operator!=(const database_stamp& other) const noexcept { return !(*this == other); }

private:
    struct file_state {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec modified{};
        bool operator==(const file_state& other) const noexcept;
    };
    bool taken = false;
    std::map<std::string, file_state> files;  // by name; empty when there is no database
};
