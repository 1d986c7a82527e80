/*
 * Tests mount_guard, which mounts a source on a given mount point or on one it creates and
 * unmounts it when destroyed, and configure_in_chroot, which binds proc, dev and sys into a
 * composed tree, puts a denying policy-rc.d in usr/sbin, runs usr/bin/talvane under chroot and
 * then undoes all of this. guard_test puts a recording mount and umount first on PATH and gives
 * each test its own TMPDIR; chroot_test adds a busybox tree whose talvane reports what it sees.
 * Every test needs root and is skipped without it, and the log of umount calls shows the order of
 * release.
 */
#include "composer/chroot_configuration.hpp"
#include "composer/mount_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/exec/error.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::Throws;
using ::testing::ThrowsMessage;

namespace {

// The script talvane must find in place, checked byte for byte through its copy: it is 78 bytes
// long, which is the size talvane's stat reports, and it exits with 101.
const std::string policy_script =
    "#!/bin/sh\necho \"installation policy-rc.d denying invoke-rc.d action\"\nexit 101\n";

// findmnt exits with 0 only when the directory is a mount point.
bool mounted(const bfs::path& dir)
{
    return support::run({"findmnt", "-rn", "--mountpoint", dir.string()}).status == 0;
}

// Names come in directory order, which is unspecified, so callers compare only lists of zero or
// one name.
std::vector<std::string> entries(const bfs::path& dir)
{
    std::vector<std::string> names;
    for (bfs::directory_iterator it(dir), end; it != end; ++it)
        names.push_back(it->path().filename().string());
    return names;
}

// A scratch area with its own TMPDIR, whose "bin" comes first on PATH: a mount that turns a
// plain mount of a directory into a bind mount (no block device is needed for the guard's
// own behaviour) and an umount, both recording their calls.
class guard_test : public testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP only returns from SetUp; the test body is then skipped, and subclasses must
        // check IsSkipped themselves.
        if (!support::is_root())
            GTEST_SKIP() << "mounting needs root";
        bfs::create_directories(bin());
        // The log holds the arguments as they were passed, before the script adds its own --bind,
        // so the calls checked below show whether mount_guard itself asked for a bind.
        support::write_file(
            bin() / "mount",
            "#!/bin/sh\n"
            "{ printf 'mount'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; }"
            " >>\"$STANDIN_LOG\"\n"
            "if [ \"$#\" -eq 2 ] && [ -d \"$1\" ]; then exec /usr/bin/mount --bind "
            "\"$1\" \"$2\"; fi\n"
            "exec /usr/bin/mount \"$@\"\n",
            0755);
        support::write_umount_recorder(bin());
        // Created only after the skip check, and restored before dir is removed, because members
        // are destroyed in reverse order.
        env = std::make_unique<support::scoped_env>(
            std::map<std::string, std::string>{{"PATH", support::path_before({bin()})},
                                               {"STANDIN_LOG", log().string()},
                                               {"TMPDIR", dir.tmp().string()}});
    }

    bfs::path bin() const { return dir.root() / "bin"; }
    bfs::path log() const { return dir.root() / "calls"; }
    std::vector<std::string> calls() const { return support::read_lines(log()); }
    // A directory holding one file, to be mounted.
    bfs::path source()
    {
        // write_file creates the missing source directory along with the one file a mount makes
        // visible.
        support::write_file(dir.root() / "source" / "content", "x");
        return dir.root() / "source";
    }
    bfs::path target()
    {
        bfs::create_directories(dir.root() / "target");
        return dir.root() / "target";
    }

    support::scratch dir;
    std::unique_ptr<support::scoped_env> env;
};

// Keeps a file under a mount open, so that unmounting it fails with "target is busy".
struct busy {
    // O_CLOEXEC keeps the descriptor out of the umount child, so only this process holds the mount
    // busy.
    explicit busy(const bfs::path& file) : fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~busy()
    {
        // A failed open leaves a negative fd, which must not be closed.
        if (fd >= 0)
            ::close(fd);
    }
    int fd;
};

}  // namespace

TEST_F(guard_test, binds_a_directory_and_leaves_the_given_mount_point)
{
    const bfs::path src = source(), dst = target();
    {
        mount_guard guard(src, dst);
        EXPECT_EQ(guard.mount_point(), dst);
        EXPECT_TRUE(mounted(dst));
        EXPECT_TRUE(bfs::exists(dst / "content"));
    }
    // After the guard is destroyed the given mount point is unmounted but stays in place, since it
    // belongs to the caller.
    EXPECT_FALSE(mounted(dst));
    EXPECT_TRUE(bfs::is_directory(dst));
    EXPECT_EQ(calls(), (std::vector<std::string>{"mount [--bind] [" + src.string() + "] [" +
                                                     dst.string() + "]",
                                                 "umount [" + dst.string() + "]"}));
}

