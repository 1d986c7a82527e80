// A signal to this process while a runner waits: the child and what it started are stopped,
// the runner throws interrupt::interrupted, and clean-up runs still finish. Each case runs in
// a forked process of its own, since a received signal stays recorded for the process's life.

#include "common/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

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

// Runs `scenario` in a forked process with the handlers installed; its failures are reported
// on standard error and make the exit status 1.
void in_own_process(const std::function<void()>& scenario)
{
    EXPECT_EXIT(
        {
            interrupt::install();
            try {
                scenario();
            } catch (const std::exception& e) {
                std::cerr << "unexpected: " << e.what() << std::endl;
                std::_Exit(1);
            }
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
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
        EXPECT_EQ(std::string(e.what()), signal == SIGTERM  ? "interrupted by SIGTERM"
                                         : signal == SIGINT ? "interrupted by SIGINT"
                                                            : "interrupted by SIGHUP");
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
    for (const char* name : {"INT", "HUP"}) {
        in_own_process([name] {
            scratch_file pids;
            expect_interrupted(name[0] == 'I' ? SIGINT : SIGHUP, [&] {
                exec2::run(shell, "-c", signalling_script(pids.path, name));
            });
            const pid_t grandchild = read_pid(pids.path);
            ASSERT_GT(grandchild, 0);
            EXPECT_FALSE(alive(grandchild));
            EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        });
    }
}

TEST(interrupt, a_child_that_ignores_the_signal_is_killed_after_the_grace_period)
{
    const std::function<void(const std::string&)> runners[] = {
        [](const std::string& script) { exec2::run(shell, "-c", script); },
        [](const std::string& script) {
            exec::process child(std::make_shared<boost::asio::io_context>(), shell, "-c", script);
            child.wait();
        },
    };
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

TEST(interrupt, children_lead_groups_of_their_own_unless_they_keep_the_terminal)
{
    const std::string self_group = std::to_string(::getpgrp());
    exec::process own(std::make_shared<boost::asio::io_context>(), shell, "-c",
                      "ps -o pgid= -p $$");
    own.wait();
    EXPECT_NE(std::stoi(own.stdout_text()), ::getpgrp());
    exec::process kept(std::make_shared<boost::asio::io_context>(), shell, "-c",
                       "ps -o pgid= -p $$", exec::keeps_terminal());
    kept.wait();
    EXPECT_EQ(std::stoi(kept.stdout_text()), ::getpgrp());
}
