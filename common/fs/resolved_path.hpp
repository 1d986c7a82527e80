#pragma once

// The one resolution of a path the user names (an output, an input, the build context): walked
// one component at a time by descriptors, each link read by hand and followed only where the
// kernel's protection of sticky world-writable directories would follow it, whatever
// fs.protected_symlinks and its kin say on this machine. What it hands back is what every later
// step uses: the directory that holds the last component, that component's name, and the node
// there with the stat the rules were applied to. Nothing later opens the name again, so what
// another user renames on the way meanwhile changes nothing for this run.

#include <sys/stat.h>

#include <string>

#include <boost/filesystem/path.hpp>

#include "common/fs/unique_fd.hpp"

namespace fs {

// What the path is named for: the verb of its messages, and the rule at its last component.
enum class path_use { read, write };

class resolved_path {
public:
    // As the caller named it, for messages.
    const boost::filesystem::path& given() const noexcept { return named; }
    // Absolute, with every link followed, for messages (a link in /proc that names no path
    // stays as it is).
    const boost::filesystem::path& shown() const noexcept { return where; }

    // The directory that holds the last component, open for reading (so it can be synced), and
    // that component's name in it. The name is empty where the path ends in ".." or is "/"
    // (the directory above holds the node under a name this walk does not know), and where
    // the node was reached through a link in /proc (then no directory is held either).
    int directory() const noexcept { return dir.get(); }
    const std::string& name() const noexcept { return last; }

    // Whether something is there; then its O_PATH descriptor (not followed) and its stat.
    bool exists() const noexcept { return node_fd.get() >= 0; }
    int node() const noexcept { return node_fd.get(); }
    const struct stat& status() const noexcept { return st; }

    // A FIFO, a device, a socket, a file that is a mount point of its own (a bind-mounted file),
    // or a file reached through a link in /proc (/dev/stdout, /proc/self/fd/3, which may have no
    // name left): nothing can be staged beside it and renamed over it, so it is written into
    // directly.
    bool written_in_place() const noexcept { return in_place; }
    // The name through which a child opens that very node: fs::descriptor_name of node().
    std::string node_name() const;

private:
    friend resolved_path resolve_path(const boost::filesystem::path& path, path_use use,
                                      const resolved_path* from);

    boost::filesystem::path named;
    boost::filesystem::path where;
    unique_fd dir;
    std::string last;
    unique_fd node_fd;
    struct stat st {};
    bool in_place = false;
};

// Resolves `path` as the kernel would, from the current directory when it is relative. Refused,
// as the kernel's protection of a sticky world-writable directory refuses: a link there whose
// owner is neither the caller (the effective user) nor the directory's owner ("refusing to
// follow the symbolic link <link>: it belongs to <user>, ..."), and, for a path written, an
// existing regular file or FIFO there owned by neither ("refusing to write into <file>: ...");
// <user> is the owner's name, or its number when it has none. A directory missing on the way,
// or no directory there, fails "can't read" or "can't write" with the system's reason, and so
// does a chain of more links than the system follows (ELOOP), naming `path`. A link in /proc is
// the node that the kernel opens through it. With `from`, a directory resolved before, a
// relative `path` is resolved from that directory instead (an entry of a package directory),
// and messages name it as from->given() / path.
resolved_path resolve_path(const boost::filesystem::path& path, path_use use,
                           const resolved_path* from = nullptr);

}  // namespace fs
