// A signal to this process while a runner waits: the child and what it started are stopped,
// the runner throws interrupt::interrupted, and clean-up runs still finish. Each case runs in
// a forked process of its own, since a received signal stays recorded for the process's life.

#include "common/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/exec/process.hpp"
#include "common/exec2/run.hpp"
#include "common/fs/proc_file.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;

namespace {

const bfs::path shell{"/bin/sh"};

// Makes a new pseudo-terminal the controlling terminal of this process, in a session of its
// own whose group is the terminal's foreground group, as a shell starts a command under a
// terminal; returns the terminal's master side.
int take_new_terminal()
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::setsid() == -1)
        return -1;
    // The first terminal that a session leader opens becomes its controlling terminal.
    const char* name = ::ptsname(master);
    return name && ::open(name, O_RDWR) >= 0 ? master : -1;
}

// Standard input, output and error on the terminal whose master side is `master`, as a shell
// starts a command there; put back as they were when it goes.
class on_terminal {
public:
    explicit on_terminal(int master)
    {
        const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        for (int fd = 0; fd < 3; ++fd) {
            saved[fd] = ::dup(fd);
            EXPECT_EQ(::dup2(terminal, fd), fd);
        }
        ::close(terminal);
    }
    ~on_terminal()
    {
        for (int fd = 0; fd < 3; ++fd) {
            ::dup2(saved[fd], fd);
            ::close(saved[fd]);
        }
    }
    on_terminal(const on_terminal&) = delete;
    on_terminal& operator=(const on_terminal&) = delete;

private:
    int saved[3];
};

// What the terminal shows, read from its master side into `shown` until it holds every one of
// `texts`, for ten seconds at most; whether it came to hold them.
bool shows(int master, const std::vector<std::string>& texts, std::string& shown)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto all = [&] {
        for (const std::string& text : texts)
            if (shown.find(text) == std::string::npos)
                return false;
        return true;
    };
    while (!all() && std::chrono::steady_clock::now() < end) {
        pollfd ready = {master, POLLIN, 0};
        char chunk[256];
        if (::poll(&ready, 1, 100) == 1) {
            const ssize_t n = ::read(master, chunk, sizeof chunk);
            if (n > 0)
                shown.append(chunk, static_cast<std::size_t>(n));
        }
    }
    return all();
}

const ::testing::TestResult& current_result()
{
    return *::testing::UnitTest::GetInstance()->current_test_info()->result();
}

// A death test's child forwards no failure: those it met after the first `from` results of the
// test go to standard error, into the death test's message. Whether there were any.
bool report_failures(int from)
{
    bool failed = false;
    for (int i = from; i < current_result().total_part_count(); ++i) {
        const ::testing::TestPartResult& part = current_result().GetTestPartResult(i);
        if (part.failed()) {
            std::cerr << part.file_name() << ":" << part.line_number() << ": " << part.summary()
                      << std::endl;
            failed = true;
        }
    }
    return failed;
}

