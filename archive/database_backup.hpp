#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include <boost/filesystem/path.hpp>

#include "archive/database_stamp.hpp"
#include "common/tempdir.hpp"

// The packages of a reprepro repository as a sub-command found them, to be put back after a
// failure: a run of reprepro that stops between two packages or two batches leaves those it
// added. reprepro's database (the files of db/) is copied aside into a temporary directory.
class database_backup {
public:
    // Copies the regular files of db/ (no database, no copy). No reprepro may run meanwhile.
    explicit database_backup(const boost::filesystem::path& basedir);

    // Whether db/ differs from what was copied (a run of reprepro wrote it).
    bool changed() const { return stamp != database_stamp(basedir); }
    // Puts every copied file back in place of its own, each whole, and removes the files db/
    // did not hold then. Failures are boost::filesystem::filesystem_error.
    void restore();
    // Gives the copy up, to be kept after a restore that failed, and returns where it is.
    boost::filesystem::path keep() noexcept { return copy.release(); }

private:
    boost::filesystem::path basedir;
    database_stamp stamp;
    tempdir copy;                         // empty when there was no database
    std::map<std::string, mode_t> files;  // copied, by name, with their permissions
};
