#pragma once

// Synchronous run of one host program whose output matters only when it
// fails.

#include <boost/filesystem/path.hpp>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/exec/program_error.hpp"

namespace exec2 {

// A variable put into the child's environment only (replacing a value it had
// there); the calling process's environment is left alone.
struct env_var {
    std::string name;
    std::string value;
};

// The two pipes that receive the child's standard output and standard error,
// what was read from them, and the child's exit code.
class streams {
public:
    // Makes both pipes; throws boost::process::process_error "pipe(2) failed".
    streams();
    streams(streams&&) noexcept;
    streams& operator=(streams&&) noexcept;
    streams(const streams&) = delete;
    streams& operator=(const streams&) = delete;
    ~streams();

    const std::string& out_text() const noexcept;
    const std::string& err_text() const noexcept;

    int exit_code = 0;
    // Whether a signal ended the child: exit_code is then that signal's number.
    bool signalled = false;

private:
    struct channel;
    friend struct launcher;

    std::unique_ptr<channel> out;
    std::unique_ptr<channel> err;
};

// A child that did not exit with status 0: code().value() is its exit status,
// or the number of the signal that ended it (summary() tells which).
class error : public exec::program_error {
public:
    error(exec2::streams&& output, const boost::filesystem::path& program);
    error(error&&) noexcept;
    ~error() override;
    // "stdout:\n" + standard output + "stderr:\n" + standard error.
    const char* what() const noexcept override;

private:
    exec2::streams streams;
    mutable std::string what_text;
};

namespace detail {

struct command {
    boost::filesystem::path program;
    std::vector<std::string> args;
    std::vector<env_var> env;
};

inline void add(command& cmd, const char* arg)
{
    cmd.args.emplace_back(arg);
}
inline void add(command& cmd, const std::string& arg)
{
    cmd.args.push_back(arg);
}
inline void add(command& cmd, const boost::filesystem::path& arg)
{
    cmd.args.push_back(arg.string());
}
inline void add(command& cmd, const std::vector<std::string>& args)
{
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
}
inline void add(command& cmd, const env_var& var)
{
    cmd.env.push_back(var);
}

void run(const command& cmd);

}  // namespace detail

// Runs `program` (no PATH search: an empty path fails at the launch with
// boost::process::process_error) with the arguments in order: C strings,
// std::string, paths (plain, unquoted) and vectors of strings; env_var
// arguments go into the child's environment instead. The child runs in a
// session of its own, with the null device as standard input; what it leaves
// running in its process group is ended before the run returns. Returns when
// the child exited with status 0, throws exec2::error otherwise.
template <typename... Args>
void run(const boost::filesystem::path& program, const Args&... args)
{
    detail::command cmd{program, {}, {}};
    (detail::add(cmd, args), ...);
    detail::run(cmd);
}

}  // namespace exec2