// Runs `scenario` in a forked process with the handlers installed, and under a terminal of its
// own when `terminal` (the scenario gets the master side, or -1); its failures are reported on
// standard error and make the exit status 1. A scenario that hangs is ended after a minute.
void in_own_process(const std::function<void(int terminal)>& scenario, bool terminal = false)
{
    EXPECT_EXIT(
        {
            ::alarm(60);
            // Failures of the cases before, in the process it was forked from, are not its own.
            const int results_before = current_result().total_part_count();
            // A child that a failing case leaves running holds none of the test's pipes.
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            const int master = terminal ? take_new_terminal() : -1;
            if (terminal && master < 0) {
                std::cerr << "no pseudo-terminal: " << std::strerror(errno) << std::endl;
                std::_Exit(1);
            }
            interrupt::install();
            try {
                scenario(master);
            } catch (const std::exception& e) {
                std::cerr << "unexpected: " << e.what() << std::endl;
                std::_Exit(1);
            }
            std::_Exit(report_failures(results_before) ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

void in_own_process(const std::function<void()>& scenario)
{
    in_own_process([&](int) { scenario(); });
}

using script_runner = std::function<void(const std::string& script)>;

// The synchronous and the asynchronous runner, each running a shell script.
const script_runner runners[] = {
    [](const std::string& script) { exec2::run(shell, "-c", script); },
    [](const std::string& script) {
        exec::process child(std::make_shared<boost::asio::io_context>(), shell, "-c", script);
        child.wait();
    },
};

// How many processes carry `mark` ("NAME=value") in their environment.
int carrying(const std::string& mark)
{
    int found = 0;
    boost::system::error_code ec;
    for (bfs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string environment = fs::read_proc_file(it->path() / "environ");
        found += ('\0' + environment).find('\0' + mark + '\0') != std::string::npos;
    }
    return found;
}

// Running, not a zombie that its new parent has yet to reap.
bool running(pid_t pid)
{
    const std::string text = fs::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z';
}

// A process that was signalled closes its files before it turns into a zombie: give it the
// moment in between.
bool alive(pid_t pid)
{
    for (int i = 0; i < 500 && running(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return running(pid);
}

// A script that starts a grandchild (pid written to `pids`), then signals its parent (us) and
// waits: the grandchild must go with it.
std::string signalling_script(const bfs::path& pids, const char* signal = "TERM")
{
    return "sleep 1000 & echo $! > '" + pids.string() + "'; kill -" + signal + " $PPID; wait";
}

pid_t read_pid(const bfs::path& file)
{
    std::ifstream in(file.string());
    pid_t pid = 0;
    in >> pid;
    return pid;
}

template <typename Run>
void expect_interrupted(int signal, const Run& run)
{
    const auto start = std::chrono::steady_clock::now();
    try {
        run();
        ADD_FAILURE() << "not interrupted";
    } catch (const interrupt::interrupted& e) {
        EXPECT_EQ(e.signal(), signal);
        EXPECT_EQ(std::string(e.what()), "interrupted by SIG" + std::string(sigabbrev_np(signal)));
    }
    // Stopped at once, not after the grandchild's sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

struct scratch_file {
    bfs::path path = bfs::temp_directory_path() / bfs::unique_path("interrupt-test-%%%%-%%%%");
    ~scratch_file() { bfs::remove(path); }
};

}  // namespace

TEST(interrupt, asynchronous_runner_stops_the_child_and_what_it_started)
{
    in_own_process([] {
        scratch_file pids;
        expect_interrupted(SIGTERM, [&] {
            exec::process child(std::make_shared<boost::asio::io_context>(), shell, "-c",
                                signalling_script(pids.path));
            child.wait();
        });
        const pid_t grandchild = read_pid(pids.path);
        ASSERT_GT(grandchild, 0);
        EXPECT_FALSE(alive(grandchild));
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
    });
}

TEST(interrupt, synchronous_runner_stops_the_child_and_what_it_started)
{
    for (const auto& [name, number] : std::vector<std::pair<const char*, int>>{
             {"INT", SIGINT}, {"HUP", SIGHUP}, {"QUIT", SIGQUIT}}) {
        in_own_process([name = name, number = number] {
            scratch_file pids;
            expect_interrupted(
                number, [&] { exec2::run(shell, "-c", signalling_script(pids.path, name)); });
            const pid_t grandchild = read_pid(pids.path);
            ASSERT_GT(grandchild, 0);
            EXPECT_FALSE(alive(grandchild));
            EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        });
    }
}

TEST(interrupt, a_child_that_ignores_the_signal_is_killed_after_the_grace_period)
{
    for (const auto& run : runners) {
        in_own_process([&] {
            scratch_file pid, termed, alive_at;
            // It notes when SIGTERM came, then goes on noting the time (all in shell builtins,
            // so that the signal ends no note) until only SIGKILL can end it.
            const auto note = [](const scratch_file& file) {
                return "read t _ < /proc/uptime; echo $t >> \"" + file.path.string() + "\"";
            };
            const std::string stubborn = "echo $$ > '" + pid.path.string() + "'; trap '" +
                                         note(termed) + "' TERM; kill -TERM $PPID; while :; do " +
                                         note(alive_at) + "; sleep 0.1; done";
            expect_interrupted(SIGTERM, [&] { run(stubborn); });
            std::ifstream term_times(termed.path.string()), alive_times(alive_at.path.string());
            double term = -1, last = -1;
            term_times >> term;
            for (double t; alive_times >> t;)
                last = t;
            ASSERT_GT(term, 0) << "no SIGTERM first";
            // The grace was kept: it lived on most of it after SIGTERM.
            EXPECT_GT(last - term, exec::child_stopper::grace_seconds - 1.5);
            EXPECT_FALSE(alive(read_pid(pid.path)));
            EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        });
    }
}

TEST(interrupt, no_child_starts_after_a_signal)
{
    in_own_process([] {
        ::kill(::getpid(), SIGTERM);
        scratch_file ran;
        const std::string script = "touch '" + ran.path.string() + "'";
        expect_interrupted(SIGTERM, [&] { exec2::run(shell, "-c", script); });
        expect_interrupted(SIGTERM, [&] {
            exec::process child(std::make_shared<boost::asio::io_context>(), shell, "-c", script);
        });
        EXPECT_THROW(interrupt::check(), interrupt::interrupted);
        EXPECT_FALSE(bfs::exists(ran.path));
    });
}

TEST(interrupt, runs_in_an_uninterruptible_scope_finish)
{
    in_own_process([] {
        {
            const interrupt::uninterruptible finishing;
            // Signalled while it runs, it still ends by itself, with its own status.
            exec::process child(std::make_shared<boost::asio::io_context>(), shell, "-c",
                                "kill -TERM $PPID; sleep 0.2; echo done");
            child.wait();
            EXPECT_EQ(child.stdout_text(), "done\n");
            exec2::run(shell, "-c", "sleep 0.1");
            EXPECT_NO_THROW(interrupt::check());
        }
        EXPECT_THROW(interrupt::check(), interrupt::interrupted);
    });
}

TEST(interrupt, children_lead_sessions_of_their_own_unless_they_keep_the_terminal)
{
    // A session leader leads its process group too.
    const std::string probe = "ps -o pgid=,sid= -p $$";
    exec::process own(std::make_shared<boost::asio::io_context>(), shell, "-c",
                      "echo $$; " + probe);
    own.wait();
    std::istringstream own_ids(own.stdout_text());
    pid_t pid = 0, group = 0, session = 0;
    own_ids >> pid >> group >> session;
    EXPECT_EQ(group, pid);
    EXPECT_EQ(session, pid);
    exec2::run(shell, "-c", "[ $(ps -o sid= -p $$) -eq $$ ] && [ $(ps -o pgid= -p $$) -eq $$ ]");
    exec::process kept(std::make_shared<boost::asio::io_context>(), shell, "-c", probe,
                       exec::keeps_terminal());
    kept.wait();
    std::istringstream kept_ids(kept.stdout_text());
    kept_ids >> group >> session;
    EXPECT_EQ(group, ::getpgrp());
    EXPECT_EQ(session, ::getsid(0));
}

TEST(interrupt, no_child_outlives_or_stalls_a_run)
{
    struct runner_case {
        const char* what;
        // Given the case's mark for the environment of what it leaves, and a file it may make.
        std::function<std::string(const std::string& mark, const std::string& file)> script;
        int signal;             // the interrupt that ends the run, or 0
        bool fails;             // or else the child's failure, or else nothing
        bool terminal = false;  // under a terminal whose foreground group the run is
    };
    // A member of the child's group that ignores SIGTERM, started before the file is made.
    const auto stubborn = [](const std::string& mark, const std::string& file,
                             const char* outputs) {
        return "(trap '' TERM; : > '" + file + "'; exec env " + mark + " sleep 60) " + outputs +
               " & while [ ! -e '" + file + "' ]; do sleep 0.01; done; ";
    };
    const runner_case cases[] = {
        {"a member that ignores SIGTERM goes with an interrupt",
         [&](const std::string& mark, const std::string& file) {
             return stubborn(mark, file, "") + "kill -TERM $PPID; wait";
         },
         SIGTERM, false},
        {"a member left after a normal end goes too",
         [&](const std::string& mark, const std::string& file) {
             return stubborn(mark, file, ">/dev/null 2>&1") + "echo left";
         },
         0, false},
        {"a child that closed its outputs and never ends is stopped",
         [](const std::string&, const std::string&) {
             return "exec >/dev/null 2>&1; kill -TERM $PPID; while :; do sleep 1; done";
         },
         SIGTERM, false},
        {"a child that opens the terminal to ask fails at once",
         [](const std::string&, const std::string&) { return "read answer </dev/tty"; }, 0, true,
         true},
    };
    int number = 0;
    for (const runner_case& c : cases) {
        for (const script_runner& run : runners) {
            SCOPED_TRACE(c.what);
            const std::string mark =
                "RUNNER_CASE=" + std::to_string(::getpid()) + "-" + std::to_string(++number);
            in_own_process(
                [&](int) {
                    scratch_file file;
                    const std::string script = c.script(mark, file.path.string());
                    if (c.signal != 0) {
                        expect_interrupted(c.signal, [&] { run(script); });
                    } else if (c.fails) {
                        EXPECT_THROW(run(script), exec::program_error);
                    } else {
                        run(script);
                    }
                    EXPECT_EQ(carrying(mark), 0);
                    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
                },
                c.terminal);
        }
    }
}

// It asks as talvane does, on both outputs, and waits for the answer: the user sees the
// question first and only then answers. What it wrote is still kept for the failure's message.
TEST(interrupt, a_child_that_keeps_the_terminal_shows_its_question_reads_it_and_ctrl_c_ends_the_run)
{
    in_own_process(
        [](int terminal) {
            const on_terminal session(terminal);
            const std::string ask =
                "echo 'choose a name' >&2; printf 'which hostname? '; read answer";
            const std::vector<std::string> question = {"choose a name", "which hostname? "};
            scratch_file answer;
            // The user answers once the question is on the screen; later, once the answer is
            // in, presses Ctrl-C.
            std::thread user([&] {
                std::string shown;
                EXPECT_TRUE(shows(terminal, question, shown)) << "shown: " << shown;
                EXPECT_EQ(::write(terminal, "alpha\n", 6), 6);
                shown.clear();
                EXPECT_TRUE(shows(terminal, question, shown)) << "shown: " << shown;
                EXPECT_EQ(::write(terminal, "beta\n", 5), 5);
                for (int i = 0; i < 3000 && !bfs::exists(answer.path); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                EXPECT_EQ(::write(terminal, "\x03", 1), 1);
            });
            try {
                exec::run_alone("sh", {"-c", (ask + "; echo \"got $answer\"; exit 3").c_str()},
                                true);
                ADD_FAILURE() << "no failure";
            } catch (const exec::error& e) {
                EXPECT_NE(std::string(e.what()).find("\nout: which hostname? got alpha\n"
                                                     "\nerr: choose a name\n"),
                          std::string::npos)
                    << e.what();
            }
            expect_interrupted(SIGINT, [&] {
                exec::process child(std::make_shared<boost::asio::io_context>(), shell, "-c",
                                    ask + "; echo \"$answer\" > '" + answer.path.string() +
                                        ".new'; mv '" + answer.path.string() + ".new' '" +
                                        answer.path.string() + "'; sleep 60",
                                    exec::keeps_terminal());
                child.wait();
            });
            user.join();
            EXPECT_EQ(support::read_file(answer.path), "beta\n");
        },
        true);
}
