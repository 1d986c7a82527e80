#include "common/exec/terminal_copy.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <boost/system/system_error.hpp>

#include "common/fs/descriptor_name.hpp"
#include "common/fs/unique_fd.hpp"

namespace exec {
namespace detail {

namespace {

// One write(2), retried when interrupted: the bytes taken, or -1 with errno. A pipe whose
// reader has gone must not end the run with SIGPIPE, mounts and all: the signal is held back
// for the write and taken back when the write raised it.
ssize_t write_once(int fd, const char* data, std::size_t size) noexcept
{
    sigset_t pipe_signal, before, pending;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    const bool was_pending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
    ssize_t n;
    do
        n = ::write(fd, data, size);
    while (n < 0 && errno == EINTR);
    const int error = errno;
    if (n < 0 && error == EPIPE && !was_pending) {
        const timespec at_once{};
        ::sigtimedwait(&pipe_signal, nullptr, &at_once);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return n;
}

// A descriptor of our own on what `ours` is open on, non-blocking; -1 where it cannot be had.
int reopened(int ours)
{
    struct stat st {};
    if (::fstat(ours, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)))
        return -1;
    const int flags = ::fcntl(ours, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
        return -1;
    return ::open(fs::descriptor_name(ours).c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

terminal_copy::terminal_copy(boost::asio::io_context& loop, int ours)
{
    fs::unique_fd own(reopened(ours));
    if (own.get() >= 0) {
        try {
            output = std::make_unique<boost::asio::posix::stream_descriptor>(loop, own.get());
            own.release();
            return;
        } catch (const boost::system::system_error&) {
            // The loop cannot wait on it: written directly below.
        }
    }
    direct = ours;
}

void terminal_copy::add(const char* data, std::size_t size)
{
    if (ended)
        return;
    if (direct >= 0) {
        while (size > 0) {
            const ssize_t n = write_once(direct, data, size);
            if (n <= 0) {
                ended = true;
                return;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return;
    }
    if (held.size() - written + size > held_at_most) {
        // What is held still goes out; nothing later does, so the output shows no gap.
        ended = true;
        return;
    }
    if (written > 0 && written >= held.size() / 2) {
        held.erase(0, written);
        written = 0;
    }
    held.append(data, size);
    if (!waiting)
        flush();
}

void terminal_copy::flush()
{
    while (written < held.size()) {
        const ssize_t n =
            write_once(output->native_handle(), held.data() + written, held.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waiting = true;
            output->async_wait(boost::asio::posix::stream_descriptor::wait_write,
                               [self = shared_from_this()](const boost::system::error_code& ec) {
                                   self->waiting = false;
                                   if (!ec) {
                                       self->flush();
                                       return;
                                   }
                                   self->ended = true;
                                   self->held.clear();
                                   self->written = 0;
                               });
            return;
        }
        // Closed or gone: the rest is only kept.
        ended = true;
        break;
    }
    held.clear();
    written = 0;
}

}  // namespace detail
}  // namespace exec
