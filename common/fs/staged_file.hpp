#pragma once

// An output that replaces the file the user has only once it is complete: written under a
// hidden temporary name in the same directory, renamed over the target by commit(), and
// removed on every other way out, so a failed or interrupted run leaves the target as it was.

#include <sys/stat.h>
#include <sys/types.h>

#include <boost/filesystem/path.hpp>

namespace fs {

struct output_landing;

class staged_file {
public:
    // Creates <dir of the file replaced>/.<its name>-xxxx-xxxx-xxxx-xxxx (fs::hidden_name),
    // empty, the caller's and 0600 until commit(): no one else can read it, move it or reopen
    // it meanwhile. A failure names the target and the system's reason (a read-only or full
    // file system, a missing directory).
    //
    // An output replaces the file it lands on (fs::where_output_lands: links followed, they
    // stay).
    explicit staged_file(const output_landing& landing, mode_t mode = 0666);
    // A file of the program's own replaces `path` itself; a link there is replaced.
    explicit staged_file(const boost::filesystem::path& path, mode_t mode = 0666);
    ~staged_file();
    staged_file(const staged_file&) = delete;
    staged_file& operator=(const staged_file&) = delete;

    // Where to write.
    const boost::filesystem::path& path() const noexcept { return staged; }

    // Replaces the file by the staged one, durably. First the staged file gets its owner and
    // mode: those of the regular file it replaces, or else `mode` less the umask; each is set
    // only where it differs, and a file system that holds no owners or modes (EPERM, ENOSYS,
    // EOPNOTSUPP: FAT) keeps what it gives. Then it is synced before the rename and its
    // directory after it, so a power loss leaves the old file or the whole new one. A signal
    // received before the rename throws interrupt::interrupted instead.
    void commit();

private:
    staged_file(boost::filesystem::path named, boost::filesystem::path replaced, mode_t mode);
    void give_owner_and_mode() const;
    [[noreturn]] void fail(const char* what, int error) const;

    boost::filesystem::path target;    // as the caller named it
    boost::filesystem::path replaced;  // where it lands
    boost::filesystem::path staged;
    bool keeps_old = false;
    struct stat old {};  // the file replaced, when keeps_old
    mode_t new_mode;     // otherwise
    bool committed = false;
};

}  // namespace fs
