#pragma once

// Asynchronous runner: one child process on a caller's event loop, whose
// standard output, standard error and exit code are collected while the loop
// runs.

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/process/args.hpp>
#include <boost/process/async.hpp>
#include <boost/process/async_pipe.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exception.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>

#include "common/exec/error.hpp"
#include "common/exec/failed_start_reaper.hpp"
#include "common/exec/find_program.hpp"
#include "common/exec/interrupt_watch.hpp"
#include "common/exec/output_bound.hpp"
#include "common/exec/output_collector.hpp"
#include "common/exec/process_group.hpp"
#include "common/exec/run_alone.hpp"
#include "common/exec/start_failure.hpp"
#include "common/interrupt.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <iostream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace exec {

namespace detail {

template <typename T>
using bare = std::remove_cv_t<std::remove_reference_t<T>>;

template <typename T>
constexpr bool is_c_string = std::is_same<std::decay_t<T>, const char*>::value ||
                             std::is_same<std::decay_t<T>, char*>::value;

// The last C string of a command carries no trailing blank; every other word
// does.
template <typename T>
void print_arg(std::ostream& os, const T& arg, bool last)
{
    using type = bare<T>;
    if constexpr (std::is_same<type, boost::filesystem::path>::value) {
        os << arg << ' ';
    } else if constexpr (is_c_string<T>) {
        os << arg;
        if (!last)
            os << ' ';
    } else if constexpr (std::is_same<type, std::string>::value) {
        os << arg << ' ';
    } else if constexpr (std::is_same<type, std::vector<std::string>>::value) {
        for (const auto& w : arg)
            os << w << ' ';
    } else if constexpr (std::is_same<type, std::vector<word>>::value) {
        for (std::size_t i = 0; i < arg.size(); ++i) {
            if (arg[i].type == word::kind::path)
                print_arg(os, boost::filesystem::path(arg[i].value), false);
            else if (arg[i].type == word::kind::c_string)
                print_arg(os, arg[i].value.c_str(), last && i + 1 == arg.size());
            else
                print_arg(os, arg[i].value, false);
        }
    } else {
        // A launch property names no word of the command.
        (void)os;
        (void)arg;
        (void)last;
    }
}

}  // namespace detail

// Writes the command text of an argument list (with any launch properties,
// which add nothing) to `os`.
template <typename... Args>
void print_args(std::ostream& os, const Args&... args)
{
    std::size_t remaining = sizeof...(Args);
    (detail::print_arg(os, args, --remaining == 0), ...);
}

class process {
public:
    // Starts `program` with its arguments and launch properties (Boost.Process
    // initialisers) on `loop`. An empty program path means "not found". Unless
    // it keeps the terminal, it runs in a session of its own, and its standard
    // input, unless given, is the null device; what it leaves running in its
    // process group is ended by wait, or when the runner goes.
    template <typename... Args>
    process(std::shared_ptr<boost::asio::io_context> loop,
            const boost::filesystem::path& executable, Args&&... args)
        : process(
              launch(std::move(loop), executable.string(), executable, std::forward<Args>(args)...))
    {
    }

    // Starts argv[0] with the other elements as its arguments.
    template <typename... Props>
    process(std::shared_ptr<boost::asio::io_context> loop, const std::vector<std::string>& argv,
            Props&&... props)
        : process(launch(std::move(loop), argv.empty() ? std::string() : argv.front(), argv,
                         std::forward<Props>(props)...))
    {
    }

    process(process&&) noexcept = default;
    process& operator=(process&&) = delete;
    process(const process&) = delete;
    process& operator=(const process&) = delete;
    ~process();

    // Runs the loop until every child on it has ended and its pipes are done
    // (read to their end, or for output_bound::seconds after the child's end);
    // throws exec::error when this child's exit code is not 0.
    void wait();

    const std::string& stdout_text();
    const std::string& stderr_text();
    int exit_status();

private:
    friend class error;

    // Starts the child; the runner comes into being only once it has started.
    // Launch properties are taken by non-const reference: Boost.Process
    // initialisers change as the child starts.
    template <typename... Args>
    static process launch(std::shared_ptr<boost::asio::io_context> context,
                          const std::string& program, Args&&... args);

    process(boost::process::child started, std::shared_ptr<detail::interrupt_watch> stopper,
            std::shared_ptr<detail::output_bound> reading,
            std::shared_ptr<boost::asio::io_context> loop, std::string command,
            std::unique_ptr<std::future<std::string>> out_future,
            std::unique_ptr<std::future<std::string>> err_future,
            std::unique_ptr<std::future<int>> exit_future, std::string executable);

    boost::process::child child;
    std::shared_ptr<detail::interrupt_watch> watch;
    std::shared_ptr<detail::output_bound> bound;
    std::shared_ptr<boost::asio::io_context> context;
    std::string command_line;
    std::unique_ptr<std::future<std::string>> out;
    std::unique_ptr<std::future<std::string>> err;
    std::unique_ptr<std::future<int>> exit;
    std::string program;
    std::string out_text;
    std::string err_text;
    int exit_code = 0;
};

