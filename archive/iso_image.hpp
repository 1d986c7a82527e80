#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

// An ISO 9660 image of one directory, written by genisoimage.
struct iso_image {
    boost::filesystem::path dir;
    std::string volume_id;  // empty: no volume identifier is given
    bool rock_ridge = false;

    // Runs genisoimage; throws when it does not exit with status 0.
    void write(const std::string& output) const;
};

class build_context;

// `pravel write <path>`: the whole build context as an image, written straight into a device,
// a FIFO (/dev/stdout's pipe too) or a mount point (a bind-mounted file), or else replacing the
// file <path> resolves to (fs::resolve_path: its links stay, its owner and mode are kept). No
// build context, a <path> in it, or a directory, is refused before anything is written.
void write_command(const build_context& context, const std::string& output);
