#pragma once

// An output that replaces the file the user has only once it is complete: written under a
// hidden temporary name in the same directory, renamed over the target by commit(), and
// removed on every other way out, so a failed or interrupted run leaves the target as it was.

#include <sys/types.h>

#include <boost/filesystem/path.hpp>

namespace fs {

class staged_file {
public:
    // Creates <dir of target>/.<name of target>-xxxx-xxxx-xxxx-xxxx, empty, mode `mode` less
    // the umask. A failure names the target and the system's reason (a read-only or full file
    // system, a missing directory).
    explicit staged_file(boost::filesystem::path target, mode_t mode = 0666);
    ~staged_file();
    staged_file(const staged_file&) = delete;
    staged_file& operator=(const staged_file&) = delete;

    // Where to write.
    const boost::filesystem::path& path() const noexcept { return staged; }

    // Replaces the target by the staged file, durably: the file is synced before the rename
    // and its directory after it, so a power loss leaves the old target or the whole new one.
    // A signal received before the rename throws interrupt::interrupted instead.
    void commit();

private:
    boost::filesystem::path target;
    boost::filesystem::path staged;
    bool committed = false;
};

}  // namespace fs
