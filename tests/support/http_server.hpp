#pragma once

#include <sys/types.h>

#include <string>

#include <boost/filesystem/path.hpp>

namespace support {

// Debian's python3 -m http.server serving `dir` on 127.0.0.1, on a port the system picks,
// for at most `seconds`; its output goes to `log`. Stopped when destroyed.
class http_server {
public:
    http_server(const boost::filesystem::path& dir, const boost::filesystem::path& log,
                int seconds = 300);
    ~http_server();
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;

    // http://127.0.0.1:<port>
    const std::string& url() const { return address; }

private:
    pid_t pid;
    std::string address;
};

}  // namespace support
