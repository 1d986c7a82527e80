#pragma once

#include <set>

#include <boost/filesystem/path.hpp>

// Some directories of a reprepro repository's pool as a sub-command found them, so that what a
// failed run of reprepro put there can be taken out again (what it deleted there is put back
// from a pool_aside first). Only the directories that the run's packages go to are listed, not
// the whole pool.
class pool_listing {
public:
    // `dirs` lie below basedir/pool and are relative to basedir. No reprepro may run meanwhile.
    pool_listing(const boost::filesystem::path& basedir,
                 const std::set<boost::filesystem::path>& dirs);

    // Removes from those directories what they did not hold then, and each directory on the
    // way to one that did not exist yet. Failures are boost::filesystem::filesystem_error.
    void remove_added_entries() const;

private:
    boost::filesystem::path basedir;
    std::set<boost::filesystem::path> listed;   // the directories that existed
    std::set<boost::filesystem::path> entries;  // every entry below those, relative to basedir
    std::set<boost::filesystem::path> made;     // the topmost missing directory of each other
};
