#include "common/exec/child_stopper.hpp"

#include <signal.h>

#include <sstream>
#include <string>

#include "common/exec/pinned_process.hpp"
#include "common/fs/proc_file.hpp"

namespace exec {

namespace {

// Whether the process of `dir` in /proc is in process group `group` and has not ended; one
// that has ended stays a member, for kill(2), until its new parent reaps it.
bool running_in_group(const std::string& dir, pid_t group)
{
    const std::string stat = fs::read_proc_file(dir + "/stat");
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos)
        return false;
    std::istringstream fields(stat.substr(name_end + 1));
    char state = 0;
    pid_t parent = 0;
    pid_t member_of = 0;
    fields >> state >> parent >> member_of;
    return fields && member_of == group && state != 'Z' && state != 'X';
}

}  // namespace

void child_stopper::signal(int number) const noexcept
{
    if (child <= 0 || child_reaped)
        return;
    // Before the reaping the child, running or ended, holds its pid and its group's id.
    ::kill(own_group ? -child : child, number);
}

void child_stopper::reaped() noexcept
{
    child_reaped = true;
    // No member left: the group is gone, and its id may be taken again.
    if (own_group && child > 0 && ::kill(-child, 0) != 0)
        group_ended = true;
}

void child_stopper::stop() noexcept
{
    signal(SIGTERM);
    if (!grace_end)
        grace_end = clock::now() + std::chrono::seconds(grace_seconds);
}

std::optional<child_stopper::clock::time_point> child_stopper::kill_due() const noexcept
{
    return killed ? std::nullopt : grace_end;
}

void child_stopper::kill() noexcept
{
    signal(SIGKILL);
    killed = true;
}

void child_stopper::end_group() noexcept
{
    if (!own_group || child <= 0 || !child_reaped || group_ended)
        return;
    group_ended = true;
    if (::kill(-child, 0) != 0)
        return;  // the last members have ended since
    try {
        const pid_t group = child;
        end_processes([group](const std::string& dir) { return running_in_group(dir, group); },
                      grace_end ? *grace_end : clock::now() + std::chrono::seconds(grace_seconds));
    } catch (...) {
        // Without memory to look for them, what is left of the group stays.
    }
}

}  // namespace exec
