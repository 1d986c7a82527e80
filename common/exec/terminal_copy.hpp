#pragma once

// What a child that keeps the terminal writes, copied to one of our own outputs as it comes,
// without the loop ever waiting for that output: a terminal stopped with Ctrl-S, or a pipe
// whose reader has stalled, must not keep the loop from reading the child's other output, or
// the child would stall on that one in turn. What the output cannot take yet is held, in order,
// and written as it takes it; the loop runs until it has taken it, as a write of our own would
// wait. Past `held_at_most` bytes held, what comes later is not shown (the collector keeps it
// all the same).

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace exec {
namespace detail {

class terminal_copy : public std::enable_shared_from_this<terminal_copy> {
public:
    static constexpr std::size_t held_at_most = 1 << 20;

    // `ours`: our descriptor (standard output or error), which stays as it is. A terminal, a
    // pipe or another character device is written through a descriptor of its own, opened
    // again through /proc and non-blocking: the flag on a duplicate would change the open
    // description that the terminal's other users share (a child reading the terminal would
    // read nothing). What cannot be opened so (a file, a block device, a socket) is written
    // directly, as before.
    terminal_copy(boost::asio::io_context& loop, int ours);
    terminal_copy(const terminal_copy&) = delete;
    terminal_copy& operator=(const terminal_copy&) = delete;

    // Shows `size` bytes after those before, writing what the output takes now.
    void add(const char* data, std::size_t size);

private:
    // Writes what is held until the output takes no more, then waits on the loop for room.
    void flush();
    int direct = -1;  // our descriptor itself, written whole at once
    std::unique_ptr<boost::asio::posix::stream_descriptor> output;
    std::string held;
    std::size_t written = 0;  // of held
    bool waiting = false;
    bool ended = false;  // the output took no more, or too much was held: nothing more is shown
};

}  // namespace detail
}  // namespace exec
