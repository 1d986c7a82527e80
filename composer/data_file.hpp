#pragma once

// The file of "--include-data": resolved once and checked before any work, then held open, so
// that what goes into the image is the file checked, whatever is renamed at its path meanwhile.

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

#include "common/fs/unique_fd.hpp"

class data_file {
public:
    // It must be there, a regular file, readable, and free to go at the image's root under its
    // own name; what another user could have chosen on the way is refused (fs::resolve_path).
    // Else std::invalid_argument "--include-data <given>: ...".
    explicit data_file(const boost::filesystem::path& given);

    // Its name at the image's root: the last component of the name given.
    const std::string& name() const noexcept { return root_name; }
    std::uint64_t size() const noexcept { return bytes; }
    // The name through which a child (mcopy) reads that very file.
    std::string child_name() const;

private:
    fs::unique_fd file;
    std::string root_name;
    std::uint64_t bytes = 0;
};
