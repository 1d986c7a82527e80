#pragma once

// The package files that the paths a user names stand for (zarn-efi's package sources, pravel
// add's packages): each path resolved once (fs::resolve_path), each file held open from then
// on, and handed to the children that read it (dpkg-deb, reprepro) by a name that leads to the
// very file held, whatever is renamed at the user's path meanwhile.

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "common/fs/resolved_path.hpp"
#include "common/fs/unique_fd.hpp"
#include "common/tempdir.hpp"

class package_files {
public:
    package_files();
    ~package_files();
    package_files(const package_files&) = delete;
    package_files& operator=(const package_files&) = delete;

    // A package file (its name, as given, ends in ".deb"), or a directory, of whose entries
    // those named so are taken in the directory's own order, whatever they are (reprepro names
    // one that is no package). Each entry is resolved from the directory held, by the same rule.
    // Anything else, nothing there included: std::invalid_argument "invalid path: <given>".
    void add(const fs::resolved_path& path);

    bool empty() const noexcept { return files.empty(); }
    std::size_t size() const noexcept { return files.size(); }
    // As the user named it: <directory as given>/<entry> for an entry of a directory.
    const boost::filesystem::path& given(std::size_t i) const { return files.at(i).given; }
    const struct stat& status(std::size_t i) const { return files.at(i).status; }

    // A name for each file, in order, for a child to read it by (after the last add): a link
    // named as the file was given, in a private (0700) temporary directory, that leads to the
    // held descriptor's /proc name. reprepro takes only names ending in ".deb", and copies what
    // it reads into its pool: the link itself never lands there.
    const std::vector<boost::filesystem::path>& child_names();

private:
    struct held {
        boost::filesystem::path given;
        fs::unique_fd fd;
        struct stat status;
    };
    void hold(const fs::resolved_path& file, const boost::filesystem::path& given);

    // One descriptor for each file: the soft limit on open files (1024 on a Debian login) is
    // raised to the hard one while they are held.
    std::optional<struct rlimit> lowered;
    std::vector<held> files;
    tempdir links;
    std::vector<boost::filesystem::path> names;
};
