#include "archive/build_context.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "archive/pool_aside.hpp"
#include "common/fs/descriptor_name.hpp"
#include "common/fs/resolved_path.hpp"
#include "common/fs/tree_access.hpp"
#include "common/fs/user_name.hpp"
#include "common/interrupt.hpp"

namespace bfs = boost::filesystem;

namespace {

const char context_name[] = ".pravel";
const char archive_name[] = "archive";

// A context that is replaced each time this run has waited for it is not taken.
constexpr int max_tries = 8;

[[noreturn]] void no_context()
{
    throw std::runtime_error(
        "no build context: .pravel/archive is not a directory (pravel begin makes one)");
}

std::string mode_text(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool others_can_write(const struct stat& st)
{
    return st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH));
}

// `.pravel` and its archive/: the caller's, and no one else's to write.
void require_own(const struct stat& st, const bfs::path& shown)
{
    const std::string refusing =
        "refusing the build context " + shown.string() + ": it belongs to ";
    if (st.st_uid != ::geteuid())
        throw std::runtime_error(refusing + fs::user_name(st.st_uid) + ", not to " +
                                 fs::user_name(::geteuid()));
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        throw std::runtime_error(refusing + fs::user_name(st.st_uid) +
                                 " and its group or others can write it (mode " +
                                 mode_text(st.st_mode) + ")");
}

// Where another user can rename the context away and put one of theirs in its place, unless
// the sticky bit keeps them to their own entries.
void require_safe_holder(int holder, const bfs::path& shown)
{
    struct stat st {};
    if (::fstat(holder, &st) != 0)
        fs::throw_errno("can't examine", shown.parent_path());
    if (!others_can_write(st) || (st.st_mode & S_ISVTX))
        return;
    throw std::runtime_error(
        "refusing the build context " + shown.string() + ": the directory " +
        shown.parent_path().string() + " that holds it belongs to " + fs::user_name(st.st_uid) +
        (st.st_uid == ::geteuid() ? ", its group or others can write it," : "") +
        " and it is not sticky (mode " + mode_text(st.st_mode) + ")");
}

}  // namespace

build_context::build_context(use how)
{
    for (int tries = 0; !take(how); ++tries)
        if (tries == max_tries)
            throw std::runtime_error("no build context: .pravel changed while this run waited");
    if (how != use::end && exists())
        pool_aside::remove_leftovers(reached, archive());
}

bool build_context::take(use how)
{
    holder.reset();
    dir.reset();
    made = false;
    const bool makes = how == use::begin || how == use::add;
    const fs::resolved_path found =
        fs::resolve_path(context_name, makes ? fs::path_use::write : fs::path_use::read);
    const bfs::path shown = found.shown();
    if (found.exists() && !S_ISDIR(found.status().st_mode)) {
        if (how == use::begin)
            throw std::runtime_error("path .pravel already exists");
        no_context();
    }
    if (found.name().empty())
        throw std::runtime_error("refusing the build context " + shown.string() +
                                 ": it is reached through \"..\"");
    holder.reset(::fcntl(found.directory(), F_DUPFD_CLOEXEC, 0));
    if (holder.get() < 0)
        fs::throw_errno("can't examine", shown.parent_path());
    name = found.name();
    require_safe_holder(holder.get(), shown);
    if (!found.exists()) {
        if (how == use::end)
            return true;
        if (how == use::existing)
            no_context();
        // Never 0775 with a umask of 002: the next run would refuse what this one made.
        if (::mkdirat(holder.get(), name.c_str(), 0755) != 0) {
            if (errno == EEXIST)  // someone made it meanwhile: what it is decides
                return false;
            fs::throw_errno("can't make the build context", shown);
        }
        // What begin makes is its result; what add makes goes again if nothing comes of it.
        made = how == use::add;
        dir.reset(
            ::openat(holder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    } else {
        require_own(found.status(), shown);
        dir.reset(::openat(found.node(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (dir.get() < 0)
        fs::throw_errno("can't open the build context", shown);
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0)
        fs::throw_errno("can't examine", shown);
    // What was made a moment ago is checked as what was found.
    require_own(st, shown);
    reached = fs::descriptor_name(dir.get());
    lock();
    if (!still_there()) {
        // Ended (and maybe begun again) by the run this one waited for.
        dir.reset();
        made = false;
        return false;
    }
    check_archive(how);
    return true;
}

void build_context::lock() const
{
    bool said = false;
    while (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            fs::throw_errno("can't lock the build context", context_name);
        if (!said) {
            std::cerr << "the build context .pravel is in use by another pravel run: waiting "
                         "for it to end"
                      << std::endl;
            said = true;
        }
        // flock(2) itself is restarted after a signal: the wait polls the interrupt pipe.
        struct pollfd woken {
            interrupt::wake_fd(), POLLIN, 0
        };
        ::poll(&woken, 1, 50);
        interrupt::check();
    }
}

bool build_context::still_there() const
{
    struct stat held {
    }, named{};
    return ::fstat(dir.get(), &held) == 0 && held.st_nlink > 0 &&
           ::fstatat(holder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

void build_context::check_archive(use how)
{
    const bfs::path shown = bfs::path(context_name) / archive_name;
    struct stat st {};
    if (::fstatat(dir.get(), archive_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            fs::throw_errno("can't examine", shown);
        if (how == use::existing)
            no_context();
        if (how == use::end)
            return;
        if (::mkdirat(dir.get(), archive_name, 0755) != 0)
            fs::throw_errno("can't make", shown);
        made_archive = how == use::add;
        return;
    }
    if (S_ISDIR(st.st_mode))
        require_own(st, shown);
    if (how == use::begin)
        throw std::runtime_error("path " + shown.string() + " already exists");
    if (!S_ISDIR(st.st_mode) && how != use::end)
        no_context();
}

build_context::~build_context()
{
    if (!exists())
        return;
    // Only what is empty goes: what a failed add made, its rollback has emptied.
    if (made_archive)
        (void)::unlinkat(dir.get(), archive_name, AT_REMOVEDIR);
    if (made && still_there())
        (void)::unlinkat(holder.get(), name.c_str(), AT_REMOVEDIR);
}

std::string build_context::shown(std::string text) const
{
    const std::string from = reached.string();
    if (from.empty())
        return text;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
        const std::size_t end = at + from.size();
        // /proc/<pid>/fd/3 is not the start of /proc/<pid>/fd/35.
        if (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
            continue;
        text.replace(at, from.size(), context_name);
    }
    return text;
}

void build_context::remove()
{
    if (!exists())
        return;
    for (const bfs::directory_entry& entry : bfs::directory_iterator(reached))
        bfs::remove_all(entry.path());
    if (still_there() && ::unlinkat(holder.get(), name.c_str(), AT_REMOVEDIR) != 0)
        fs::throw_errno("can't remove", context_name);
    made = made_archive = false;
}
