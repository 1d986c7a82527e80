#pragma once

// An output that replaces the file the user has only once it is complete: written under a
// hidden temporary name in the same directory, renamed over the target by commit(), and
// removed on every other way out, so a failed or interrupted run leaves the target as it was.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include <boost/filesystem/path.hpp>

#include "common/fs/unique_fd.hpp"

namespace fs {

struct output_landing;

class staged_file {
public:
    // Creates <dir of the file replaced>/.<its name>-xxxx-xxxx-xxxx-xxxx (fs::hidden_name),
    // empty, the caller's and 0600 until commit(): no one else can read it, move it or reopen
    // it meanwhile. The directory is opened once, here: the file is made, renamed and removed
    // in that very directory, whatever is renamed at its path meanwhile. A failure names the
    // target and the system's reason (a read-only or full file system, a missing directory).
    //
    // An output replaces the file it lands on (fs::where_output_lands: links followed, they
    // stay).
    explicit staged_file(const output_landing& landing, mode_t mode = 0666);
    // A file of the program's own replaces `path` itself; a link there is replaced.
    explicit staged_file(const boost::filesystem::path& path, mode_t mode = 0666);
    ~staged_file();
    staged_file(const staged_file&) = delete;
    staged_file& operator=(const staged_file&) = delete;

    // The staged file, open for reading and writing: write through it, or hand it to a child
    // by fs::descriptor_name, never by path(), which another user may have swapped for a link
    // in a directory they can write.
    int fd() const noexcept { return file.get(); }
    // Its path, for messages.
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
    unique_fd dir;       // the directory of both
    std::string name;    // of the file replaced, in `dir`
    std::string hidden;  // of the staged file, in `dir`
    unique_fd file;
    bool keeps_old = false;
    struct stat old {};  // the file replaced, when keeps_old
    mode_t new_mode;     // otherwise
    bool committed = false;
};

}  // namespace fs
