#pragma once

// The one way this program writes a file it makes: the whole content, then close, each
// checked. A failure is boost::filesystem::filesystem_error naming the file and the system's
// reason ("No space left on device"), and leaves no partial file behind.

#include <sys/types.h>

#include <string>

#include <boost/filesystem/path.hpp>

namespace fs {

// Creates `path` exclusively (never through a symbolic link, never over an existing entry)
// with `content`; mode `mode` less the umask.
void write_new_file(const boost::filesystem::path& path, const std::string& content,
                    mode_t mode = 0666);

// Replaces `path` (or creates it) by a complete new file holding `content`: written under a
// temporary name beside it, synced, renamed over it. On a failure `path` is as it was. A
// link at `path` is replaced, never written through; a file there keeps its owner and mode.
void replace_file(const boost::filesystem::path& path, const std::string& content,
                  mode_t mode = 0666);

// Flushes a file's data, or a directory's entries, to the disk (fsync). A failure names
// `named` when given (the name the user knows a staged file by), else the file.
void sync_file(const boost::filesystem::path& path, const boost::filesystem::path& named = {});
// The file `name` in the directory open as `dir`, never through a link; `named` names it.
void sync_file_at(int dir, const std::string& name, const boost::filesystem::path& named);
void sync_directory(const boost::filesystem::path& dir);
// For a directory whose new entries are in place already: the output is replaced whether or
// not it syncs, so a failure is a warning on the standard error stream, not a failed run.
void sync_directory_or_warn(const boost::filesystem::path& dir) noexcept;
// The same for the directory open as `dir`, which `named` names.
void sync_directory_or_warn(int dir, const boost::filesystem::path& named) noexcept;

}  // namespace fs
