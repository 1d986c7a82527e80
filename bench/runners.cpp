// The two child-process runners against plain system calls: the cost of
// starting and waiting for a trivial child, and the throughput of collecting
// a large standard output.

#include "common/exec/process.hpp"
#include "common/exec2/run.hpp"

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace {

const boost::filesystem::path true_program{"/bin/true"};
const boost::filesystem::path shell{"/bin/sh"};

// The shell replaces itself with head through exec, so the child is a single process whose exit
// status is head's; 16 MiB gives "exec head -c 16777216 /dev/zero".
std::string head_command(std::int64_t bytes)
{
    return "exec head -c " + std::to_string(bytes) + " /dev/zero";
}

void plain_start_and_wait(benchmark::State& state)
{
    for (auto _ : state) {
        pid_t pid = ::fork();
        // In the child: if execl returns, the program could not be started, and status 127 makes
        // the parent mark the iteration as failed.
        if (pid == 0) {
            ::execl(true_program.c_str(), true_program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status;
        while (::waitpid(pid, &status, 0) == -1) {}
        // Only a normal exit with status 0 counts as a successful start.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("child failed");
    }
}

void exec_process_start_and_wait(benchmark::State& state)
{
    for (auto _ : state) {
        // Each iteration builds its own io_context, so setting up the event loop is part of the
        // time measured.
        exec::process child(std::make_shared<boost::asio::io_context>(), true_program);
        child.wait();
    }
}

void exec2_run_start_and_wait(benchmark::State& state)
{
    for (auto _ : state)
        exec2::run(true_program);
}

// The child writes state.range(0) bytes; the parent reads them into a string
// through a pipe, as a hand-written program would.
void plain_pipe_collect(benchmark::State& state)
{
    const std::string command = head_command(state.range(0));
    for (auto _ : state) {
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe");
        pid_t pid = ::fork();
        // The child points its standard output at the pipe's write end and closes both originals
        // before running the shell.
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execl(shell.c_str(), shell.c_str(), "-c", command.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string text;
        char buffer[65536];
        ssize_t n;
        // Reads in 64 KiB chunks until end of file, which comes only once every write end is
        // closed; that is why the parent closes fds[1] first.
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, n);
        ::close(fds[0]);
        int status;
        ::waitpid(pid, &status, 0);
        // A short read marks the run as failed rather than reporting throughput for less data than
        // asked.
        if (text.size() != static_cast<std::size_t>(state.range(0)))
            state.SkipWithError("short");
        benchmark::DoNotOptimize(text.data());
    }
    // Bytes processed are iterations times size; for example, 10 iterations of 16 MiB report 160
    // MiB.
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}

void exec_process_collect(benchmark::State& state)
{
    const std::string command = head_command(state.range(0));
    for (auto _ : state) {
        exec::process child(std::make_shared<boost::asio::io_context>(), shell, "-c", command);
        child.wait();
        if (child.stdout_text().size() != static_cast<std::size_t>(state.range(0)))
            state.SkipWithError("short");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}

// exec2 keeps the output only for the message of a failure.
void exec2_run_collect(benchmark::State& state)
{
    // No exec here: the shell must still run "exit 1" after head, so that run fails and keeps the
    // output for its error.
    const std::string command = "head -c " + std::to_string(state.range(0)) + " /dev/zero; exit 1";
    for (auto _ : state) {
        try {
            exec2::run(shell, "-c", command);
            // Reached only if run returned without throwing, which means the output was never
            // collected.
            state.SkipWithError("no failure");
        } catch (const exec2::error& e) {
            benchmark::DoNotOptimize(e.code());
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}

constexpr std::int64_t MiB = 1 << 20;

}  // namespace

BENCHMARK(plain_start_and_wait)->Unit(benchmark::kMicrosecond);
BENCHMARK(exec_process_start_and_wait)->Unit(benchmark::kMicrosecond);
BENCHMARK(exec2_run_start_and_wait)->Unit(benchmark::kMicrosecond);
// Multiplier 4 from 16 to 256 MiB gives sizes of 16, 64 and 256 MiB, and oN fits the time linearly
// in those byte counts.
BENCHMARK(plain_pipe_collect)
    ->RangeMultiplier(4)
    ->Range(16 * MiB, 256 * MiB)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(exec_process_collect)
    ->RangeMultiplier(4)
    ->Range(16 * MiB, 256 * MiB)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(exec2_run_collect)
    ->RangeMultiplier(4)
    ->Range(16 * MiB, 256 * MiB)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

BENCHMARK_MAIN();
