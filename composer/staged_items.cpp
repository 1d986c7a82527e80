#include "composer/staged_items.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <utility>

#include <boost/system/error_code.hpp>

#include "common/fs/copy_file.hpp"
#include "common/fs/descriptor_name.hpp"
#include "common/fs/hidden_name.hpp"
#include "common/fs/resolved_path.hpp"
#include "common/fs/tree_access.hpp"
#include "common/fs/write_file.hpp"
#include "common/interrupt.hpp"

namespace bfs = boost::filesystem;

namespace {

// Whether the entry is there at all (a link is not followed).
bool exists_at(int dir, const std::string& name, const bfs::path& target)
{
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno != ENOENT)
        fs::throw_errno("can't place", target);
    return false;
}

// What a file system answers to renameat2 flags it does not take.
bool refuses_flags(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Copies the regular file `from` of the directory open as `from_dir` to the new file `to` of
// `to_dir`, never through a link at `from`; `target` names it in messages.
void copy_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
             const bfs::path& target)
{
    const fs::unique_fd in(::openat(from_dir, from.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0)
        fs::throw_errno("can't copy file", target);
    copy_new_file(fs::descriptor_name(in.get()), to_dir, to, target);
}

// A regular file, or a link to one.
bool replaceable(int dir, const std::string& name)
{
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (S_ISLNK(st.st_mode) && ::fstatat(dir, name.c_str(), &st, 0) != 0)
        return false;
    return S_ISREG(st.st_mode);
}

}  // namespace

item_placement::item_placement(const fs::resolved_path& user_dir) : dir(user_dir.shown())
{
    fs::unique_fd fd = fs::open_directory(user_dir);
    const fs::file_identity id = fs::identity_of(fd.get(), dir);
    directories.emplace(bfs::path(), held_directory{std::move(fd), id});
}

item_placement::~item_placement()
{
    if (complete)
        return;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const int at = directories.at(it->relative.parent_path()).fd.get();
        const std::string name = it->relative.filename().string();
        // The old one stays under the hidden name should it not go back.
        if (it->done == step::exchanged &&
            ::renameat2(at, it->hidden.c_str(), at, name.c_str(), RENAME_EXCHANGE) != 0)
            continue;
        if (it->done == step::renamed && ::renameat(at, it->aside.c_str(), at, name.c_str()) != 0)
            continue;
        if (it->done == step::set_aside)
            ::unlinkat(at, it->aside.c_str(), 0);
        if (it->done == step::placed)
            ::unlinkat(at, name.c_str(), 0);
        ::unlinkat(at, it->hidden.c_str(), 0);
    }
    // Only the very directories made here: another user's put at such a name stays.
    for (auto it = made_directories.rbegin(); it != made_directories.rend(); ++it) {
        if (in_place(*it))
            ::unlinkat(directories.at(it->parent_path()).fd.get(), it->filename().c_str(),
                       AT_REMOVEDIR);
    }
}

int item_placement::directory(const bfs::path& relative, bool make)
{
    int at = directories.at(bfs::path()).fd.get();
    bfs::path walked;
    for (const bfs::path& element : relative) {
        walked /= element;
        const auto known = directories.find(walked);
        if (known != directories.end()) {
            at = known->second.fd.get();
            continue;
        }
        if (make) {
            if (::mkdirat(at, element.c_str(), 0777) == 0)
                made_directories.push_back(walked);
            else if (errno != EEXIST)
                fs::throw_errno("can't create directory", dir / walked);
        } else if (!exists_at(at, element.string(), dir / walked)) {
            return -1;
        }
        fs::unique_fd fd = fs::open_directory_in(at, element.c_str(), dir / walked);
        const fs::file_identity id = fs::identity_of(fd.get(), dir / walked);
        at = directories.emplace(walked, held_directory{std::move(fd), id}).first->second.fd.get();
    }
    return at;
}

bool item_placement::in_place(const bfs::path& relative) const
{
    const auto opened = directories.find(relative);
    return opened != directories.end() &&
           fs::still_same(directories.at(relative.parent_path()).fd.get(),
                          relative.filename().c_str(), opened->second.id);
}

void item_placement::set_aside(int at, const std::string& name, staged& item)
{
    const bfs::path target = dir / item.relative;
    item.aside = fs::hidden_name(name);
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        fs::throw_errno("can't replace", target);
    if (S_ISLNK(st.st_mode)) {
        char link[PATH_MAX];
        const ssize_t size = ::readlinkat(at, name.c_str(), link, sizeof link);
        if (size < 0)
            fs::throw_errno("can't replace", target);
        if (static_cast<std::size_t>(size) == sizeof link)
            fs::throw_errno("can't replace", target, ENAMETOOLONG);
        if (::symlinkat(std::string(link, static_cast<std::size_t>(size)).c_str(), at,
                        item.aside.c_str()) != 0)
            fs::throw_errno("can't replace", target);
    } else {
        copy_at(at, name, at, item.aside, target);
    }
    item.done = step::set_aside;
    fs::sync_file_at(at, item.aside, target);
}

