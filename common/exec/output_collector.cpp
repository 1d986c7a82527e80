/*
 * Reads one child output through chained async_read_some calls on a shared state. Each chunk is
 * appended to the text, and copied on when shown. At the end the promise is settled once and the
 * output bound is told.
 */
#include "common/exec/output_collector.hpp"

#include <boost/process/exception.hpp>

#include <system_error>
#include <utility>

namespace exec {
namespace detail {

output_collector::output_collector(boost::asio::io_context& loop, std::future<std::string>& future,
                                   int shown)
    : reading(std::make_shared<state>())
{
    reading->pipe = std::make_shared<boost::process::async_pipe>(loop);
    if (shown >= 0)
        reading->shown = std::make_shared<terminal_copy>(loop, shown);
    future = reading->promise.get_future();
}

void output_collector::start(const std::shared_ptr<output_bound>& bound)
{
    // The output is registered before its first read, so the bound counts it as open while the
    // read is pending.
    bound->add(reading->pipe);
    reading->bound = bound;
    read_next(reading);
}

void output_collector::read_next(const std::shared_ptr<state>& reading)
{
    reading->pipe->async_read_some(
        boost::asio::buffer(reading->chunk),
        [reading](const boost::system::error_code& ec, std::size_t size) {
            // Bytes that arrive together with an error are kept before the error is looked at.
            reading->text.append(reading->chunk.data(), size);
            if (size > 0 && reading->shown)
                reading->shown->add(reading->chunk.data(), size);
            if (!ec) {
                read_next(reading);
                return;
            }
            // End of file, or an abort caused by the bound closing the pipe, gives the text read
            // so far. Any other error becomes a process_error in the future.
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
