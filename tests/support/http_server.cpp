/*
 * Runs python3's http.server in the background under timeout for the lifetime of the object. The
 * constructor learns the chosen port by polling the log for the server's listening line, and the
 * destructor sends SIGTERM to the timeout process.
 */
#include "tests/support/http_server.hpp"

#include <signal.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "tests/support/support.hpp"

namespace support {

// The shell backgrounds timeout, and `echo $!` prints its pid, which is what is kept; port 0 lets
// the system pick.
http_server::http_server(const bfs::path& dir, const bfs::path& log, int seconds)
    : pid(static_cast<pid_t>(
          std::stoi(sh("timeout " + std::to_string(seconds) +
                       " /usr/bin/python3 -u -m http.server --bind 127.0.0.1 --directory '" +
                       dir.string() + "' 0 >'" + log.string() + "' 2>&1 & echo $!"))))
{
    // It names its port once it listens.
    const std::regex listening("Serving HTTP on 127\\.0\\.0\\.1 port ([0-9]+)");
    // Polls up to 300 times at 100 ms intervals, so about 30 seconds.
    for (int i = 0; i < 300; ++i) {
        std::smatch port;
        // The log may not exist yet just after the shell returns.
        const std::string said = bfs::exists(log) ? read_file(log) : "";
        if (std::regex_search(said, port, listening)) {
            address = "http://127.0.0.1:" + port[1].str();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGTERM);
    // The server is killed before throwing, since a destructor does not run for a constructor that
    // throws.
    throw std::runtime_error("http.server did not start: " + read_file(log));
}

http_server::~http_server()
{
    // timeout hands the signal on to the server.
    ::kill(pid, SIGTERM);
}

}  // namespace support
