#pragma once

// Working inside a tree whose contents come from packages, as root: directories are opened one
// below the other without following a symbolic link, files are written whole, and an entry is
// removed only while it is still the one that was made (by device and inode).

#include <sys/types.h>

#include <cerrno>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

#include "common/fs/unique_fd.hpp"

namespace fs {

class resolved_path;

// boost::filesystem::filesystem_error for `path` with the system's error `error`.
[[noreturn]] void throw_errno(const std::string& what, const boost::filesystem::path& path,
                              int error = errno);

// The directory `path` itself (the tree's root, which the caller chose).
unique_fd open_directory(const boost::filesystem::path& path);
// The directory that `dir` resolved to, through the node it holds; nothing or no directory
// there fails "can't open directory".
unique_fd open_directory(const resolved_path& dir);

// The directory `name` in the directory open as `parent` (`path` names it in messages); a
// symbolic link there is refused: "refusing to follow the symbolic link <path>".
unique_fd open_directory_in(int parent, const char* name, const boost::filesystem::path& path);

// The same, made first (mode 0755 less the umask) when nothing is at `name`: a link there is
// neither followed nor replaced, but refused as above.
unique_fd make_directory_in(int parent, const char* name, const boost::filesystem::path& path);

// Writes all of `size` bytes, retrying interrupted writes.
void write_all(int fd, const char* data, std::size_t size, const boost::filesystem::path& path);

// Appends to `text` what `fd` holds up to its end, retrying interrupted reads; false on a read
// error (errno says which), with what was read before it appended.
bool read_all(int fd, std::string& text);

// The whole of the file at `path`, opened with `flags` added (O_NOFOLLOW refuses a link
// there); none when nothing is there. Any other failure throws "can't read".
std::optional<std::string> read_file_if_there(const boost::filesystem::path& path, int flags = 0);

// What an entry is, whatever its name: its device and inode.
struct file_identity {
    dev_t dev = 0;
    ino_t ino = 0;
};

file_identity identity_of(int fd, const boost::filesystem::path& path);

// Whether `name` in `dir` is still the entry with identity `id` (not followed when a link).
bool still_same(int dir, const char* name, const file_identity& id);

}  // namespace fs
