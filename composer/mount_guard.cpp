#include "composer/mount_guard.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/process/environment.hpp>
#include <boost/process/search_path.hpp>

#include "common/exec/process.hpp"
#include "common/fs/unique_fd.hpp"
#include "common/interrupt.hpp"
#include "composer/run_found.hpp"

namespace bfs = boost::filesystem;

namespace {

// The composed tree is package content: a link where a mount point belongs would carry a
// mount made as root to wherever it points.
void refuse_symlink(const bfs::path& mount_point)
{
    if (bfs::is_symlink(bfs::symlink_status(mount_point)))
        throw std::runtime_error("refusing to mount on " + mount_point.string() +
                                 ": it is a symbolic link");
}

[[noreturn]] void throw_errno(const std::string& what, const bfs::path& path, int error = errno)
{
    throw bfs::filesystem_error(what, path,
                                boost::system::error_code(error, boost::system::system_category()));
}

// A directory of the composed tree, opened without following a symbolic link.
int open_tree_directory(int parent, const bfs::path& parent_path, const char* name)
{
    const bfs::path path = parent_path / name;
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if ((error == ELOOP || error == ENOTDIR) && bfs::is_symlink(bfs::symlink_status(path)))
            throw std::runtime_error("refusing to write policy-rc.d through " + path.string() +
                                     ": it is a symbolic link");
        throw_errno("cannot open directory", path, error);
    }
    return fd;
}

int open_root(const bfs::path& root)
{
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw_errno("cannot open directory", root);
    return fd;
}

const char policy_name[] = "policy-rc.d";
const char policy_text[] =
    "#!/bin/sh\necho \"installation policy-rc.d denying invoke-rc.d action\"\nexit 101\n";

// The policy-rc.d script in <root>/usr/sbin, reached through directory descriptors that
// never follow a link out of the tree. A policy-rc.d of the composed system is set aside
// while the script is in place and put back, as it was, once the script is removed.
class policy_script {
public:
    explicit policy_script(const bfs::path& root)
        : sbin_path(root / "usr" / "sbin"),
          root_dir(open_root(root)),
          usr_dir(open_tree_directory(root_dir.get(), root, "usr")),
          sbin_dir(open_tree_directory(usr_dir.get(), root / "usr", "sbin"))
    {
        struct stat st;
        if (::fstatat(sbin_dir.get(), policy_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                throw_errno("cannot examine", sbin_path / policy_name);
            return;
        }
        for (;;) {
            const std::string name = random_name(".policy-rc.d-%%%%-%%%%-%%%%-%%%%").string();
            if (::renameat2(sbin_dir.get(), policy_name, sbin_dir.get(), name.c_str(),
                            RENAME_NOREPLACE) == 0) {
                set_aside = name;
                return;
            }
            if (errno != EEXIST)
                throw_errno("cannot set aside", sbin_path / policy_name);
        }
    }

    ~policy_script()
    {
        if (::unlinkat(sbin_dir.get(), policy_name, 0) != 0 && errno != ENOENT)
            std::cerr << "warning: could not remove " << sbin_path / policy_name << ": "
                      << std::strerror(errno) << std::endl;
        if (!set_aside.empty() &&
            ::renameat2(sbin_dir.get(), set_aside.c_str(), sbin_dir.get(), policy_name,
                        RENAME_NOREPLACE) != 0)
            std::cerr << "warning: could not put back " << sbin_path / policy_name << " from "
                      << sbin_path / set_aside << ": " << std::strerror(errno) << std::endl;
    }

    policy_script(const policy_script&) = delete;
    policy_script& operator=(const policy_script&) = delete;

    void write()
    {
        const bfs::path path = sbin_path / policy_name;
        fs::unique_fd file(::openat(sbin_dir.get(), policy_name,
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
        if (file.get() < 0)
            throw_errno("cannot create", path);
        const std::size_t size = sizeof policy_text - 1;
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::write(file.get(), policy_text + done, size - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw_errno("cannot write", path);
            }
            done += static_cast<std::size_t>(n);
        }
        // The creation mode went through the umask.
        if (::fchmod(file.get(), 0700) != 0)
            throw_errno("cannot set permissions", path);
    }

private:
    bfs::path sbin_path;
    fs::unique_fd root_dir;
    fs::unique_fd usr_dir;
    fs::unique_fd sbin_dir;
    std::string set_aside;
};

}  // namespace

mount_guard::mount_guard(const bfs::path& source, const bfs::path& target)
    : point(target), failures_at_mount(std::uncaught_exceptions())
{
    refuse_symlink(target);
    // A mount that a signal cut short could still be made, with no guard to undo it: it
    // finishes, and the next step acts on the signal.
    const interrupt::uninterruptible finishing;
    if (bfs::is_directory(bfs::status(source)))
        run_found("mount", "--bind", source, target);
    else
        exec::run("mount", source, target);
}

mount_guard::mount_guard(const bfs::path& source)
    : owned(std::make_unique<tempdir>()), point(owned->path()),
      failures_at_mount(std::uncaught_exceptions())
{
    const interrupt::uninterruptible finishing;
    exec::run("mount", source, point);
}

mount_guard::~mount_guard() noexcept(false)
{
    const bool unwinding = std::uncaught_exceptions() > failures_at_mount;
    // Clean-up is not cut short by a signal.
    const interrupt::uninterruptible finishing;
    try {
        run_found("umount", point);
        if (owned) {
            bfs::remove_all(point);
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

void configure_in_chroot(const bfs::path& root)
{
    policy_script script(root);
    script.write();

    const bfs::path proc = root / "proc";
    refuse_symlink(proc);
    bfs::create_directory(proc);
    mount_guard proc_guard("/proc", proc);

    const bfs::path dev = root / "dev";
    refuse_symlink(dev);
    bfs::create_directory(dev);
    mount_guard dev_guard("/dev", dev);

    const bfs::path sys = root / "sys";
    refuse_symlink(sys);
    bfs::create_directory(sys);
    mount_guard sys_guard("/sys", sys);

    exec::run("chroot", root, "/usr/bin/talvane", exec::keeps_terminal());
}
