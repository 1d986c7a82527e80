#pragma once

#include <boost/filesystem/path.hpp>

namespace support {

// A FAT file system (mkfs.vfat on the file `image`) mounted on a directory (made when missing)
// through fusefat for one scope, needing root and /dev/fuse: a file system without owners and
// without renameat2's flags. Unmounted when destroyed.
class fat_mount {
public:
    fat_mount(const boost::filesystem::path& image, boost::filesystem::path where);
    ~fat_mount();
    fat_mount(const fat_mount&) = delete;
    fat_mount& operator=(const fat_mount&) = delete;

private:
    boost::filesystem::path at;
};

// `file` bind-mounted on the file `target` (made when missing) for one scope, needing root.
class bind_mount {
public:
    bind_mount(const boost::filesystem::path& file, boost::filesystem::path target);
    ~bind_mount();
    bind_mount(const bind_mount&) = delete;
    bind_mount& operator=(const bind_mount&) = delete;

private:
    boost::filesystem::path at;
};

}  // namespace support
