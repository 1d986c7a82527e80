#pragma once

// Where the directory form composes its items: a directory of this run's inside the user's
// directory, so that the items are on the file system where they land and each is put in place
// by a rename. The user's directory may be another user's, who can rename anything in it: the
// staging directory is therefore held by its descriptor from the moment it is made, and never
// opened by its name again. What this run writes into it and moves out of it stays this run's,
// wherever that user moves it or whatever they put at its name.

#include <string>

#include <boost/filesystem/path.hpp>

#include "common/fs/resolved_path.hpp"
#include "common/fs/tree_access.hpp"
#include "common/fs/unique_fd.hpp"

class staging_directory {
public:
    // Makes <dir>/.zarn-efi-xxxx-xxxx-xxxx-xxxx, the caller's and 0700, in the directory that
    // `dir` resolved to, and holds it.
    explicit staging_directory(const fs::resolved_path& dir);
    // Removes everything in it, never following a link, then itself, while its name still
    // holds it.
    ~staging_directory();
    staging_directory(const staging_directory&) = delete;
    staging_directory& operator=(const staging_directory&) = delete;

    // The directory, open for reading.
    int fd() const noexcept { return held.get(); }
    // The name through which this process and its children reach that very directory: its
    // descriptor's /proc name.
    boost::filesystem::path path() const;

    // Fails, naming it, unless its name in the user's directory still holds it: another user
    // moved it or put something else there meanwhile.
    void require_in_place() const;

private:
    fs::unique_fd parent;
    fs::unique_fd held;
    std::string name;               // in `parent`
    boost::filesystem::path shown;  // for messages
    fs::file_identity id;
};
