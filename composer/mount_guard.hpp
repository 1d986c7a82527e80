#pragma once

// One mount that lasts as long as the object.

#include <memory>

#include <boost/filesystem/path.hpp>

#include "common/tempdir.hpp"

// Mounts a source on a mount point when made, unmounts it when destroyed. Guards nest by
// scope, so mounts are undone in reverse order on success and on failure alike.
//
// A failed unmount is raised from the destructor, unless another failure is already leaving
// the scope: then its message goes to standard error and that failure goes on. A mount point
// that may still carry a file system is never removed.
class mount_guard {
public:
    // Mounts on `target`, which stays in place afterwards: with "--bind" when `source` is a
    // directory, plainly otherwise. A target that is a symbolic link is refused: the mount
    // would land wherever the link points.
    mount_guard(const boost::filesystem::path& source, const boost::filesystem::path& target);
    // Mounts plainly on <tmp>/-xxxx-xxxx-xxxx-xxxx/mnt, in a temporary directory of its own
    // (0700), which is removed again after a successful unmount.
    explicit mount_guard(const boost::filesystem::path& source);
    ~mount_guard() noexcept(false);

    mount_guard(const mount_guard&) = delete;
    mount_guard& operator=(const mount_guard&) = delete;

    const boost::filesystem::path& mount_point() const { return point; }

    // Throws unless `mount_point` is no symbolic link.
    static void refuse_link(const boost::filesystem::path& mount_point);

private:
    std::unique_ptr<tempdir> owned;
    boost::filesystem::path point;
    // Failures already under way when the mount was made; more at release time means
    // the release runs while a failure unwinds.
    int failures_at_mount;
};
