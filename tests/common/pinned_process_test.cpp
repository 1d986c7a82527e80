/*
 * Tests that a pinned process keeps naming the one process it pinned. While that process runs it
 * can be signalled, and wait_for_end returns false at its deadline. Once the process ends,
 * wait_for_end returns true. After the process is reaped, signalling fails rather than reaching
 * whatever reuses the pid. pin_processes is checked to hand its predicate /proc/<pid> directories
 * and return the matches pinned. sleeper forks a /bin/sleep child and, unless the test reaped it,
 * kills and reaps it on destruction so no zombie outlives a test.
 */
#include "common/exec/pinned_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

const auto now = std::chrono::steady_clock::now;

// A child that sleeps until it is signalled; reaped, if it is still there, at the end.
struct sleeper {
    sleeper() : pid(::fork())
    {
        // Only the child reaches this; exit code 127 is left only if exec fails, and _exit skips
        // exit handlers copied from the parent.
        if (pid == 0) {
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~sleeper()
    {
        if (!reaped) {
            ::kill(pid, SIGKILL);
            reap();
        }
    }
    // A copy would make two destructors kill and reap the same pid.
    sleeper(const sleeper&) = delete;
    sleeper& operator=(const sleeper&) = delete;

    int reap()
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        reaped = true;
        return status;
    }

    pid_t pid;
    bool reaped = false;
};

TEST(pinned_process, signals_its_process_until_it_has_ended_and_then_none)
{
    sleeper child;
    ASSERT_GT(child.pid, 0);
    std::optional<exec::pinned_process> pin = exec::pinned_process::pin(child.pid);
    ASSERT_TRUE(pin);
    std::vector<exec::pinned_process> pinned;
    pinned.push_back(std::move(*pin));
    EXPECT_EQ(pinned[0].id(), child.pid);
    EXPECT_TRUE(pinned[0].still_alive());
    // sleep runs for 30 s, so this 100 ms deadline passes first and false means the wait timed
    // out.
    EXPECT_FALSE(exec::wait_for_end(pinned, now() + std::chrono::milliseconds(100)));

    EXPECT_TRUE(pinned[0].signal(SIGTERM));
    EXPECT_TRUE(exec::wait_for_end(pinned, now() + std::chrono::seconds(10)));
    // The status shows the end came from the SIGTERM sent above, not from sleep exiting.
    const int status = child.reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    // Its pid is free for another process now; the pidfd still names the one that ended.
    EXPECT_FALSE(pinned[0].signal(SIGKILL));
}

TEST(pinned_process, pins_the_processes_that_match_as_they_are_found)
{
    sleeper child;
    ASSERT_GT(child.pid, 0);
    const std::string dir = "/proc/" + std::to_string(child.pid);
    int asked = 0;
    const auto found = exec::pin_processes([&](const std::string& candidate) {
        // Other processes' directories are offered too; only calls about the child are counted.
        asked += candidate == dir;
        return candidate == dir;
    });
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id(), child.pid);
    // Once before it is pinned, once after.
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(exec::pin_processes([](const std::string&) { return false; }).empty());
}

}  // namespace
