#include "composer/staged_items.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "common/fs/copy_file.hpp"
#include "common/fs/hidden_name.hpp"
#include "common/fs/made_file.hpp"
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

item_placement::item_placement(bfs::path target_dir) : dir(std::move(target_dir))
{
    directories.emplace(bfs::path(), fs::open_directory(dir));
}

item_placement::~item_placement()
{
    if (complete)
        return;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const int at = directories.at(it->relative.parent_path()).get();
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
    for (auto it = made_directories.rbegin(); it != made_directories.rend(); ++it)
        ::unlinkat(directories.at(it->parent_path()).get(), it->filename().c_str(), AT_REMOVEDIR);
}

int item_placement::directory(const bfs::path& relative, bool make)
{
    int at = directories.at(bfs::path()).get();
    bfs::path walked;
    for (const bfs::path& element : relative) {
        walked /= element;
        const auto known = directories.find(walked);
        if (known != directories.end()) {
            at = known->second.get();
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
        at = directories.emplace(walked, fs::open_directory_in(at, element.c_str(), dir / walked))
                 .first->second.get();
    }
    return at;
}

bool item_placement::takes_flags(int at)
{
    struct stat st {};
    if (::fstat(at, &st) != 0)
        fs::throw_errno("can't examine", dir);
    const auto known = flags_taken.find(st.st_dev);
    if (known != flags_taken.end())
        return known->second;
    // Two empty files of hidden names, renamed without replacing, then exchanged; both go.
    const std::string first = fs::hidden_name("probe");
    const std::string second = fs::hidden_name("probe");
    const auto make = [&](const std::string& name) {
        const fs::unique_fd fd(
            ::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0)
            fs::throw_errno("can't write", dir);
    };
    make(first);
    fs::made_file made_first(first, at);
    bool takes = ::renameat2(at, first.c_str(), at, second.c_str(), RENAME_NOREPLACE) == 0;
    if (!takes && !refuses_flags(errno))
        fs::throw_errno("can't write", dir);
    fs::made_file made_second(second, at);
    if (takes) {
        make(first);
        takes = ::renameat2(at, first.c_str(), at, second.c_str(), RENAME_EXCHANGE) == 0;
        if (!takes && !refuses_flags(errno))
            fs::throw_errno("can't write", dir);
    }
    flags_taken.emplace(st.st_dev, takes);
    return takes;
}

void item_placement::set_aside(int at, const std::string& name, staged& item)
{
    const bfs::path target = dir / item.relative;
    item.aside = fs::hidden_name(name);
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        fs::throw_errno("can't replace", target);
    if (S_ISLNK(st.st_mode)) {
        const bfs::path link = bfs::read_symlink(target);
        if (::symlinkat(link.c_str(), at, item.aside.c_str()) != 0)
            fs::throw_errno("can't replace", target);
    } else {
        copy_new_file(target, at, item.aside, target);
    }
    item.done = step::set_aside;
    fs::sync_file_at(at, item.aside, target);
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
    // The deepest directory there is on the way: those made later are on its file system.
    bfs::path there;
    for (const bfs::path& element : item.relative.parent_path()) {
        if (directory(there / element, false) < 0)
            break;
        there /= element;
    }
    takes_flags(directory(there, false));
    if (at < 0 || !exists_at(at, name, target))
        return;
    if (!item.replaces)
        fs::throw_errno("can't place", target, EEXIST);
    require_replaceable(at, name, target);
}

void item_placement::stage(const bfs::path& from, const staged_item& item)
{
    const int at = directory(item.relative.parent_path(), true);
    const bfs::path target = dir / item.relative;
    const std::string hidden = fs::hidden_name(item.relative.filename().string());
    // The hidden name is new: a plain rename serves where the flags are refused.
    if ((takes_flags(at) ? ::renameat2(AT_FDCWD, from.c_str(), at, hidden.c_str(), RENAME_NOREPLACE)
                         : ::renameat(AT_FDCWD, from.c_str(), at, hidden.c_str())) != 0) {
        if (errno != EXDEV)
            fs::throw_errno("can't place", target);
        // The landing directory is a mount of its own.
        copy_new_file(from, at, hidden, target);
    }
    items.push_back({item.relative, hidden, item.replaces, step::staged});
    fs::sync_file_at(at, hidden, target);
}

void item_placement::commit()
{
    interrupt::check();
    for (staged& item : items) {
        const int at = directories.at(item.relative.parent_path()).get();
        const bfs::path target = dir / item.relative;
        const std::string name = item.relative.filename().string();
        const bool flags = takes_flags(at);
        if (item.replaces && exists_at(at, name, target) && !flags) {
            require_replaceable(at, name, target);
            set_aside(at, name, item);
            // One step: the name holds the old file or the new one.
            if (::renameat(at, item.hidden.c_str(), at, name.c_str()) != 0)
                fs::throw_errno("can't replace", target);
            item.done = step::renamed;
        } else if (!flags) {
            // Nothing may be there; what appears between this look and the rename is
            // replaced, which only the flags would prevent.
            if (exists_at(at, name, target))
                fs::throw_errno("can't place", target, EEXIST);
            if (::renameat(at, item.hidden.c_str(), at, name.c_str()) != 0)
                fs::throw_errno("can't place", target);
            item.done = step::placed;
        } else if (item.replaces && exists_at(at, name, target)) {
            require_replaceable(at, name, target);
            if (::renameat2(at, item.hidden.c_str(), at, name.c_str(), RENAME_EXCHANGE) != 0)
                fs::throw_errno("can't replace", target);
            item.done = step::exchanged;
            // What was swapped out is what was checked, or it goes back.
            require_replaceable(at, item.hidden, target);
        } else {
            // Never over something that appeared meanwhile.
            if (::renameat2(at, item.hidden.c_str(), at, name.c_str(), RENAME_NOREPLACE) != 0)
                fs::throw_errno("can't place", target);
            item.done = step::placed;
        }
    }
    complete = true;

    // The new names are on the disk only once their directories are, and those of the
    // directories made for them. Everything is in place by now: a failure here is a warning.
    for (const auto& [relative, fd] : directories)
        fs::sync_directory_or_warn(fd.get(), dir / relative);
    for (const staged& item : items) {
        if (item.done != step::exchanged && item.done != step::renamed)
            continue;
        const int at = directories.at(item.relative.parent_path()).get();
        const std::string& old = item.done == step::exchanged ? item.hidden : item.aside;
        if (::unlinkat(at, old.c_str(), 0) != 0)
            std::cerr << "warning: could not remove " << dir / item.relative.parent_path() / old
                      << ": " << std::strerror(errno) << std::endl;
    }
}
