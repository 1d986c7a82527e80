#include "common/exec/process.hpp"

#include "common/exec/child_reaper.hpp"

#include <sys/wait.h>

namespace exec {

process::process(boost::process::child started, std::shared_ptr<detail::interrupt_watch> stopper,
                 std::shared_ptr<detail::output_bound> reading,
                 std::shared_ptr<boost::asio::io_context> loop, std::string command,
                 std::unique_ptr<std::future<std::string>> out_future,
                 std::unique_ptr<std::future<std::string>> err_future,
                 std::unique_ptr<std::future<int>> exit_future, std::string executable)
    : child(std::move(started)), watch(std::move(stopper)), bound(std::move(reading)),
      context(std::move(loop)), command_line(std::move(command)), out(std::move(out_future)),
      err(std::move(err_future)), exit(std::move(exit_future)), program(std::move(executable))
{
}

process::~process()
{
    // Released in reverse order; the child last.
    exit.reset();
    err.reset();
    out.reset();
    // The watch's descriptor and the timers belong to the loop: they go first.
    if (watch)
        watch->release();
    if (bound)
        bound->release();
    context.reset();
    // Only a moved-from runner has no watch, and then no child either.
    if (watch)
        end_and_reap(child, watch->stopper());
}

void process::wait()
{
    context->run();
    // The loop has run out, so the child has been reaped: what it left in its group goes now.
    if (watch)
        watch->stopper().end_group();
    if (watch && watch->interruptible() && interrupt::received() != 0)
        throw interrupt::interrupted(interrupt::received());
    if (exit_status() != 0)
        throw error(*this);
}

namespace {

// std::future::get leaves the future without a shared state even when it
// throws, so a stored error is thrown once and the kept value stays.
template <typename T>
const T& take(std::future<T>& future, T& kept)
{
    if (future.valid())
        kept = future.get();
    return kept;
}

}  // namespace

const std::string& process::stdout_text()
{
    return take(*out, out_text);
}

const std::string& process::stderr_text()
{
    return take(*err, err_text);
}

int process::exit_status()
{
    return take(*exit, exit_code);
}

// Boost gives the handlers of the child's end its exit status or its signal alike; the raw
// status, kept in the child, tells which.
error::error(process& child)
    : program_error(child.exit_status(), child.program, WIFSIGNALED(child.child.native_exit_code()))
{
    std::string error_text = child.stderr_text();
    std::string output_text = child.stdout_text();
    message = child.command_line + "\nout: " + output_text + "\nerr: " + error_text;
}

error::~error() = default;

const char* error::what() const noexcept
{
    return message.c_str();
}

process run(const char* name, const boost::filesystem::path& first,
            const boost::filesystem::path& second)
{
    process child(std::make_shared<boost::asio::io_context>(), find_program(name), first, second);
    child.wait();
    return child;
}

std::string run_alone(const char* name, const std::vector<word>& words, bool keeps_terminal)
{
    auto loop = std::make_shared<boost::asio::io_context>();
    const boost::filesystem::path program = find_program(name);
    if (keeps_terminal) {
        process child(std::move(loop), program, words, exec::keeps_terminal());
        child.wait();
        return child.stdout_text();
    }
    process child(std::move(loop), program, words);
    child.wait();
    return child.stdout_text();
}

}  // namespace exec
