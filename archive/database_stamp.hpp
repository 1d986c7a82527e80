#pragma once

#include <sys/types.h>

#include <ctime>

#include <boost/filesystem/path.hpp>

// reprepro's package database (db/packages.db below the base directory) as it stood at one
// moment, to tell afterwards whether a run of reprepro wrote it: one that failed on its lock,
// or on its arguments before it opened the database, changed nothing there.
class database_stamp {
public:
    explicit database_stamp(const boost::filesystem::path& basedir);

    // Also when the database is missing both times. A stamp that could not be taken equals
    // nothing: the database may have changed.
    bool operator==(const database_stamp& other) const noexcept;
    bool operator!=(const database_stamp& other) const noexcept { return !(*this == other); }

private:
    int error = 0;  // of stat(2): 0, ENOENT when there is no database, or another reason
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec modified{};
};
