#include "common/exec/output_collector.hpp"

#include <boost/process/exception.hpp>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>

namespace exec {
namespace detail {

namespace {

// Writes the chunk whole to `fd`; false when it takes no more (closed, full or gone). A pipe
// whose reader has gone must not end the run with SIGPIPE, mounts and all: the signal is held
// back for the write and taken back when the write raised it.
bool show(int fd, const char* data, std::size_t size) noexcept
{
    sigset_t pipe_signal, before, pending;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    const bool was_pending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
    int error = 0;
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    if (error == EPIPE && !was_pending) {
        const timespec at_once{};
        ::sigtimedwait(&pipe_signal, nullptr, &at_once);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return error == 0;
}

}  // namespace

output_collector::output_collector(boost::asio::io_context& loop, std::future<std::string>& future,
                                   int shown)
    : reading(std::make_shared<state>())
{
    reading->pipe = std::make_shared<boost::process::async_pipe>(loop);
    reading->shown = shown;
    future = reading->promise.get_future();
}

void output_collector::start(const std::shared_ptr<output_bound>& bound)
{
    bound->add(reading->pipe);
    reading->bound = bound;
    read_next(reading);
}

void output_collector::read_next(const std::shared_ptr<state>& reading)
{
    reading->pipe->async_read_some(
        boost::asio::buffer(reading->chunk),
        [reading](const boost::system::error_code& ec, std::size_t size) {
            reading->text.append(reading->chunk.data(), size);
            // Once our output refuses a chunk, the rest is only kept.
            if (size > 0 && reading->shown >= 0 &&
                !show(reading->shown, reading->chunk.data(), size))
                reading->shown = -1;
            if (!ec) {
                read_next(reading);
                return;
            }
            if (ec != boost::asio::error::eof &&
                !(ec == boost::asio::error::operation_aborted && reading->bound->over()))
                reading->promise.set_exception(
                    std::make_exception_ptr(boost::process::process_error(
                        std::error_code(ec.value(), std::system_category()))));
            else
                reading->promise.set_value(std::move(reading->text));
            reading->bound->output_ended();
        });
}

}  // namespace detail
}  // namespace exec
