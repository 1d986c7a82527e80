#include "common/exec/child_reaper.hpp"
#include "common/exec/find_program.hpp"
#include "common/exec/process_group.hpp"
#include "common/exec2/run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exception.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/search_path.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/fs/proc_file.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::Property;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::Throws;
using ::testing::ThrowsMessage;

namespace {

const bfs::path shell{"/bin/sh"};

// A shell script run with exec2::run, for EXPECT_THAT.
template <typename... Args>
auto script(const std::string& text, const Args&... args)
{
    return [=] { exec2::run(shell, "-c", text, "sh", args...); };
}

// The exec2::error of the shell that exited with `code` (or was ended by that
// signal) and whose output made `message`. The summary that main adds after
// the message names the shell even when it wrote nothing, and says how it
// ended: `ended`, or by default that it failed with that code.
auto failure(int code, const std::string& message, std::string ended = "")
{
    if (ended.empty())
        ended = "failed with code " + std::to_string(code);
    return Throws<exec2::error>(AllOf(support::code_value(code), support::system_category_code(),
                                      support::what(StrEq(message)),
                                      Property(&exec2::error::program, "/bin/sh"),
                                      Property(&exec2::error::summary, "/bin/sh " + ended)));
}

// What this process writes to its own descriptors 1 and 2 while it lives.
struct output_capture {
    FILE* file = std::tmpfile();
    int saved_out = ::dup(1);
    int saved_err = ::dup(2);
    output_capture()
    {
        ::dup2(fileno(file), 1);
        ::dup2(fileno(file), 2);
    }
    std::string text()
    {
        std::fflush(nullptr);
        std::string all;
        std::rewind(file);
        for (int c; (c = std::fgetc(file)) != EOF;)
            all += static_cast<char>(c);
        return all;
    }
    ~output_capture()
    {
        ::dup2(saved_out, 1);
        ::dup2(saved_err, 2);
        ::close(saved_out);
        ::close(saved_err);
        std::fclose(file);
    }
};

// Gone, or a zombie that its new parent has yet to reap, within a few seconds.
bool ends(pid_t pid)
{
    for (int i = 0; i < 500; ++i) {
        const std::string stat = fs::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
        if (stat.empty() || stat.find(") Z") != std::string::npos)
            return true;
        ::usleep(10000);
    }
    return false;
}

}  // namespace

TEST(exec2_run, success_prints_nothing)
{
    output_capture captured;
    exec2::run(shell, "-c", "echo out; echo 'some warning' >&2");
    EXPECT_EQ(captured.text(), "");
}

TEST(exec2_run, reads_both_streams_at_once)
{
    // Standard error is written whole before standard output: a run that read
    // standard output to its end first would stall here.
    EXPECT_THAT(script("head -c 4194304 /dev/zero | tr '\\0' e >&2; "
                       "head -c 3145728 /dev/zero | tr '\\0' o; exit 1"),
                failure(1, "stdout:\n" + std::string(3 << 20, 'o') + "stderr:\n" +
                               std::string(4 << 20, 'e')));
    exec2::run(shell, "-c", "head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero");
}

