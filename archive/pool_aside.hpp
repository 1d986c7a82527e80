#pragma once

#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "common/tempdir.hpp"

// Pool files of a reprepro repository that a sub-command's packages may replace, linked into a
// hidden directory before reprepro runs: reprepro deletes a file once no package refers to it
// any more, and a rollback puts it back from here. The directory goes with this object.
class pool_aside {
public:
    // `files` lie below basedir and are relative to it; one that is not a regular file is
    // passed over. The hidden directory is made in `parent`, which should be on the pool's
    // file system: a file that cannot be linked there is copied.
    pool_aside(const boost::filesystem::path& basedir, const std::set<std::string>& files,
               const boost::filesystem::path& parent);

    // Puts back, with the directories on its way, each file set aside that is missing from
    // its place. Failures are boost::filesystem::filesystem_error.
    void put_back() const;

    // What a sub-command killed outright left in `parent`: each such directory goes once the
    // files it holds are no longer needed, that is, once each one that reprepro's database
    // (below basedir) still refers to is back in the pool. The caller holds the context's lock,
    // so no run that made one is still at work. Failures are boost::filesystem::filesystem_error
    // and exec2::error.
    static void remove_leftovers(const boost::filesystem::path& parent,
                                 const boost::filesystem::path& basedir);

private:
    boost::filesystem::path basedir;
    tempdir dir;
    boost::filesystem::path held;               // dir's path
    std::vector<boost::filesystem::path> kept;  // relative to basedir and to dir
};
