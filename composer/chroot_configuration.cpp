#include "composer/chroot_configuration.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "common/exec/run_alone.hpp"
#include "common/fs/hidden_name.hpp"
#include "common/fs/tree_access.hpp"
#include "composer/mount_guard.hpp"
#include "composer/rooted_processes.hpp"

namespace bfs = boost::filesystem;

namespace {

const char policy_name[] = "policy-rc.d";
const char policy_text[] =
    "#!/bin/sh\necho \"installation policy-rc.d denying invoke-rc.d action\"\nexit 101\n";

// The policy-rc.d script in <root>/usr/sbin, reached through directory descriptors that
// never follow a link out of the tree; a system without usr/sbin gets one. A policy-rc.d of
// the composed system is set aside while the script is in place and put back, as it was, once
// the script is removed.
class policy_script {
public:
    explicit policy_script(const bfs::path& root)
        : sbin_path(root / "usr" / "sbin"), root_dir(fs::open_directory(root)),
          usr_dir(fs::make_directory_in(root_dir.get(), "usr", root / "usr")),
          sbin_dir(fs::make_directory_in(usr_dir.get(), "sbin", sbin_path))
    {
        struct stat st;
        if (::fstatat(sbin_dir.get(), policy_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                fs::throw_errno("cannot examine", sbin_path / policy_name);
            return;
        }
        for (;;) {
            const std::string name = fs::hidden_name(policy_name);
            if (::renameat2(sbin_dir.get(), policy_name, sbin_dir.get(), name.c_str(),
                            RENAME_NOREPLACE) == 0) {
                set_aside = name;
                return;
            }
            if (errno != EEXIST)
                fs::throw_errno("cannot set aside", sbin_path / policy_name);
        }
    }

    ~policy_script()
    {
        if (::unlinkat(sbin_dir.get(), policy_name, 0) != 0 && errno != ENOENT)
            std::cerr << "warning: could not remove " << sbin_path / policy_name << ": "
                      << std::strerror(errno) << std::endl;
        if (!set_aside.empty() && ::renameat2(sbin_dir.get(), set_aside.c_str(), sbin_dir.get(),
                                              policy_name, RENAME_NOREPLACE) != 0)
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
            fs::throw_errno("cannot create", path);
        fs::write_all(file.get(), policy_text, sizeof policy_text - 1, path);
        // The creation mode went through the umask.
        if (::fchmod(file.get(), 0700) != 0)
            fs::throw_errno("cannot set permissions", path);
    }

private:
    bfs::path sbin_path;
    fs::unique_fd root_dir;
    fs::unique_fd usr_dir;
    fs::unique_fd sbin_dir;
    std::string set_aside;
};

}  // namespace

void configure_in_chroot(const bfs::path& root)
{
    policy_script script(root);
    script.write();

    const bfs::path proc = root / "proc";
    mount_guard::refuse_link(proc);
    bfs::create_directory(proc);
    mount_guard proc_guard("/proc", proc);

    const bfs::path dev = root / "dev";
    mount_guard::refuse_link(dev);
    bfs::create_directory(dev);
    mount_guard dev_guard("/dev", dev);

    const bfs::path sys = root / "sys";
    mount_guard::refuse_link(sys);
    bfs::create_directory(sys);
    mount_guard sys_guard("/sys", sys);

    // What it leaves running in the tree would keep the mounts busy; it goes before them.
    const rooted_processes left_running(root);
    // It may ask on the terminal, and its question is shown there as it asks.
    exec::run_alone("chroot", {root, bfs::path("/usr/bin/talvane")}, true);
}