TEST_F(guard_test, a_source_that_is_no_directory_is_mounted_plainly)
{
    const bfs::path missing = dir.root() / "missing";
    // A missing source is not a directory, so the script passes it unchanged to the real mount,
    // which fails; mount_guard raises that as exec::error.
    EXPECT_THROW(mount_guard(missing, target()), exec::error);
    // One call only: mount_guard does not run umount after a failed mount.
    EXPECT_EQ(calls(), std::vector<std::string>{"mount [" + missing.string() + "] [" +
                                                target().string() + "]"});
}

TEST_F(guard_test, owns_a_temporary_mount_point_and_removes_it_after_the_unmount)
{
    const bfs::path src = source();
    bfs::path point;
    {
        mount_guard guard(src);
        point = guard.mount_point();
        // The owned mount point is TMPDIR/<20-character name beginning with '-'>/mnt.
        EXPECT_EQ(point.parent_path().parent_path(), dir.tmp());
        EXPECT_EQ(point.parent_path().filename().string().size(), 20u);
        EXPECT_EQ(point.parent_path().filename().string()[0], '-');
        EXPECT_EQ(point.filename(), "mnt");
        EXPECT_TRUE(mounted(point));
        // The mounted root is open to all; the directory above it is the caller's alone.
        EXPECT_EQ(bfs::status(point).permissions(), bfs::status(src).permissions());
        // owner_all is 0700, so only the caller can reach the mount through the parent directory.
        EXPECT_EQ(bfs::status(point.parent_path()).permissions(), bfs::owner_all);
    }
    // Both the parent directory and mnt are removed after the unmount.
    EXPECT_FALSE(bfs::exists(point.parent_path()));
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"mount [" + src.string() + "] [" + point.string() + "]",
                                        "umount [" + point.string() + "]"}));
    dir.expect_clean();
}

TEST_F(guard_test, a_failed_mount_removes_the_owned_mount_point)
{
    EXPECT_THROW(mount_guard(dir.root() / "missing"), exec::error);
    // The only call is the mount; no umount follows a failed mount, and expect_clean shows the
    // owned directory is gone.
    EXPECT_EQ(calls().size(), 1u);
    dir.expect_clean();
}

TEST_F(guard_test, guards_unmount_in_reverse_order)
{
    const bfs::path src = source(), dst = target();
    {
        mount_guard outer(src, dst);
        // Created through the bind, so it also appears in the source, and inner can use it as a
        // mount point.
        bfs::create_directory(dst / "inner");
        mount_guard inner(src, dst / "inner");
    }
    const std::vector<std::string> log = calls();
    // Destructors run in reverse order of declaration: two mounts, then inner's umount before
    // outer's.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[2], "umount [" + (dst / "inner").string() + "]");
    EXPECT_EQ(log[3], "umount [" + dst.string() + "]");
    EXPECT_FALSE(mounted(dst));
}

