#pragma once

// What the asynchronous runner keeps beside one child: how to stop it, and, while the run may
// be interrupted, a wait on the interrupt pipe on the child's loop that stops it when a signal
// comes (SIGTERM to its group, SIGKILL after the grace period). Once the loop has seen the child
// end, what is left of its group is the stopper's end_group.

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>

#include "common/exec/child_stopper.hpp"

namespace exec {
namespace detail {

class interrupt_watch : public std::enable_shared_from_this<interrupt_watch> {
public:
    interrupt_watch(boost::asio::io_context& loop, bool own_group);

    // The child has started; `interruptible`: a signal stops it.
    void started(pid_t pid, bool interruptible);
    // The loop saw the child end (Boost has reaped it): the loop has nothing more to stop.
    void child_ended();
    // Drops what belongs to the loop, before the loop goes.
    void release() noexcept;

    bool interruptible() const noexcept { return armed; }
    child_stopper& stopper() noexcept { return stop; }

private:
    void on_signal();

    boost::asio::io_context& loop;
    std::unique_ptr<boost::asio::posix::stream_descriptor> wake;
    std::unique_ptr<boost::asio::steady_timer> grace;
    child_stopper stop;
    bool armed = false;
    bool ended = false;
};

}  // namespace detail
}  // namespace exec