TEST(exec2_run, failures_carry_both_outputs_and_the_exit_code)
{
    struct row {
        const char* script;
        int code;
        const char* message;
        const char* ended = "";  // in the summary; by default "failed with code <code>"
    };
    const row rows[] = {
        {"echo one line; exit 3", 3, "stdout:\none line\nstderr:\n"},
        {"exit 1", 1, "stdout:\nstderr:\n"},
        {"printf out; printf err >&2; exit 255", 255, "stdout:\noutstderr:\nerr"},
        {"echo going; kill -TERM $$", 15, "stdout:\ngoing\nstderr:\n",
         "was killed by signal 15 (SIGTERM)"},
        {"kill -KILL $$", 9, "stdout:\nstderr:\n", "was killed by signal 9 (SIGKILL)"},
        {"kill -SEGV $$", 11, "stdout:\nstderr:\n", "was killed by signal 11 (SIGSEGV)"},
        {"exit 11", 11, "stdout:\nstderr:\n"},
        // A signal numbered like a success is still a failure.
        {"kill -HUP $$", 1, "stdout:\nstderr:\n", "was killed by signal 1 (SIGHUP)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.script);
        EXPECT_THAT(script(r.script), failure(r.code, r.message, r.ended));
    }
}

TEST(exec2_run, arguments_reach_the_child_unchanged)
{
    const bfs::path odd{"/tmp/a dir/with \"quotes\" & 'more'"};
    EXPECT_THAT(script("printf '[%s]' \"$@\"; exit 7", odd, std::string("two words"),
                       std::vector<std::string>{"v1", "", "v3"}, std::vector<std::string>{},
                       "last"),
                failure(7, "stdout:\n[" + odd.string() + "][two words][v1][][v3][last]stderr:\n"));
}

TEST(exec2_run, adds_environment_variables_for_the_child_only)
{
    const support::scoped_env parent({{"EXEC2_PROBE", "parent"}, {"EXEC2_FRESH", ""}});
    EXPECT_THAT(script("printf '%s %s %s' \"$EXEC2_PROBE\" \"$EXEC2_FRESH\" \"$HOME\"; exit 1",
                       exec2::env_var{"EXEC2_PROBE", "1"}, exec2::env_var{"EXEC2_FRESH", "new"}),
                failure(1, std::string("stdout:\n1 new ") + std::getenv("HOME") + "stderr:\n"));
    EXPECT_STREQ(std::getenv("EXEC2_PROBE"), "parent");
    EXPECT_EQ(std::getenv("EXEC2_FRESH"), nullptr);
    // Without variables the child sees the environment as it is.
    EXPECT_THAT(script("printf %s \"$EXEC2_PROBE\"; exit 1"),
                failure(1, "stdout:\nparentstderr:\n"));
}

TEST(exec2_run, standard_input_is_the_null_device)
{
    // A question reads end of file and fails instead of stopping the run.
    EXPECT_THAT(script("readlink /proc/self/fd/0; read answer"),
                failure(1, "stdout:\n/dev/null\nstderr:\n"));
}

TEST(exec2_run, program_missing_from_path)
{
    const auto program = boost::process::search_path("exec2-test-no-such-program");
    ASSERT_TRUE(program.empty());
    output_capture captured;
    // Were the empty program taken for "search the first argument", sh would run.
    EXPECT_THAT([&] { exec2::run(program, "sh", "-c", "exit 0"); },
                ThrowsMessage<boost::process::process_error>(
                    StrEq("execve failed: No such file or directory: program not found on PATH")));
    EXPECT_EQ(captured.text(), "");
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(exec2_run, a_program_missing_from_path_is_named_before_any_launch)
{
    output_capture captured;
    EXPECT_THAT(
        [] { exec2::run(exec::find_program("exec2-test-no-such-program"), "-c", "exit 0"); },
        ThrowsMessage<exec::program_not_found>(
            StrEq("exec2-test-no-such-program: not found on PATH")));
    EXPECT_EQ(captured.text(), "");
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(exec2_run, program_that_cannot_be_executed_is_named)
{
    // The launch's own text does not say which program it was.
    EXPECT_THAT([] { exec2::run(bfs::path("/etc/hostname")); },
                ThrowsMessage<boost::process::process_error>(
                    AllOf(StartsWith("execve failed: "), EndsWith(": /etc/hostname"))));
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(exec2_run, a_helper_left_holding_the_pipes_does_not_hold_the_run)
{
    support::scratch dir;
    const bfs::path pid_file = dir.work() / "helper";
    // The helper runs outside the child's group, so it is not ended with it.
    const std::string script = "setsid sleep 30 & echo $! > '" + pid_file.string() + "'; echo $!";
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        std::string message;
        const auto start = std::chrono::steady_clock::now();
        try {
            exec2::run(shell, "-c", script + (fails ? "; exit 3" : ""));
        } catch (const exec2::error& e) {
            message = e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        const pid_t helper = std::atoi(support::read_file(pid_file).c_str());
        ASSERT_GT(helper, 0);
        // What was read before the reading was cut is kept.
        EXPECT_EQ(message, fails ? "stdout:\n" + std::to_string(helper) + "\nstderr:\n" : "");
        EXPECT_EQ(::kill(helper, SIGKILL), 0);  // left running, not waited for
    }
}

TEST(exec2_run, a_runner_left_before_its_wait_ends_the_group_and_reaps_the_child)
{
    support::scratch dir;
    const bfs::path pid_file = dir.work() / "grandchild";
    exec::child_stopper stopper(true);
    {
        boost::process::child child(
            boost::process::exe = shell.string(),
            boost::process::args = {"-c",
                                    "sleep 1000 & echo $! > '" + pid_file.string() + "'; wait"},
            exec::process_group(true));
        stopper.started(child.id());
        const exec::child_reaper reaper(child, stopper);
        for (int i = 0; i < 500 && fs::read_proc_file(pid_file).empty(); ++i)
            ::usleep(10000);
    }
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // not even a zombie
    EXPECT_EQ(errno, ECHILD);
    const pid_t grandchild = std::atoi(support::read_file(pid_file).c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(ends(grandchild));
}

TEST(exec2_run, error_keeps_its_output_after_a_move)
{
    try {
        exec2::run(shell, "-c", "echo kept; exit 4");
    } catch (exec2::error& e) {
        exec2::error moved = std::move(e);
        EXPECT_STREQ(moved.what(), "stdout:\nkept\nstderr:\n");
        EXPECT_EQ(moved.code().value(), 4);
        EXPECT_EQ(moved.summary(), "/bin/sh failed with code 4");
        return;
    }
    ADD_FAILURE() << "no exec2::error";
}
