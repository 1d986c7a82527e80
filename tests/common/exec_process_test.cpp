#include "common/exec/process.hpp"

#include <boost/process.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/streambuf.hpp>
#include <boost/filesystem.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "common/fs/proc_file.hpp"
#include "common/fs/unique_fd.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/support.hpp"

namespace bp = boost::process;
namespace bfs = boost::filesystem;
using ::testing::AllOf;
using ::testing::Property;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::Throws;
using ::testing::ThrowsMessage;

namespace {

const bfs::path shell{"/bin/sh"};

std::shared_ptr<boost::asio::io_context> new_loop()
{
    return std::make_shared<boost::asio::io_context>();
}

// Holds what is written to std::cerr while it lives.
struct cerr_capture {
    std::ostringstream text;
    std::streambuf* old = std::cerr.rdbuf(text.rdbuf());
    ~cerr_capture() { std::cerr.rdbuf(old); }
};

// Puts `fd` in place of our descriptor `ours` (standard input, output or error) while it lives.
struct in_place_of {
    int ours;
    int saved;
    in_place_of(int stream, int fd) : ours(stream)
    {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        saved = ::dup(ours);
        ::dup2(fd, ours);
    }
    ~in_place_of()
    {
        ::dup2(saved, ours);
        ::close(saved);
    }
};

bool process_exists(pid_t pid)
{
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// An output that nobody reads until the test does: the end our standard output is put on, and
// the end the test reads.
struct stalled_output {
    fs::unique_fd written;
    fs::unique_fd read;
};

stalled_output pipe_output()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    return {fs::unique_fd(ends[1]), fs::unique_fd(ends[0])};
}

// A pseudo-terminal in raw mode, whose line discipline changes no byte.
stalled_output terminal_output()
{
    fs::unique_fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0 || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
        throw std::runtime_error("no pseudo-terminal");
    fs::unique_fd terminal(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios raw{};
    if (terminal.get() < 0 || ::tcgetattr(terminal.get(), &raw) != 0)
        throw std::runtime_error("no pseudo-terminal");
    ::cfmakeraw(&raw);
    ::tcsetattr(terminal.get(), TCSANOW, &raw);
    return {std::move(terminal), std::move(master)};
}

// Everything `from` holds once `done` is ready, read as it comes; at most `limit` in all.
std::string drain(int from, std::future<void>& done, std::chrono::seconds limit)
{
    std::string text;
    const auto until = std::chrono::steady_clock::now() + limit;
    char chunk[65536];
    while (std::chrono::steady_clock::now() < until) {
        pollfd readable{from, POLLIN, 0};
        if (::poll(&readable, 1, 100) > 0 && (readable.revents & POLLIN)) {
            const ssize_t n = ::read(from, chunk, sizeof chunk);
            if (n > 0) {
                text.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
        }
        if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            break;
    }
    return text;
}

}  // namespace

TEST(exec_process, collects_both_streams_byte_for_byte)
{
    auto loop = new_loop();
    exec::process child(loop, shell, "-c", "printf 'out\\000put\\n\\377'; printf 'err\\001or' >&2");
    child.wait();
    EXPECT_EQ(child.stdout_text(), std::string("out\0put\n\377", 9));
    EXPECT_EQ(child.stderr_text(), std::string("err\001or"));
    EXPECT_EQ(child.exit_status(), 0);
    // Taken once, kept: a second reading and a second wait return the same.
    EXPECT_EQ(child.stdout_text(), std::string("out\0put\n\377", 9));
    EXPECT_EQ(child.stderr_text(), "err\001or");
    child.wait();
    EXPECT_TRUE(loop->stopped());
}

TEST(exec_process, vector_form_runs_its_first_element)
{
    exec::process child(new_loop(), std::vector<std::string>{"/bin/echo", "a b", "c"});
    child.wait();
    EXPECT_EQ(child.stdout_text(), "a b c\n");
}

TEST(exec_process, children_inherit_the_environment)
{
    const support::scoped_env probe({{"EXEC_PROCESS_PROBE", std::string("inherited")}});
    exec::process child(new_loop(), shell, "-c", "printf %s \"$EXEC_PROCESS_PROBE\"");
    child.wait();
    EXPECT_EQ(child.stdout_text(), "inherited");
}

TEST(exec_process, non_zero_exit_codes_become_errors)
{
    struct row {
        const char* script;
        int code;
        const char* out;
        const char* err;
        const char* summary;  // after "/bin/sh "
    };
    const row rows[] = {
        {"printf 'some output'; printf 'some error\\n' >&2; exit 3", 3, "some output",
         "some error\n", "failed with code 3"},
        {"exit 3", 3, "", "", "failed with code 3"},
        {"kill -TERM $$", 15, "", "", "was killed by signal 15 (SIGTERM)"},
        {"echo before; kill -KILL $$", 9, "before\n", "", "was killed by signal 9 (SIGKILL)"},
        {"kill -SEGV $$", 11, "", "", "was killed by signal 11 (SIGSEGV)"},
        {"exit 11", 11, "", "", "failed with code 11"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.script);
        exec::process child(new_loop(), shell, "-c", r.script);
        const std::string expected =
            std::string("\"/bin/sh\" -c ") + r.script + "\nout: " + r.out + "\nerr: " + r.err;
        for (int attempt = 0; attempt < 2; ++attempt) {
            // The summary is the line that main adds after the message.
            EXPECT_THAT([&] { child.wait(); },
                        Throws<exec::error>(AllOf(
                            support::code_value(r.code), support::system_category_code(),
                            support::what(StrEq(expected)),
                            Property(&exec::error::summary, std::string("/bin/sh ") + r.summary))))
                << "attempt " << attempt;
        }
        EXPECT_EQ(child.exit_status(), r.code);
        EXPECT_EQ(child.stdout_text(), r.out);
    }
}

TEST(exec_process, collects_megabytes_on_both_streams)
{
    // Both streams at once: a reader that finished one before the other would
    // leave the child blocked on the other pipe.
    exec::process child(new_loop(), shell, "-c",
                        "head -c 8388608 /dev/zero | tr '\\0' o & "
                        "head -c 6291456 /dev/zero | tr '\\0' e >&2; wait");
    child.wait();
    EXPECT_EQ(child.stdout_text(), std::string(8 << 20, 'o'));
    EXPECT_EQ(child.stderr_text(), std::string(6 << 20, 'e'));
}

TEST(exec_process, standard_output_to_the_null_device)
{
    exec::process child(new_loop(), shell, "-c", "echo out; echo err >&2", bp::std_out > bp::null);
    child.wait();
    EXPECT_EQ(child.stdout_text(), "");
    EXPECT_EQ(child.stderr_text(), "err\n");
}

TEST(exec_process, standard_output_to_a_file_truncates_it)
{
    support::scratch dir;
    const auto file = dir.work() / "out";
    std::ofstream(file.string()) << "a much longer text that was there before\n";
    exec::process child(new_loop(), shell, "-c", "printf new; printf err >&2", bp::std_out > file);
    child.wait();
    EXPECT_EQ(support::read_file(file), "new");
    EXPECT_EQ(child.stdout_text(), "");
    EXPECT_EQ(child.stderr_text(), "err");
}

TEST(exec_process, working_directory)
{
    support::scratch dir;
    exec::process child(new_loop(), bfs::path("/bin/pwd"), bp::start_dir = dir.work());
    child.wait();
    EXPECT_EQ(child.stdout_text(), bfs::canonical(dir.work()).string() + "\n");
}

TEST(exec_process, buffer_as_standard_input)
{
    std::string input;
    for (int i = 0; input.size() < (3u << 20); ++i)
        input += "line " + std::to_string(i) + "\n";
    boost::asio::streambuf buffer;
    std::ostream(&buffer) << input;
    exec::process child(new_loop(), bfs::path("/bin/cat"), bp::std_in < buffer);
    child.wait();
    EXPECT_EQ(child.stdout_text(), input);
}

TEST(exec_process, pipeline_on_one_loop)
{
    support::scratch dir;
    const auto file = dir.work() / "consumed";
    auto loop = new_loop();
    bp::pipe pipe;
    // The consumer keeps running a little after its input ends, so the first
    // wait must outlast it.
    exec::process consumer(loop, shell, "-c", "cat > " + file.string() + "; sleep 0.2; echo done",
                           bp::std_in < pipe);
    exec::process producer(loop, shell, "-c", "printf 'through the pipe'; echo produced >&2",
                           bp::std_out > pipe);
    producer.wait();
    EXPECT_TRUE(loop->stopped());
    EXPECT_EQ(support::read_file(file), "through the pipe");
    EXPECT_EQ(producer.stdout_text(), "");
    EXPECT_EQ(producer.stderr_text(), "produced\n");
    consumer.wait();
    EXPECT_EQ(consumer.stdout_text(), "done\n");
}

TEST(exec_process,
     only_a_child_that_keeps_the_terminal_reads_our_standard_input_and_shows_its_output)
{
    // Our standard input is a pipe of the test's own, whatever the test was started with.
    bp::pipe input;
    const in_place_of replaced(STDIN_FILENO, input.native_source());
    const std::string ours = bfs::read_symlink("/proc/self/fd/0").string() + "\n";
    const std::string probe = "readlink /proc/self/fd/0";
    testing::internal::CaptureStdout();
    exec::process own_group(new_loop(), shell, "-c", probe);
    own_group.wait();
    EXPECT_EQ(own_group.stdout_text(), "/dev/null\n");
    EXPECT_EQ(exec::run_alone("sh", {"-c", probe.c_str()}), "/dev/null\n");
    // A question reads end of file and fails instead of stopping the run.
    EXPECT_THROW(exec::run_alone("sh", {"-c", "read answer"}), exec::error);
    exec::process kept(new_loop(), shell, "-c", probe, exec::keeps_terminal());
    kept.wait();
    EXPECT_EQ(kept.stdout_text(), ours);
    EXPECT_EQ(exec::run_alone("sh", {"-c", probe.c_str()}, true), ours);
    // Shown as well as kept: what the two that keep the terminal wrote, and nothing else.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ours + ours);
    // A redirection of the caller's still takes the place of the null device.
    bp::pipe given;
    exec::process redirected(new_loop(), shell, "-c", probe, bp::std_in < given);
    redirected.wait();
    EXPECT_NE(redirected.stdout_text(), "/dev/null\n");
    EXPECT_NE(redirected.stdout_text(), ours);
}

// The terminal copy never holds up the loop: while our output takes nothing, the child's other
// output is still read and the child ends; what the output was shown comes through in order once
// it is read, whole up to the copy's bound, and the collected text is whole in any case.
TEST(exec_process, a_stalled_terminal_holds_up_neither_the_other_output_nor_the_end)
{
    struct case_ {
        const char* name;
        std::function<stalled_output()> make;
        int lines;  // of standard output
        bool shown_whole;
    };
    const case_ cases[] = {
        {"a pipe nobody reads", pipe_output, 60000, true},
        {"a terminal nobody reads", terminal_output, 60000, true},
        {"more than the copy holds", pipe_output, 450000, false},
    };
    support::scratch dir;
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        const bfs::path ended = dir.root() / "ended";
        bfs::remove(ended);
        const std::string script =
            "seq " + std::to_string(c.lines) + "; seq 20000 >&2; : > '" + ended.string() + "'";
        const std::string out = support::sh("seq " + std::to_string(c.lines));
        const std::string err = support::sh("seq 20000");
        stalled_output output = c.make();
        bool child_ended = false;
        std::string shown;
        std::optional<exec::process> child;
        {
            const in_place_of stalled(STDOUT_FILENO, output.written.get());
            // What is shown of the child's standard error goes nowhere.
            const fs::unique_fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
            const in_place_of quiet(STDERR_FILENO, null.get());
            child.emplace(new_loop(), shell, "-c", script, exec::keeps_terminal());
            std::future<void> waited = std::async(std::launch::async, [&child] { child->wait(); });
            // Bounded only against a hang: the child ends at once unless the copy blocks.
            for (int i = 0; i < 1200 && !child_ended; ++i) {
                child_ended = bfs::exists(ended);
                if (!child_ended)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            shown = drain(output.read.get(), waited, std::chrono::seconds(120));
            waited.get();
        }
        EXPECT_TRUE(child_ended) << "the child stalled behind our output";
        EXPECT_TRUE(child->stdout_text() == out);
        EXPECT_TRUE(child->stderr_text() == err);
        if (c.shown_whole) {
            EXPECT_TRUE(shown == out) << shown.size() << " of " << out.size() << " bytes shown";
        } else {
            EXPECT_LT(shown.size(), out.size());
            EXPECT_GT(shown.size(), 0u);
            EXPECT_TRUE(out.compare(0, shown.size(), shown) == 0) << "not shown in order";
        }
    }
}

TEST(exec_process, a_helper_left_holding_the_pipes_does_not_hold_the_run)
{
    // The helper runs outside the child's group, so it is not ended with it; its pid is the
    // child's standard output.
    const std::string script = "setsid sleep 30 & echo $!; echo done >&2";
    const std::function<std::string()> roads[] = {
        [&] {
            exec::process child(new_loop(), shell, "-c", script);
            child.wait();
            EXPECT_EQ(child.stderr_text(), "done\n");
            return child.stdout_text();
        },
        [&] {
            exec::process child(new_loop(), shell, "-c", script + "; exit 3");
            EXPECT_THROW(child.wait(), exec::error);
            return child.stdout_text();
        },
        [&] {
            return exec::run_alone("sh", {"-c", script.c_str()});
        },
        [&] {
            return exec::run_alone("sh", {"-c", script.c_str()}, true);
        },
    };
    for (const auto& road : roads) {
        const auto start = std::chrono::steady_clock::now();
        const std::string out = road();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        const pid_t helper = std::atoi(out.c_str());
        ASSERT_GT(helper, 0) << out;
        // What was read before the reading was cut is kept.
        EXPECT_EQ(out, std::to_string(helper) + "\n");
        EXPECT_TRUE(process_exists(helper));
        ::kill(helper, SIGKILL);
    }
}

TEST(exec_process, destroying_a_runner_kills_and_reaps_its_child)
{
    pid_t pid;
    {
        exec::process child(new_loop(), bfs::path("/bin/sleep"), "1000");
        pid = 0;
        // The child's pid is the only sleep 1000 whose parent is this process.
        for (bfs::directory_iterator it("/proc"), end; it != end; ++it) {
            const std::string line = fs::read_proc_file(it->path() / "stat");
            if (line.find(')') == std::string::npos)
                continue;
            std::istringstream fields(line.substr(line.rfind(')') + 2));
            char state;
            pid_t parent;
            fields >> state >> parent;
            if (parent == ::getpid() && line.find("(sleep)") != std::string::npos)
                pid = std::stoi(it->path().filename().string());
        }
        ASSERT_NE(pid, 0);
        ASSERT_TRUE(process_exists(pid));
    }
    EXPECT_FALSE(process_exists(pid));  // killed and reaped: not even a zombie
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(exec_process, destroying_runners_that_were_never_waited)
{
    auto loop = new_loop();
    bp::pipe pipe;
    {
        // One child still reads its input, the other has ended unseen by the loop.
        exec::process waiting(loop, bfs::path("/bin/cat"), bp::std_in < pipe);
        exec::process quick(loop, shell, "-c", "exit 0");
        ::usleep(200000);
    }
    // Neither is left, not even as a zombie.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(exec_process, program_missing_from_path)
{
    const auto program = bp::search_path("exec-test-no-such-program", boost::this_process::path());
    ASSERT_TRUE(program.empty());
    cerr_capture err;
    EXPECT_THAT(
        [&] { exec::process child(new_loop(), program, "-L", "root", bfs::path("/dev/sda2")); },
        Throws<bp::process_error>(
            AllOf(support::what(
                      StrEq("execve failed: No such file or directory: program not found on PATH")),
                  support::code_value(ENOENT))));
    EXPECT_EQ(err.text.str(), "execing: \"\" -L root \"/dev/sda2\" \n");
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child was started
}

TEST(exec_process, a_program_missing_from_path_is_named_before_any_launch)
{
    const std::string name = "exec-test-no-such-program";
    cerr_capture err;
    const std::function<void()> roads[] = {
        [&] { exec::run(name.c_str(), bfs::path("/a"), bfs::path("/b")); },
        [&] {
            exec::run_alone(name.c_str(), {"-L", "root"});
        },
        [&] {
            exec::run_alone(name.c_str(), {"-L", "root"}, true);
        },
        [&] { exec::process(new_loop(), exec::find_program(name), "-n", "esp"); },
    };
    for (const auto& road : roads)
        EXPECT_THAT(road, ThrowsMessage<exec::program_not_found>(
                              StrEq("exec-test-no-such-program: not found on PATH")));
    // No "execing:" line with an empty program: nothing was launched.
    EXPECT_EQ(err.text.str(), "");
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(exec_process, program_that_cannot_be_executed)
{
    support::scratch dir;
    const auto script = dir.work() / "not-executable";
    std::ofstream(script.string()) << "#!/bin/sh\n";
    cerr_capture err;
    // The launch's own text does not say which program it was.
    EXPECT_THAT(
        [&] {
            exec::process(new_loop(), std::vector<std::string>{script.string(), "--verbose"});
        },
        ThrowsMessage<bp::process_error>(
            StrEq("execve failed: Permission denied: " + script.string())));
    EXPECT_EQ(err.text.str(), "execing: " + script.string() + " --verbose \n");
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // the forked child is reaped
}

TEST(exec_process, failed_redirection_leaves_no_child)
{
    support::scratch dir;
    cerr_capture err;
    // An output file that cannot be opened fails the redirection in the child.
    // Boost 1.74 reads the child's report with one read(2) of what the child
    // writes in three, so under load its text can come out garbled; the code
    // is always right.
    EXPECT_THAT(
        [&] {
            exec::process(new_loop(), shell, "-c", "sleep 1000",
                          bp::std_out > dir.work() / "none" / "out");
        },
        Throws<bp::process_error>(support::code_value(EBADF)));
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(exec_process, run_finds_the_program_on_path)
{
    support::scratch dir;
    const bfs::path a = dir.work() / "a", b = dir.work() / "b";
    std::ofstream(a.string()) << "one";
    std::ofstream(b.string()) << "two";
    auto same = exec::run("cp", a, dir.work() / "c");
    EXPECT_EQ(same.exit_status(), 0);
    EXPECT_EQ(support::read_file(dir.work() / "c"), "one");
    const std::string head = "\"" + bp::search_path("cmp").string() + "\" \"" + a.string() +
                             "\" \"" + b.string() + "\" \nout: ";
    EXPECT_THAT([&] { exec::run("cmp", a, b); },
                Throws<exec::error>(AllOf(support::code_value(1), support::what(StartsWith(head)))))
        << "cmp of different files";
}

TEST(print_args, writes_the_command_text)
{
    struct row {
        std::function<void(std::ostream&)> print;
        std::string text;
    };
    boost::asio::streambuf buffer;
    const row rows[] = {
        {[](std::ostream& os) {
             exec::print_args(os, bfs::path("/sbin/mkfs.ext4"), "-L", "root",
                              bfs::path("/dev/sda2"));
         },
         "\"/sbin/mkfs.ext4\" -L root \"/dev/sda2\" "},
        {[](std::ostream& os) { exec::print_args(os, bfs::path("/bin/efibootmgr"), "--verbose"); },
         "\"/bin/efibootmgr\" --verbose"},
        {[](std::ostream& os) {
             exec::print_args(os, bfs::path("/x"), std::string("label"), "--bind",
                              bfs::path("a \"b\" & c"));
         },
         "\"/x\" label --bind \"a &\"b&\" && c\" "},
        {[](std::ostream& os) {
             exec::print_args(os, std::vector<std::string>{"/usr/bin/fakeroot", "-s", "state"});
         },
         "/usr/bin/fakeroot -s state "},
        {[&](std::ostream& os) {
             exec::print_args(os, std::vector<std::string>{"cpio"}, bp::start_dir = "/",
                              bp::std_out > bp::null);
         },
         "cpio "},
        {[](std::ostream& os) { exec::print_args(os, bfs::path(), "-n", "esp"); }, "\"\" -n esp"},
    };
    for (const auto& r : rows) {
        std::ostringstream os;
        r.print(os);
        EXPECT_EQ(os.str(), r.text);
    }
}

// Without a child (fork refused), every value carries a broken promise, which
// is thrown once and then read as the kept default. Runs in a child process of
// the test, as an unprivileged user with no processes allowed.
void run_with_fork_refused()
{
    rlimit none{0, 0};
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::setrlimit(RLIMIT_NPROC, &none) != 0)
        std::_Exit(2);
    cerr_capture err;
    exec::process child(new_loop(), shell, "-c", "exit 0");
    int failures = 0;
    try {
        child.wait();
    } catch (const std::future_error& e) {
        if (std::string(e.what()) == "std::future_error: Broken promise")
            ++failures;
    }
    try {
        child.stdout_text();
    } catch (const std::future_error&) {
        ++failures;
    }
    const bool kept = child.stdout_text().empty() && child.exit_status() == 0;
    std::_Exit(failures == 2 && kept && err.text.str().empty() ? 0 : 1);
}

TEST(exec_process, fork_failure_leaves_broken_promises)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to an unprivileged user";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_with_fork_refused(), ::testing::ExitedWithCode(0), "");
}