namespace detail {

// The words after the program: a vector names the program in its first
// element, which is given to Boost separately.
// Boost takes every argument as it is, but for the words of run_alone.
template <typename T>
T& boost_arg(T& arg)
{
    return arg;
}
inline std::vector<std::string> boost_arg(const std::vector<word>& words)
{
    std::vector<std::string> plain;
    for (const word& w : words)
        plain.push_back(w.value);
    return plain;
}

inline std::vector<std::string> after_program(const std::vector<std::string>& argv)
{
    return argv.empty() ? argv : std::vector<std::string>(argv.begin() + 1, argv.end());
}

// Boost opens an output file without truncating it; the file is to hold
// exactly what the child writes.
template <typename T>
void prepare(T&)
{
}
template <int p1, int p2>
void prepare(boost::process::detail::posix::file_out<p1, p2>& file)
{
    struct stat info;
    if (::fstat(file.handle, &info) == 0 && S_ISREG(info.st_mode))
        (void)::ftruncate(file.handle, 0);
}

template <typename... Args>
constexpr bool keeps_terminal_among()
{
    return (std::is_same<bare<Args>, keeps_terminal>::value || ...);
}

// The first argument is the program, which is given separately.
template <typename First, typename... Rest>
boost::process::child start_child(const std::string& program, boost::asio::io_context& loop,
                                  std::future<std::string>& out, std::future<std::string>& err,
                                  std::future<int>& exit,
                                  const std::shared_ptr<interrupt_watch>& watch,
                                  const std::shared_ptr<output_bound>& bound,
                                  const process_group& group, const First& first, Rest&... rest)
{
    namespace bp = boost::process;
    // Boost would take an empty program to mean "the next word is the
    // command" and search PATH for it: refuse it the way execve would.
    if (program.empty())
        throw bp::process_error(std::error_code(ENOENT, std::system_category()), "execve failed");
    (prepare(rest), ...);
    // A child that keeps the terminal may ask there: its question must be seen as it is asked.
    constexpr bool shown = keeps_terminal_among<Rest...>();
    output_collector out_collector(loop, out, shown ? STDOUT_FILENO : -1);
    output_collector err_collector(loop, err, shown ? STDERR_FILENO : -1);
    failed_start_reaper reaper;
    // Stops the interrupt's wait on the loop once the child has ended, so the loop runs out,
    // and bounds the reading of what it left in its pipes.
    std::function<void(int, const std::error_code&)> ended = [watch,
                                                              bound](int, const std::error_code&) {
        watch->child_ended();
        bound->child_ended();
    };
    auto child = [&] {
        if constexpr (std::is_same<bare<First>, std::vector<std::string>>::value)
            return bp::child(reaper, group, bp::std_out > out_collector.child_end(),
                             bp::std_err > err_collector.child_end(), bp::on_exit(exit),
                             bp::on_exit(ended), bp::exe = program, after_program(first),
                             boost_arg(rest)..., loop);
        else
            return bp::child(reaper, group, bp::std_out > out_collector.child_end(),
                             bp::std_err > err_collector.child_end(), bp::on_exit(exit),
                             bp::on_exit(ended), bp::exe = program, boost_arg(rest)..., loop);
    }();
    reaper.release();
    // Without a child (fork refused) nothing is read: the texts' promises
    // break, as the exit code's does.
    if (child.valid()) {
        watch->started(child.id(), interrupt::enabled());
        out_collector.start(bound);
        err_collector.start(bound);
    }
    return child;
}

}  // namespace detail

template <typename... Args>
process process::launch(std::shared_ptr<boost::asio::io_context> context,
                        const std::string& program, Args&&... args)
{
    auto out = std::make_unique<std::future<std::string>>();
    auto err = std::make_unique<std::future<std::string>>();
    auto exit = std::make_unique<std::future<int>>();
    std::ostringstream text;
    print_args(text, args...);
    // A signal that came while nothing ran ends the run before the next child.
    interrupt::check();
    const process_group group(!detail::keeps_terminal_among<Args...>());
    auto watch = std::make_shared<detail::interrupt_watch>(*context, group.own_group());
    auto bound = std::make_shared<detail::output_bound>(*context);
    try {
        auto child =
            detail::start_child(program, *context, *out, *err, *exit, watch, bound, group, args...);
        return process(std::move(child), std::move(watch), std::move(bound), std::move(context),
                       text.str(), std::move(out), std::move(err), std::move(exit), program);
    } catch (const boost::process::process_error& failure) {
        std::cerr << "execing: ";
        print_args(std::cerr, args...);
        std::cerr << std::endl;
        throw start_failure(failure, program);
    }
}

// Runs `name`, found on PATH, with two path arguments on a loop of its own and
// waits for it.
process run(const char* name, const boost::filesystem::path& first,
            const boost::filesystem::path& second);

}  // namespace exec
