#pragma once

// One output of a child of the asynchronous runner, read by the loop into a string that
// becomes the future's value whole at end of file, or when the output bound ends the reading.
// Boost's own future redirection reads into a stream buffer and copies it out, which costs
// twice the memory. A child that keeps the terminal may ask there: what it writes is shown on
// our own output as it comes (a terminal_copy, which never holds up the loop), and kept all the
// same for the message of a failure.

#include <boost/asio/io_context.hpp>
#include <boost/process/async_pipe.hpp>

#include <array>
#include <future>
#include <memory>
#include <string>

#include "common/exec/output_bound.hpp"
#include "common/exec/terminal_copy.hpp"

namespace exec {
namespace detail {

class output_collector {
public:
    // `shown`: our descriptor that each chunk is copied to as it is read, or -1.
    output_collector(boost::asio::io_context& loop, std::future<std::string>& future,
                     int shown = -1);

    boost::process::async_pipe& child_end() { return *reading->pipe; }

    void start(const std::shared_ptr<output_bound>& bound);

private:
    struct state {
        std::shared_ptr<boost::process::async_pipe> pipe;
        std::promise<std::string> promise;
        std::shared_ptr<output_bound> bound;
        std::shared_ptr<terminal_copy> shown;  // or none
        std::string text;
        std::array<char, 65536> chunk;
    };

    static void read_next(const std::shared_ptr<state>& reading);

    std::shared_ptr<state> reading;
};

}  // namespace detail
}  // namespace exec
