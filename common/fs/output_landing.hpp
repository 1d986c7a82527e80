#pragma once

// Where an output lands: the one resolution of an output's path that every output uses (the
// disk image, the ISO, the directory form's <out>, the block device). Links are followed only
// where the kernel's protection of sticky world-writable directories would follow them, and an
// existing file or FIFO is written only where that protection would let it be opened, whatever
// fs.protected_symlinks, fs.protected_regular and fs.protected_fifos say on this machine.

#include <sys/stat.h>

#include <string>

#include <boost/filesystem/path.hpp>

#include "common/fs/unique_fd.hpp"

namespace fs {

struct output_landing {
    boost::filesystem::path given;  // as the caller named it
    // Where the output lands: absolute, every link on the way followed (none is left in the
    // part that exists). What is missing at the end is kept as named: a new file, or a
    // directory missing on the way, which the write itself reports.
    boost::filesystem::path lands;
    // What is at `lands` (not followed), and an O_PATH descriptor on it; none when nothing is.
    bool exists = false;
    struct stat st {};
    unique_fd node;

    // A FIFO, a device, a socket, or a file that is a mount point of its own (a bind-mounted
    // file): nothing can be staged beside it and renamed over it, so it is written into
    // directly, from the first byte on.
    bool written_in_place() const noexcept { return in_place; }
    // The name through which a child opens that very node: fs::descriptor_name of `node`.
    std::string node_name() const;

    bool in_place = false;
};

// Resolves `path` as the kernel would, reading each link on the way by hand; a link in
// /proc that names no path (/dev/stdout on a pipe) is the node the kernel opens through it.
// Refused before any work, as the kernel's protection of a sticky world-writable directory
// does: a link there whose owner is neither the caller (the effective user) nor the directory's
// owner ("refusing to follow the symbolic link <link>: it belongs to <user>, ..."), and an
// existing regular file or FIFO there owned by neither ("refusing to write into <file>: it
// belongs to <user>, ..."); <user> is the owner's name, or its number when it has none. A
// chain of more links than the system follows fails as a loop (ELOOP), naming `path`.
output_landing where_output_lands(const boost::filesystem::path& path);

}  // namespace fs