void item_placement::replace_without_flags(int at, const std::string& name, staged& item)
{
    const bfs::path target = dir / item.relative;
    set_aside(at, name, item);
    // One step: the name holds the old file or the new one.
    if (::renameat(at, item.hidden.c_str(), at, name.c_str()) != 0)
        fs::throw_errno("can't replace", target);
    item.done = step::renamed;
}

void item_placement::require_replaceable(int at, const std::string& name,
                                         const bfs::path& target) const
{
    if (!replaceable(at, name))
        throw std::runtime_error("can't replace " + target.string() +
                                 ": only a regular file, or a link to one, is replaced");
}

void item_placement::check(const staged_item& item)
{
    const int at = directory(item.relative.parent_path(), false);
    const bfs::path target = dir / item.relative;
    const std::string name = item.relative.filename().string();
    if (at < 0 || !exists_at(at, name, target))
        return;
    if (!item.replaces)
        fs::throw_errno("can't place", target, EEXIST);
    require_replaceable(at, name, target);
}

void item_placement::stage(int from_dir, const bfs::path& from, const staged_item& item)
{
    const int at = directory(item.relative.parent_path(), true);
    const bfs::path target = dir / item.relative;
    const std::string hidden = fs::hidden_name(item.relative.filename().string());
    // The hidden name is new: a plain rename serves where the flags are refused.
    if (::renameat2(from_dir, from.c_str(), at, hidden.c_str(), RENAME_NOREPLACE) != 0 &&
        !(refuses_flags(errno) && ::renameat(from_dir, from.c_str(), at, hidden.c_str()) == 0)) {
        if (errno != EXDEV)
            fs::throw_errno("can't place", target);
        // The landing directory is a mount of its own.
        copy_at(from_dir, from.string(), at, hidden, target);
    }
    items.push_back({item.relative, hidden, item.replaces, step::staged});
    fs::sync_file_at(at, hidden, target);
}

void item_placement::commit()
{
    interrupt::check();
    // Another user may have moved a directory on the way, which this run still holds, and put
    // something else at its name: the items would land elsewhere than the user asked.
    for (const auto& entry : directories) {
        if (!entry.first.empty() && !in_place(entry.first))
            throw std::runtime_error((dir / entry.first).string() +
                                     " was moved or replaced meanwhile");
    }
    for (staged& item : items) {
        const int at = directories.at(item.relative.parent_path()).fd.get();
        const bfs::path target = dir / item.relative;
        const std::string name = item.relative.filename().string();
        if (item.replaces && exists_at(at, name, target)) {
            require_replaceable(at, name, target);
            if (::renameat2(at, item.hidden.c_str(), at, name.c_str(), RENAME_EXCHANGE) == 0) {
                item.done = step::exchanged;
                // What was swapped out is what was checked, or it goes back.
                require_replaceable(at, item.hidden, target);
            } else if (refuses_flags(errno)) {
                replace_without_flags(at, name, item);
            } else {
                fs::throw_errno("can't replace", target);
            }
        } else if (::renameat2(at, item.hidden.c_str(), at, name.c_str(), RENAME_NOREPLACE) == 0) {
            // Never over something that appeared meanwhile.
            item.done = step::placed;
        } else {
            if (!refuses_flags(errno))
                fs::throw_errno("can't place", target);
            // Nothing may be there; what appears between this look and the rename is
            // replaced, which only the flags would prevent.
            if (exists_at(at, name, target))
                fs::throw_errno("can't place", target, EEXIST);
            if (::renameat(at, item.hidden.c_str(), at, name.c_str()) != 0)
                fs::throw_errno("can't place", target);
            item.done = step::placed;
        }
    }
    complete = true;

    // The new names are on the disk only once their directories are, and those of the
    // directories made for them. Everything is in place by now: a failure here is a warning.
    for (const auto& [relative, opened] : directories)
        fs::sync_directory_or_warn(opened.fd.get(), dir / relative);
    for (const staged& item : items) {
        if (item.done != step::exchanged && item.done != step::renamed)
            continue;
        const int at = directories.at(item.relative.parent_path()).fd.get();
        const std::string& old = item.done == step::exchanged ? item.hidden : item.aside;
        if (::unlinkat(at, old.c_str(), 0) != 0)
            std::cerr << "warning: could not remove " << dir / item.relative.parent_path() / old
                      << ": " << std::strerror(errno) << std::endl;
    }
}
