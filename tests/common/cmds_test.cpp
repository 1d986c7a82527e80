/*
 * Checks how command vectors are built. cmd_base resolves a bare name against PATH once, when it
 * is constructed, and args() returns that stored path. exec::require_programs walks a list of
 * names and throws program_not_found for the first one that is missing. cpio's vector adds the
 * flags to create a newc archive. fakeroot makes a 0600 state file before any run and passes it as
 * both -i and -s ahead of its command; the file is gone once the wrapper is destroyed. The last
 * case kills a run so its daemon outlives it, and expects destruction to end that daemon but not a
 * process of another user.
 */
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/cmds/cmd_base.hpp"
#include "common/cmds/cpio.hpp"
#include "common/cmds/fakeroot.hpp"
#include "common/exec/find_program.hpp"
#include "common/fs/proc_file.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;

namespace {

using strings = std::vector<std::string>;

TEST(cmd_base, looks_up_names_on_path_in_order_once)
{
    support::scratch s;
    const bfs::path first = s.work() / "first", second = s.work() / "second";
    bfs::create_directories(first);
    bfs::create_directories(second);
    support::write_file(second / "tool", "#!/bin/sh\n", 0755);
    // The non-executable copy sits in the earlier PATH directory, so the lookup must skip it
    // rather than stop at the first name that exists.
    support::write_file(first / "plain", "not executable\n", 0644);
    support::write_file(second / "plain", "#!/bin/sh\n", 0755);
    bfs::create_directories(first / "sub");
    bfs::create_directories(second / "sub");  // a directory is no program
    {
        // PATH lists first before second, so a name present in both directories must resolve to
        // first unless that copy is unusable.
        const support::scoped_env path({{"PATH", first.string() + ":" + second.string()}});
        EXPECT_EQ(cmds::cmd_base("tool").args(), strings{(second / "tool").string()});
        EXPECT_EQ(cmds::cmd_base("plain").args(), strings{(second / "plain").string()});
        // Not found: named at once, not left to fail at the launch.
        for (const char* name : {"sub", "nowhere"})
            EXPECT_THAT([&] { cmds::cmd_base{name}; },
                        testing::ThrowsMessage<exec::program_not_found>(
                            testing::StrEq(std::string(name) + ": not found on PATH")));

        // Removing the file after construction does not change args(), which shows the path is
        // resolved once and stored.
        cmds::cmd_base found("tool");
        bfs::remove(second / "tool");
        EXPECT_EQ(found.args(), strings{(second / "tool").string()});  // kept from construction
    }
    // Absolute names stand as given, present or not.
    EXPECT_EQ(cmds::cmd_base("/usr/sbin/multistrap").args(), strings{"/usr/sbin/multistrap"});
    // An absolute name is not checked for existence at construction, so no program_not_found is
    // thrown.
    EXPECT_EQ(cmds::cmd_base("/no/such/program").args(), strings{"/no/such/program"});
}

TEST(require_programs, names_the_first_program_that_is_not_there)
{
    support::scratch s;
    const bfs::path bin = s.work() / "bin";
    support::write_file(bin / "tool", "#!/bin/sh\n", 0755);
    support::write_file(bin / "plain", "not executable\n", 0644);
    const support::scoped_env path({{"PATH", bin.string()}});
    // A bare name and an absolute path both pass when each names an executable regular file.
    EXPECT_NO_THROW(exec::require_programs({"tool", (bin / "tool").string()}));
    // Each row lists names in order and the message for the first unusable one: absolute paths get
    // "not found" without "on PATH", and an existing but non-executable absolute file still counts
    // as not found.
    const struct {
        strings names;
        std::string message;
    } table[] = {
        {{"tool", "plain", "nowhere"}, "plain: not found on PATH"},
        {{"nowhere", "tool"}, "nowhere: not found on PATH"},
        {{"tool", "/no/such/program"}, "/no/such/program: not found"},
        {{(bin / "plain").string()}, (bin / "plain").string() + ": not found"},
    };
    for (const auto& row : table)
        EXPECT_THAT([&] { exec::require_programs(row.names); },
                    testing::ThrowsMessage<exec::program_not_found>(testing::StrEq(row.message)));
}

TEST(cpio, creates_newc_archives)
{
    // PATH is fixed so that the resolved cpio path does not depend on the caller's environment.
    const support::scoped_env path({{"PATH", std::string("/usr/bin:/bin")}});
    EXPECT_EQ(cmds::cpio().args(), (strings{"/usr/bin/cpio", "--create", "--format=newc"}));
}

TEST(fakeroot, every_run_loads_and_saves_one_private_state_file)
{
    support::scratch s;
    support::scoped_tmpdir tmp(s.tmp());
    bfs::path state;
    {
        cmds::fakeroot fakeroot;
        state = fakeroot.state_path();
        // The state file is expected in the directory given to scoped_tmpdir, with a "tempfile-"
        // name prefix.
        EXPECT_EQ(state.parent_path(), s.tmp());
        EXPECT_EQ(state.filename().string().substr(0, 9), "tempfile-");
        // Made before any run, so the daemon writes into a file that is ours alone.
        struct stat st {};
        ASSERT_EQ(::lstat(state.c_str(), &st), 0);
        // Masking with 07777 drops the file-type bits but keeps setuid, setgid and sticky, so only
        // plain owner read and write passes.
        EXPECT_EQ(st.st_mode & 07777, 0600u);

        const std::string fr = bfs::path(cmds::cmd_base("fakeroot").args()[0]).string();
        ASSERT_FALSE(fr.empty()) << "fakeroot is not installed";

        // An empty command: the vector ends with the state path.
        EXPECT_EQ(fakeroot.args(), (strings{fr, "-i", state.string(), "-s", state.string()}));

        // The first run, from the empty state, saves ownership it faked; the second starts
        // from it.
        const bfs::path file = s.work() / "owned";
        support::write_file(file, "x");
        fakeroot.command = {"/bin/chown", "1234:5678", file.string()};
        // args() reflects the command assigned just before it, so the vector follows later changes
        // to command.
        const strings first = fakeroot.args();
        EXPECT_EQ(first, (strings{fr, "-i", state.string(), "-s", state.string(), "/bin/chown",
                                  "1234:5678", file.string()}));
        auto ran = support::run(first);
        ASSERT_EQ(ran.status, 0) << ran.err;
        ASSERT_EQ(::lstat(state.c_str(), &st), 0);
        // A non-empty file after the first run shows that the daemon saved the faked ownership
        // through -s.
        EXPECT_GT(st.st_size, 0) << "nothing saved";
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "the daemon's save kept the mode";

        fakeroot.command = {"/usr/bin/stat", "-c", "%u:%g", file.string()};
        ran = support::run(fakeroot.args());
        ASSERT_EQ(ran.status, 0) << ran.err;
        // The real chown was only faked, so 1234:5678 can come only from the state that the second
        // run loaded through -i.
        EXPECT_EQ(ran.out, "1234:5678\n");
    }
    // Leaving the block destroys the wrapper, which is expected to remove its state file.
    EXPECT_FALSE(bfs::exists(state));
    s.expect_clean();
}

TEST(fakeroot, wraps_another_command_s_vector)
{
    support::scratch s;
    support::scoped_tmpdir tmp(s.tmp());
    cmds::fakeroot fakeroot;
    cmds::cpio cpio;
    fakeroot.command = cpio.args();
    const strings v = fakeroot.args();
    const std::string st = fakeroot.state_path().string();
    // The expected vector is fakeroot's resolved path, the state path after both -i and -s, then
    // the cpio vector unchanged.
    strings expected{cmds::cmd_base("fakeroot").args()[0], "-i", st, "-s", st};
    for (const std::string& a : cpio.args())
        expected.push_back(a);
    EXPECT_EQ(v, expected);
}

// A process of the test's, killed at the end if it is still there.
struct process_of_test {
    // Takes an existing pid. The object owns it only in the sense that it kills that pid on
    // destruction.
    explicit process_of_test(pid_t id) : pid(id) {}
    // A shell command started in the background, its output elsewhere.
    explicit process_of_test(const std::string& command)
        : pid(std::stoi(support::sh(command + " >/dev/null 2>&1 & echo $!")))
    {
    }
    // Sends SIGKILL whether or not the process still runs, and ignores the result.
    ~process_of_test() { ::kill(pid, SIGKILL); }
    // Copies are deleted so that no two objects kill the same pid.
    process_of_test(const process_of_test&) = delete;
    process_of_test& operator=(const process_of_test&) = delete;

