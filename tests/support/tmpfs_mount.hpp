#pragma once

#include <boost/filesystem/path.hpp>

namespace support {

// A small tmpfs mounted on a directory (made when missing) for one scope, needing root: a
// file system of its own below a test's output. Unmounted (lazily) when destroyed.
class tmpfs_mount {
public:
    explicit tmpfs_mount(boost::filesystem::path where);
    ~tmpfs_mount();
    tmpfs_mount(const tmpfs_mount&) = delete;
    tmpfs_mount& operator=(const tmpfs_mount&) = delete;

private:
    boost::filesystem::path at;
};

}  // namespace support
