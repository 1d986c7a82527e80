/*
 * Ties a child's stopper to the loop. Once the child has started, the loop waits on a duplicate of
 * the interrupt wake descriptor. A signal sends the stop and sets a grace timer for the kill, and
 * child_ended or release drops both so the loop can run out.
 */
#include "common/exec/interrupt_watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "common/interrupt.hpp"

namespace exec {
namespace detail {

interrupt_watch::interrupt_watch(boost::asio::io_context& context, bool own_group)
    : loop(context), stop(own_group)
{
}

void interrupt_watch::started(pid_t pid, bool interruptible)
{
    stop.started(pid);
    // When the run cannot be interrupted or there is no interrupt pipe, nothing is armed and only
    // the stopper learns the pid.
    if (!interruptible || interrupt::wake_fd() < 0)
        return;
    // A duplicate is watched so that closing it in child_ended leaves the shared wake descriptor
    // open.
    const int fd = ::fcntl(interrupt::wake_fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return;
    wake = std::make_unique<boost::asio::posix::stream_descriptor>(loop, fd);
    grace = std::make_unique<boost::asio::steady_timer>(loop);
    armed = true;
    auto self = shared_from_this();
    wake->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                     [self](const boost::system::error_code& ec) {
                         if (!ec)
                             self->on_signal();
                     });
}

void interrupt_watch::on_signal()
{
    if (ended || !grace)
        return;
    stop.stop();
    grace->expires_at(*stop.kill_due());
    auto self = shared_from_this();
    grace->async_wait([self](const boost::system::error_code& ec) {
        // ended is checked again because the child may have been reaped between the stop and the
        // timer's end.
        if (ec || self->ended || !self->grace)
            return;
        self->stop.kill();
    });
}

void interrupt_watch::child_ended()
{
    ended = true;
    stop.reaped();
    boost::system::error_code ignored;
    if (wake)
        wake->close(ignored);
    if (grace)
        grace->cancel();
}

void interrupt_watch::release() noexcept
{
    ended = true;
    wake.reset();
    grace.reset();
}

}  // namespace detail
}  // namespace exec
