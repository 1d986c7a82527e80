#pragma once

#include <unistd.h>

#include <utility>

namespace fs {

// Owns one open file descriptor and closes it when destroyed; -1 owns nothing.
class unique_fd {
public:
    explicit unique_fd(int owned = -1) noexcept : fd(owned) {}
    unique_fd(unique_fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.fd, -1));
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd; }
    // Hands the descriptor over without closing it (to close it and see the error).
    int release() noexcept { return std::exchange(fd, -1); }
    void reset(int other = -1) noexcept
    {
        if (fd >= 0)
            ::close(fd);
        fd = other;
    }

private:
    int fd;
};

}  // namespace fs