    // /proc cmdline holds the arguments separated by NUL bytes, so a prefix check on it sees
    // argv[0] first.
    std::string cmdline() const
    {
        return fs::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    }

    pid_t pid;
};

TEST(fakeroot, ends_the_daemon_a_killed_run_left_with_sigterm_and_no_process_of_another_user)
{
    support::scratch s;
    support::scoped_tmpdir tmp(s.tmp());
    const bfs::path key_file = s.work() / "key";
    // The daemon's command line ends with this option followed by the state path, which is what
    // the pgrep pattern anchors on.
    const std::string saving = "--save-file";
    std::unique_ptr<process_of_test> daemon, stranger;
    {
        cmds::fakeroot fakeroot;
        const std::string state = fakeroot.state_path().string();
        // Its command kills fakeroot, whose trap would have stopped the daemon.
        fakeroot.command = {"/bin/sh", "-c",
                            "echo $FAKEROOTKEY >'" + key_file.string() + "'; kill -KILL $PPID"};
        // The run is expected to report 128 + 9 = 137, the status for a child killed by SIGKILL.
        ASSERT_EQ(support::run(fakeroot.args()).status, 128 + SIGKILL);
        // pgrep matches full command lines of this user ending in the option and state path; stoi
        // takes the first pid printed.
        daemon = std::make_unique<process_of_test>(static_cast<pid_t>(
            std::stoi(support::sh("pgrep -u \"$(id -u)\" -f -- '" + saving + " " + state + "$'"))));
        // The same command line under another user is no daemon of ours.
        if (support::is_root()) {
            // Starts a shell under uid 65534 whose arguments end with the same words as the
            // daemon's, so a match on command line alone would also hit it.
            stranger = std::make_unique<process_of_test>(
                "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'sleep 30; :' x " +
                saving + " '" + state + "'");
            // setpriv's own command line, still ours, holds the same words.
            for (int i = 0; i < 100 && stranger->cmdline().rfind("sh", 0) != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_EQ(stranger->cmdline().rfind("sh", 0), 0u);
        }
    }
    // Once the wrapper is destroyed, the daemon's cmdline must no longer contain the option: the
    // process is gone or holds no such command line.
    EXPECT_EQ(daemon->cmdline().find(saving), std::string::npos) << "the daemon is still there";
    // On SIGTERM it removes its message queues and semaphore (keys key to key + 2); SIGKILL
    // would leave them.
    const unsigned long key = std::stoul(support::read_file(key_file));
    const std::string ipc = support::sh("ipcs");
    for (unsigned long k = key; k < key + 3; ++k) {
        char hex[24];
        // Formats each key as ipcs prints it, eight hex digits after 0x; for example key 4660
        // becomes 0x00001234.
        std::snprintf(hex, sizeof hex, "0x%08lx", k);
        EXPECT_EQ(ipc.find(hex), std::string::npos) << hex << " left in\n" << ipc;
    }
    // The stranger exists only when running as root, and it must still hold its command line after
    // cleanup.
    if (stranger) {
        EXPECT_NE(stranger->cmdline().find(saving), std::string::npos)
            << "another user's process was ended";
    }
    s.expect_clean();
}

}  // namespace
