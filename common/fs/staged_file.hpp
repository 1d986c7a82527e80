#pragma once

// An output that replaces the file the user has only once it is complete: written under a
// hidden temporary name in the directory that holds it, renamed over it by commit(), and
// removed on every other way out, so a failed or interrupted run leaves the target as it was.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include <boost/filesystem/path.hpp>

#include "common/fs/unique_fd.hpp"

namespace fs {

class resolved_path;

class staged_file {
public:
    // Creates .<name>-xxxx-xxxx-xxxx-xxxx (fs::hidden_name) in the directory that `target`
    // (fs::resolve_path, for writing) holds by descriptor, empty, the caller's and 0600 until
    // commit(): no one else can read it, move it or reopen it meanwhile. It is made, synced,
    // renamed and removed in that very directory, whatever is renamed on the way to it
    // meanwhile. A target written in place, or a directory, is std::invalid_argument; a
    // directory that cannot take the file (read-only, full) fails naming the target and the
    // system's reason.
    explicit staged_file(const resolved_path& target, mode_t mode = 0666);

    // A file of the program's own at `path` (its directories resolved by fs::resolve_path):
    // whatever entry is at its name, a link included, is replaced, never followed.
    static staged_file replacing_entry(const boost::filesystem::path& path, mode_t mode = 0666);

    ~staged_file();
    staged_file(const staged_file&) = delete;
    staged_file& operator=(const staged_file&) = delete;

    // The staged file, open for reading and writing: write through it, or hand it to a child
    // by fs::descriptor_name, never by path(), which another user may have swapped for a link
    // in a directory they can write.
    int fd() const noexcept { return file.get(); }
    // Its path, for messages.
    const boost::filesystem::path& path() const noexcept { return staged; }

    // Replaces the target by the staged file, durably. First the staged file gets its owner
    // and mode: those of the regular file it replaces (as resolved), or else `mode` less the
    // umask; each is set only where it differs, and a file system that holds no owners or
    // modes (EPERM, ENOSYS, EOPNOTSUPP: FAT) keeps what it gives. Then it is synced before the
    // rename and its directory after it, so a power loss leaves the old file or the whole new
    // one. The name must still hold what was resolved there, or nothing where nothing was:
    // otherwise the run fails naming it, and what another user put there never gets the
    // result. A signal received before the rename throws interrupt::interrupted instead.
    void commit();

private:
    // `old` is what stands at `name` in `dir`, not followed; none where nothing was.
    staged_file(boost::filesystem::path given, boost::filesystem::path shown, unique_fd dir,
                std::string name, const struct stat* old, mode_t mode);
    void give_owner_and_mode() const;
    void rename_over_target() const;
    [[noreturn]] void fail(const char* what, int error) const;
    [[noreturn]] void fail_changed(const char* how) const;

    boost::filesystem::path given;  // the target as the caller named it
    boost::filesystem::path shown;  // where it lands, links followed
    boost::filesystem::path staged;
    unique_fd dir;       // holds both
    std::string name;    // of the target, in `dir`
    std::string hidden;  // of the staged file, in `dir`
    unique_fd file;
    bool had_node = false;  // something stood at `name`: `old` is its stat
    struct stat old {};
    mode_t new_mode;  // where `old` is no regular file
    bool committed = false;
};

}  // namespace fs
