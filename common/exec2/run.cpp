#include "common/exec2/run.hpp"

#include "common/exec/child_reaper.hpp"
#include "common/exec/child_stopper.hpp"
#include "common/exec/failed_start_reaper.hpp"
#include "common/exec/output_bound.hpp"
#include "common/exec/pinned_process.hpp"
#include "common/exec/process_group.hpp"
#include "common/exec/start_failure.hpp"
#include "common/interrupt.hpp"

#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/env.hpp>
#include <boost/process/environment.hpp>
#include <boost/process/exception.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>

namespace bp = boost::process;

namespace exec2 {

struct streams::channel {
    bp::pipe pipe;
    std::string text;
};

streams::streams() : out(std::make_unique<channel>()), err(std::make_unique<channel>()) {}

streams::streams(streams&&) noexcept = default;
streams& streams::operator=(streams&&) noexcept = default;

streams::~streams()
{
    err.reset();
    out.reset();
}

const std::string& streams::out_text() const noexcept
{
    static const std::string none;
    return out ? out->text : none;
}

const std::string& streams::err_text() const noexcept
{
    static const std::string none;
    return err ? err->text : none;
}

error::error(exec2::streams&& output, const boost::filesystem::path& program)
    : exec::program_error(output.exit_code, program.string(), output.signalled),
      streams(std::move(output))
{
}

error::error(error&&) noexcept = default;
error::~error() = default;

const char* error::what() const noexcept
{
    try {
        what_text = "stdout:\n" + streams.out_text() + "stderr:\n" + streams.err_text();
    } catch (...) {
        // Without memory for the message, the bare base text is all there is.
        return program_error::what();
    }
    return what_text.c_str();
}

namespace {

[[noreturn]] void throw_errno(const char* what)
{
    throw bp::process_error(std::error_code(errno, std::system_category()), what);
}

using clock = std::chrono::steady_clock;

// Milliseconds for poll(2) until the earliest of the deadlines set, -1 for none.
int poll_timeout(std::initializer_list<const clock::time_point*> deadlines)
{
    const clock::time_point* earliest = nullptr;
    for (const clock::time_point* deadline : deadlines)
        if (deadline && (!earliest || *deadline < *earliest))
            earliest = deadline;
    if (!earliest)
        return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*earliest - clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) + 1 : 0;
}

// Reads both pipes to their end at once, so the child never stalls on a full pipe while the
// other one is being read, until the child has ended too (a child may close its outputs long
// before); once the child has ended, the reading goes on for as long as the asynchronous runner
// would (a helper it left running outside its group may hold them). When interruptible, a
// signal stops the child (SIGTERM to its group, SIGKILL once the grace period is over), and the
// reading goes on. The child is left unreaped, so its group's id stays its own.
void drain(bp::pipe& out, std::string& out_text, bp::pipe& err, std::string& err_text, pid_t child,
           exec::child_stopper& stopper, bool interruptible)
{
    // Readable once the child has ended, before it is reaped.
    const std::optional<exec::pinned_process> ended = exec::pinned_process::pin(child);
    if (!ended)
        throw_errno("pidfd_open(2) failed");
    pollfd fds[4] = {{out.native_source(), POLLIN, 0},
                     {err.native_source(), POLLIN, 0},
                     {interruptible ? interrupt::wake_fd() : -1, POLLIN, 0},
                     {ended->descriptor(), POLLIN, 0}};
    std::string* texts[2] = {&out_text, &err_text};
    char buffer[65536];
    int open = 2;
    std::optional<clock::time_point> reading_end;
    while (open > 0 || !reading_end) {
        const std::optional<clock::time_point> kill_due = stopper.kill_due();
        const int ready = ::poll(
            fds, 4,
            poll_timeout({kill_due ? &*kill_due : nullptr, reading_end ? &*reading_end : nullptr}));
        if (ready == -1) {
            if (errno == EINTR)
                continue;
            throw_errno("poll(2) failed");
        }
        const clock::time_point now = clock::now();
        if (reading_end && now >= *reading_end)
            return;
        if (kill_due && now >= *kill_due)
            stopper.kill();
        if (fds[3].fd >= 0 && fds[3].revents != 0) {
            reading_end = now + std::chrono::seconds(exec::detail::output_bound::seconds);
            fds[3].fd = -1;  // poll ignores negative descriptors
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            stopper.stop();
            fds[2].fd = -1;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                texts[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                fds[i].fd = -1;
                --open;
            } else if (errno != EINTR && errno != EAGAIN) {
                throw_errno("read(2) failed");
            }
        }
    }
}

}  // namespace

struct launcher {
    static void run(const detail::command& cmd)
    {
        exec2::streams output;
        // A signal that came while nothing ran ends the run before the next child.
        interrupt::check();
        const bool interruptible = interrupt::wake_fd() >= 0 && interrupt::enabled();
        exec::child_stopper stopper(true);
        streams::channel& out = *output.out;
        streams::channel& err = *output.err;
        bp::child child = launch(cmd, out.pipe, err.pipe);
        stopper.started(child.id());
        // Whichever way the run is left, nothing of the child's group stays running.
        const exec::child_reaper reaper(child, stopper);
        drain(out.pipe, out.text, err.pipe, err.text, child.id(), stopper, interruptible);
        child.wait();  // it has ended: waitpid, retried on EINTR; "wait error" otherwise
        stopper.reaped();
        stopper.end_group();
        if (interruptible && interrupt::received() != 0)
            throw interrupt::interrupted(interrupt::received());
        output.exit_code = child.exit_code();
        output.signalled = WIFSIGNALED(child.native_exit_code());
        if (!WIFEXITED(child.native_exit_code()) || output.exit_code != 0)
            throw error(std::move(output), cmd.program);
    }

    // The launch closes this process's copies of both write ends, so each pipe ends when the
    // child (and whatever inherited it) has closed it.
    static bp::child launch(const detail::command& cmd, bp::pipe& out, bp::pipe& err)
    {
        try {
            // Boost would take an empty program to mean "the first argument is the command"
            // and search PATH for it: refuse it the way execve would.
            if (cmd.program.empty())
                throw bp::process_error(std::error_code(ENOENT, std::system_category()),
                                        "execve failed");
            return cmd.env.empty()
                       ? start(cmd, out, err, exec::process_group(true))
                       : start(cmd, out, err, exec::process_group(true), environment(cmd));
        } catch (const bp::process_error& failure) {
            throw exec::start_failure(failure, cmd.program.string());
        }
    }

    static bp::environment environment(const detail::command& cmd)
    {
        bp::environment env = boost::this_process::environment();
        // set(), not operator[]: Boost 1.74's lookup behind [] reads past shorter entries.
        for (const auto& var : cmd.env)
            env.set(var.name, var.value);
        return env;
    }

    template <typename... Extra>
    static bp::child start(const detail::command& cmd, bp::pipe& out, bp::pipe& err,
                           Extra&&... extra)
    {
        exec::failed_start_reaper reaper;
        bp::child child(reaper, bp::exe = cmd.program.string(), bp::args = cmd.args,
                        bp::std_out > out, bp::std_err > err, std::forward<Extra>(extra)...);
        reaper.release();
        return child;
    }
};

namespace detail {

void run(const command& cmd)
{
    launcher::run(cmd);
}

}  // namespace detail

}  // namespace exec2
