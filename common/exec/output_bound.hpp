#pragma once

// How long a child's outputs are read once the child has ended. A host program may leave a
// helper running outside its process group (so not stopped with it) that still holds its
// output pipes; the run does not wait for that helper. What was read by then is the output.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/process/async_pipe.hpp>

#include <memory>
#include <vector>

namespace exec {
namespace detail {

class output_bound : public std::enable_shared_from_this<output_bound> {
public:
    // After the child's end, long enough for what it wrote to be read from its pipes.
    static constexpr int seconds = 2;

    explicit output_bound(boost::asio::io_context& loop);

    // One more output to read, closed when the bound is over.
    void add(const std::shared_ptr<boost::process::async_pipe>& pipe);
    // An output was read to its end (or the bound ended its read).
    void output_ended();
    // The child has ended: the outputs still open get `seconds` more.
    void child_ended();
    // The bound has closed the outputs: a read it ended keeps what it read.
    bool over() const noexcept { return closed; }
    // Drops what belongs to the loop, before the loop goes.
    void release() noexcept;

private:
    std::unique_ptr<boost::asio::steady_timer> timer;
    std::vector<std::weak_ptr<boost::process::async_pipe>> pipes;
    int open = 0;
    bool closed = false;
};

}  // namespace detail
}  // namespace exec
