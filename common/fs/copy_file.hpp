#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

// Copies the regular file `from` to the new file `to`, with the permission bits of `from`
// less the umask, never set-user-ID, set-group-ID or sticky. An existing `to` is an error.
// Works across file systems, where Boost 1.74's copy_file fails with EXDEV (the host's loader
// onto a mounted ESP, or onto a tmpfs). Failures are boost::filesystem::filesystem_error; a
// partly written `to` is removed.
void copy_new_file(const boost::filesystem::path& from, const boost::filesystem::path& to);

// The same, to the new file `name` in the directory open as `dir` (a link at `name` is
// refused); `to` names it in messages.
void copy_new_file(const boost::filesystem::path& from, int dir, const std::string& name,
                   const boost::filesystem::path& to);
