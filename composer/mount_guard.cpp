#include "composer/mount_guard.hpp"

#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "common/exec/run_alone.hpp"
#include "common/interrupt.hpp"

namespace bfs = boost::filesystem;

void mount_guard::refuse_link(const bfs::path& mount_point)
{
    // The composed tree is package content: a link where a mount point belongs would carry a
    // mount made as root to wherever it points.
    if (bfs::is_symlink(bfs::symlink_status(mount_point)))
        throw std::runtime_error("refusing to mount on " + mount_point.string() +
                                 ": it is a symbolic link");
}

mount_guard::mount_guard(const bfs::path& source, const bfs::path& target)
    : point(target), failures_at_mount(std::uncaught_exceptions())
{
    refuse_link(target);
    // A mount that a signal cut short could still be made, with no guard to undo it: it
    // finishes, and the next step acts on the signal.
    const interrupt::uninterruptible finishing;
    if (bfs::is_directory(bfs::status(source)))
        exec::run_alone("mount", {"--bind", source, target});
    else
        exec::run_alone("mount", {source, target});
}

mount_guard::mount_guard(const bfs::path& source)
    : owned(std::make_unique<tempdir>()), point(owned->path() / "mnt"),
      failures_at_mount(std::uncaught_exceptions())
{
    // The mounted file system's root takes the place of the mount point's own mode (0755 for
    // a new ext4): only a private directory above it keeps what is mounted to the caller.
    bfs::create_directory(point);
    const interrupt::uninterruptible finishing;
    exec::run_alone("mount", {source, point});
}

mount_guard::~mount_guard() noexcept(false)
{
    const bool unwinding = std::uncaught_exceptions() > failures_at_mount;
    // Clean-up is not cut short by a signal.
    const interrupt::uninterruptible finishing;
    try {
        exec::run_alone("umount", {point});
        if (owned) {
            bfs::remove_all(owned->path());
            owned.reset();
        }
    } catch (const std::exception& e) {
        // A file system may still be mounted there: removing the directory would remove
        // what it holds, so the directory is given up and left in place.
        if (owned)
            static_cast<void>(owned->release());
        if (!unwinding)
            throw;
        std::cerr << e.what() << std::endl;
    }
}
