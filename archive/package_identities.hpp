#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>

#include "common/exec/process.hpp"

class package_files;

// What reprepro files package files under: the packages' names, and the directories of the
// pool that their files go to (pool/main/<initial>/<source>, relative to the base directory).
// Each file's Package and Source fields are read with dpkg-deb, a few files at a time, the
// first ones from construction on: the caller's work meanwhile overlaps theirs.
class package_identities {
public:
    // Reads the files by the names given to children, and names them as the user gave them.
    explicit package_identities(package_files& packages);

    // Wait for the rest. Throw exec::error when dpkg-deb cannot read a file, and
    // std::runtime_error naming a file (as the user gave it) whose control file cannot be read
    // or names no package.
    const std::set<std::string>& names();
    // A name or a source that is no valid package name (reprepro refuses such a package)
    // gives no directory.
    const std::set<boost::filesystem::path>& pool_dirs();

private:
    void start_next();
    void finish();

    std::vector<boost::filesystem::path> files;
    std::vector<boost::filesystem::path> given;
    std::size_t started = 0;
    std::shared_ptr<boost::asio::io_context> loop;
    std::vector<exec::process> running;
    std::set<std::string> found_names;
    std::set<boost::filesystem::path> found_dirs;
};
