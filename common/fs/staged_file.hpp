#pragma once

// An output that replaces the file the user has only once it is complete: written under a
// hidden temporary name in the same directory, renamed over the target by commit(), and
// removed on every other way out, so a failed or interrupted run leaves the target as it was.

#include <sys/types.h>

#include <boost/filesystem/path.hpp>

namespace fs {

class staged_file {
public:
    // What becomes of a symbolic link at the target.
    enum class at_link {
        follow,   // the file the links lead to is replaced (or made); the links stay
        replace,  // the link itself is replaced by the file
    };

    // Creates <dir of the file replaced>/.<its name>-xxxx-xxxx-xxxx-xxxx (fs::hidden_name),
    // empty. When that file is a regular file, the staged one takes its owner and mode, so the
    // replacement keeps them; otherwise its mode is `mode` less the umask. A failure names the
    // target and the system's reason (a read-only or full file system, a missing directory).
    explicit staged_file(boost::filesystem::path target, mode_t mode = 0666,
                         at_link link = at_link::follow);
    ~staged_file();
    staged_file(const staged_file&) = delete;
    staged_file& operator=(const staged_file&) = delete;

    // Where to write.
    const boost::filesystem::path& path() const noexcept { return staged; }

    // Replaces the file by the staged one, durably: the staged file is synced before the
    // rename and its directory after it, so a power loss leaves the old file or the whole new
    // one. A signal received before the rename throws interrupt::interrupted instead.
    void commit();

private:
    [[noreturn]] void fail(const char* what, int error) const;

    boost::filesystem::path target;    // as the caller named it
    boost::filesystem::path replaced;  // where the links at it lead
    boost::filesystem::path staged;
    bool committed = false;
};

}  // namespace fs
