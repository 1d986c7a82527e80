#include "common/exec/output_bound.hpp"

#include <chrono>

namespace exec {
namespace detail {

output_bound::output_bound(boost::asio::io_context& loop)
    : timer(std::make_unique<boost::asio::steady_timer>(loop))
{
}

void output_bound::add(const std::shared_ptr<boost::process::async_pipe>& pipe)
{
    pipes.push_back(pipe);
    ++open;
}

void output_bound::output_ended()
{
    // The timer keeps the loop running: it goes once nothing is left to read.
    if (--open == 0 && timer)
        timer->cancel();
}

void output_bound::child_ended()
{
    if (open == 0 || !timer)
        return;
    timer->expires_after(std::chrono::seconds(seconds));
    auto self = shared_from_this();
    timer->async_wait([self](const boost::system::error_code& ec) {
        if (ec || !self->timer)
            return;
        self->closed = true;
        for (const auto& held : self->pipes) {
            if (const auto pipe = held.lock()) {
                boost::system::error_code ignored;
                pipe->close(ignored);  // the pending read ends with operation_aborted
            }
        }
    });
}

void output_bound::release() noexcept
{
    timer.reset();
    pipes.clear();
}

}  // namespace detail
}  // namespace exec