TEST_F(guard_test, refuses_a_mount_point_that_is_a_symbolic_link)
{
    const bfs::path src = source(), dst = target();
    bfs::create_directory_symlink(dst, dir.root() / "link");
    // The message names the link, and no mount is attempted, so the directory the link points to
    // is never mounted.
    EXPECT_THAT([&] { mount_guard guard(src, dir.root() / "link"); },
                ThrowsMessage<std::runtime_error>(HasSubstr((dir.root() / "link").string())));
    EXPECT_FALSE(mounted(dst));
    EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(guard_test, a_failed_unmount_is_raised_and_keeps_the_owned_mount_point)
{
    const bfs::path src = source();
    bfs::path point;
    // Declared outside the lambda, so the file stays open while the guard's destructor runs
    // umount.
    std::unique_ptr<busy> hold;  // outlives the guard
    EXPECT_THAT(
        [&] {
            mount_guard guard(src);
            point = guard.mount_point();
            hold = std::make_unique<busy>(point / "content");
        },
        ThrowsMessage<exec::error>(HasSubstr("umount")));
    hold.reset();
    // The owned mount point is left mounted and in place; the test unmounts and removes it itself
    // below.
    EXPECT_TRUE(mounted(point));
    EXPECT_TRUE(bfs::exists(point / "content"));
    support::sh("umount '" + point.string() + "' && rm -r '" + point.parent_path().string() + "'");
}

TEST_F(guard_test, a_failed_unmount_during_another_failure_goes_to_standard_error)
{
    const bfs::path src = source();
    bfs::path point;
    std::unique_ptr<busy> hold;  // outlives the guard
    testing::internal::CaptureStderr();
    EXPECT_THAT(
        [&] {
            mount_guard guard(src);
            point = guard.mount_point();
            hold = std::make_unique<busy>(point / "content");
            // Thrown while the mount is busy, so the guard is destroyed during unwinding, when a
            // second exception would end the program.
            throw std::runtime_error("the earlier failure");
        },
        ThrowsMessage<std::runtime_error>(StrEq("the earlier failure")));
    const std::string err = testing::internal::GetCapturedStderr();
    hold.reset();
    // The report quotes the umount command with the mount point and then the output it captured.
    EXPECT_NE(err.find("umount\" \"" + point.string() + "\" \nout: "), std::string::npos) << err;
    EXPECT_NE(err.find("busy"), std::string::npos) << err;
    // err.back() on an empty string would be undefined, hence the guard; the report must end with
    // a newline.
    EXPECT_EQ(err.empty() ? '\0' : err.back(), '\n');
    EXPECT_TRUE(mounted(point));
    support::sh("umount '" + point.string() + "' && rm -r '" + point.parent_path().string() + "'");
}

namespace {

// A minimal composed tree: busybox, an empty usr/sbin and a talvane that writes what it
// sees to /talvane.out, says a word on each of its outputs and exits with `status`.
class chroot_test : public guard_test {
protected:
    void SetUp() override
    {
        guard_test::SetUp();
        // The base SetUp may have skipped; GTEST_SKIP there only returned from it, so this SetUp
        // must stop too.
        if (IsSkipped())
            return;
        if (!bfs::exists("/bin/busybox"))
            GTEST_SKIP() << "needs busybox-static (/bin/busybox)";
        bfs::create_directories(root() / "bin");
        // talvane's "#!/bin/busybox sh" line and its busybox calls resolve inside the chroot, so
        // busybox must be in the tree.
        bfs::copy_file("/bin/busybox", root() / "bin" / "busybox");
        bfs::create_directories(root() / "usr" / "sbin");
        talvane(0);
    }

    bfs::path root() const { return dir.root() / "tree"; }
    bfs::path script() const { return root() / "usr" / "sbin" / "policy-rc.d"; }

    void talvane(int status)
    {
        // Inside the braces, output goes to /talvane.out in the tree; the two echoes after them
        // reach the caller's standard output and standard error, as the tests check.
        support::write_file(root() / "usr" / "bin" / "talvane",
                            "#!/bin/busybox sh\n"
                            "{\n"
                            "  [ -r /proc/self/status ] && echo proc\n"
                            "  [ -c /dev/null ] && echo dev\n"
                            "  [ -d /sys/kernel ] && echo sys\n"
                            "  busybox stat -c 'policy %a %s' /usr/sbin/policy-rc.d\n"
                            "  busybox sh /usr/sbin/policy-rc.d; echo \"policy exit $?\"\n"
                            "  busybox cp /usr/sbin/policy-rc.d /policy.copy\n"
                            "} >/talvane.out 2>&1\n"
                            "echo 'which hostname?'; echo 'on error' >&2\n"
                            "exit " +
                                std::to_string(status) + "\n",
                            0755);
    }

    std::vector<std::string> umounts() const
    {
        std::vector<std::string> result;
        // Only umount lines count; the mount lines before them are ignored.
        for (const auto& line : calls())
            if (line.rfind("umount ", 0) == 0)
                result.push_back(line);
        return result;
    }

    void expect_released()
    {
        for (const char* name : {"proc", "dev", "sys"})
            EXPECT_FALSE(mounted(root() / name)) << name;
        // Release is the reverse of the binding order proc, dev, sys.
        EXPECT_EQ(umounts(),
                  (std::vector<std::string>{"umount [" + (root() / "sys").string() + "]",
                                            "umount [" + (root() / "dev").string() + "]",
                                            "umount [" + (root() / "proc").string() + "]"}));
    }
};

}  // namespace

TEST_F(chroot_test, runs_talvane_with_the_binds_and_the_script_in_place)
{
    // Missing proc, dev and sys directories must be created before binding; existing ones must be
    // used as they are.
    for (bool exist : {false, true}) {
        SCOPED_TRACE(exist ? "proc, dev and sys exist" : "proc, dev and sys are missing");
        bfs::remove(log());
        for (const char* name : {"proc", "dev", "sys"}) {
            bfs::remove(root() / name);
            if (exist)
                bfs::create_directory(root() / name);
        }
        // It may ask on the terminal: what it writes is shown on ours.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        configure_in_chroot(root());
        // talvane's standard output and standard error reach this process unchanged.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "which hostname?\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "on error\n");
        // "policy 700 78" shows that the script is in place with mode 700 and the 78 bytes of
        // policy_script.
        EXPECT_EQ(support::read_file(root() / "talvane.out"),
                  "proc\ndev\nsys\npolicy 700 78\n"
                  "installation policy-rc.d denying invoke-rc.d action\npolicy exit 101\n");
        EXPECT_EQ(support::read_file(root() / "policy.copy"), policy_script);
        // symlink_status also catches a script left behind as a dangling link.
        EXPECT_FALSE(bfs::exists(bfs::symlink_status(script())));
        EXPECT_EQ(entries(root() / "usr" / "sbin"), std::vector<std::string>{});
        expect_released();
    }
}

// The script needs usr/sbin: a system without one gets it, made inside the tree.
TEST_F(chroot_test, a_system_without_usr_sbin_gets_one_for_the_script)
{
    bfs::remove(root() / "usr" / "sbin");
    configure_in_chroot(root());
    EXPECT_EQ(support::read_file(root() / "talvane.out"),
              "proc\ndev\nsys\npolicy 700 78\n"
              "installation policy-rc.d denying invoke-rc.d action\npolicy exit 101\n");
    // The usr/sbin made for the script stays afterwards as an empty real directory.
    EXPECT_TRUE(bfs::is_directory(bfs::symlink_status(root() / "usr" / "sbin")));
    EXPECT_EQ(entries(root() / "usr" / "sbin"), std::vector<std::string>{});
    expect_released();

    // Without usr, the script still goes in; the missing talvane is chroot's failure.
    bfs::remove_all(root() / "usr");
    bfs::remove(log());
    // With usr gone, usr/sbin is still made for the script, and chroot then fails to run the
    // missing talvane; everything is released before the error reaches the caller.
    EXPECT_THROW(configure_in_chroot(root()), exec::error);
    EXPECT_TRUE(bfs::is_directory(bfs::symlink_status(root() / "usr" / "sbin")));
    EXPECT_EQ(entries(root() / "usr" / "sbin"), std::vector<std::string>{});
    expect_released();
}

TEST_F(chroot_test, a_failing_talvane_ends_the_call_after_everything_is_released)
{
    talvane(3);
    // talvane's exit status 3 becomes the error code, and the message quotes the chroot command
    // with the tree.
    EXPECT_THAT([&] { configure_in_chroot(root()); },
                Throws<exec::error>(
                    AllOf(support::code_value(3),
                          support::what(HasSubstr("chroot\" \"" + root().string() + "\" ")))));
    EXPECT_TRUE(bfs::exists(root() / "talvane.out"));
    EXPECT_FALSE(bfs::exists(bfs::symlink_status(script())));
    expect_released();

    // A missing talvane is also a chroot failure, with the same cleanup.
    bfs::remove(root() / "usr" / "bin" / "talvane");
    bfs::remove(log());
    EXPECT_THROW(configure_in_chroot(root()), exec::error);
    EXPECT_FALSE(bfs::exists(bfs::symlink_status(script())));
    expect_released();
}

TEST_F(chroot_test, dev_as_a_regular_file_unbinds_proc_again)
{
    support::write_file(root() / "dev", "not a directory");
    // proc is bound before dev fails, so the error ends the call only after proc has been
    // unmounted again.
    EXPECT_THROW(configure_in_chroot(root()), bfs::filesystem_error);
    EXPECT_FALSE(mounted(root() / "proc"));
    // Only proc is unmounted: dev and sys were never bound.
    EXPECT_EQ(umounts(), std::vector<std::string>{"umount [" + (root() / "proc").string() + "]"});
    EXPECT_FALSE(bfs::exists(bfs::symlink_status(script())));
}

TEST_F(chroot_test, the_systems_own_policy_rc_d_is_put_back_as_it_was)
{
    for (int status : {0, 3}) {
        SCOPED_TRACE(status == 0 ? "talvane succeeds" : "talvane fails");
        talvane(status);
        // The mode 0751 differs from the 700 the installed script gets, so restoring it can be
        // checked.
        support::write_file(script(), "#!/bin/sh\nexit 0\n", 0751);
        struct stat before;
        ASSERT_EQ(::stat(script().c_str(), &before), 0);
        if (status == 0)
            configure_in_chroot(root());
        else
            EXPECT_THROW(configure_in_chroot(root()), exec::error);
        // During the run talvane saw the denying script, not the system's own one.
        EXPECT_EQ(support::read_file(root() / "policy.copy"), policy_script);
        struct stat after;
        ASSERT_EQ(::stat(script().c_str(), &after), 0);
        // The same inode shows the system's own file is back in usr/sbin, with its mode and
        // content unchanged.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode & 07777, 0751u);
        EXPECT_EQ(support::read_file(script()), "#!/bin/sh\nexit 0\n");
        EXPECT_EQ(entries(root() / "usr" / "sbin"), std::vector<std::string>{"policy-rc.d"});
    }
}

TEST_F(chroot_test, a_policy_rc_d_link_out_of_the_tree_is_never_written_through)
{
    const bfs::path outside = dir.root() / "outside-file";
    support::write_file(outside, "host file\n");
    // The link in usr/sbin points outside the tree.
    bfs::create_symlink(outside, script());
    configure_in_chroot(root());
    // Nothing is written through the link: the outside file keeps its content, while talvane still
    // saw the denying script.
    EXPECT_EQ(support::read_file(outside), "host file\n");
    EXPECT_EQ(support::read_file(root() / "policy.copy"), policy_script);
    EXPECT_TRUE(bfs::is_symlink(bfs::symlink_status(script())));
    // The link is back afterwards, still pointing to the same target.
    EXPECT_EQ(bfs::read_symlink(script()), outside);
}

TEST_F(chroot_test, refuses_a_path_to_the_script_that_leaves_the_tree_through_a_link)
{
    const bfs::path outside = dir.root() / "outside";
    bfs::create_directories(outside / "sbin");
    const struct {
        const char* link;
        bfs::path to;
    } cases[] = {
        {"usr", outside},
        {"usr/sbin", outside / "sbin"},
        // Not there to be made either: a missing usr/sbin is made only in the tree.
        {"usr", outside / "nothing"},
        {"usr/sbin", outside / "nothing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.link) + " to " + c.to.string());
        bfs::remove_all(root() / "usr");
        // Makes usr first when the link is usr/sbin itself.
        bfs::create_directories((root() / c.link).parent_path());
        bfs::create_directory_symlink(c.to, root() / c.link);
        EXPECT_THAT([&] { configure_in_chroot(root()); },
                    ThrowsMessage<std::runtime_error>(HasSubstr((root() / c.link).string())));
        // The outside tree is unchanged: nothing made or written there, even where the link's
        // target does not exist.
        EXPECT_EQ(entries(outside), (std::vector<std::string>{"sbin"}));
        EXPECT_EQ(entries(outside / "sbin"), std::vector<std::string>{});
        // The refusal comes before any mount.
        EXPECT_EQ(calls(), std::vector<std::string>{});
    }
}

TEST_F(chroot_test, refuses_a_mount_point_that_is_a_link)
{
    const bfs::path outside = dir.root() / "outside";
    bfs::create_directories(outside);
    for (const char* name : {"proc", "dev", "sys"}) {
        SCOPED_TRACE(name);
        bfs::remove(log());
        // Only the one name under test is a link; the others are missing and would be made in the
        // tree.
        for (const char* other : {"proc", "dev", "sys"})
            bfs::remove(root() / other);
        bfs::create_directory_symlink(outside, root() / name);
        EXPECT_THAT([&] { configure_in_chroot(root()); },
                    ThrowsMessage<std::runtime_error>(HasSubstr((root() / name).string())));
        // The directory outside the tree is never mounted on and stays empty, and no script is
        // left in the tree.
        EXPECT_FALSE(mounted(outside));
        EXPECT_EQ(entries(outside), std::vector<std::string>{});
        EXPECT_FALSE(bfs::exists(bfs::symlink_status(script())));
        for (const auto& line : calls())
            EXPECT_EQ(line.find("--bind [/" + std::string(name) + "]"), std::string::npos) << line;
    }
}
