#include "composer/staged_items.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "common/fs/copy_file.hpp"
#include "common/fs/write_file.hpp"
#include "common/interrupt.hpp"
#include "common/tempdir.hpp"

namespace bfs = boost::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const bfs::path& path, int error)
{
    throw bfs::filesystem_error(what, path,
                                boost::system::error_code(error, boost::system::system_category()));
}

// A hidden name beside `target`, in the directory where it lands.
bfs::path beside(const bfs::path& target, const char* what)
{
    return target.parent_path() /
           random_name("." + target.filename().string() + what + "-%%%%-%%%%-%%%%-%%%%");
}

}  // namespace

item_placement::item_placement(bfs::path target_dir) : dir(std::move(target_dir)) {}

item_placement::~item_placement()
{
    if (complete)
        return;
    for (auto it = moved_in.rbegin(); it != moved_in.rend(); ++it) {
        if (it->moved)
            ::unlink(it->target.c_str());
        if (!it->aside.empty())
            ::rename(it->aside.c_str(), it->target.c_str());
    }
    for (const staged& item : items)
        ::unlink(item.at.c_str());
    for (auto it = made_directories.rbegin(); it != made_directories.rend(); ++it)
        ::rmdir(it->c_str());
}

void item_placement::make_parents(const bfs::path& relative)
{
    bfs::path at = dir;
    for (const bfs::path& element : relative.parent_path()) {
        at /= element;
        if (::mkdir(at.c_str(), 0777) == 0)
            made_directories.push_back(at);
        else if (errno != EEXIST)
            fail("can't create directory", at, errno);
    }
}

void item_placement::stage(const bfs::path& from, const staged_item& item)
{
    make_parents(item.relative);
    const bfs::path target = dir / item.relative;
    const bfs::path at = beside(target, "");
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, at.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EXDEV)
            fail("can't place", target, errno);
        // The landing directory is a mount of its own.
        copy_new_file(from, at);
    }
    items.push_back({at, target, item.relative, item.replaces});
    fs::sync_file(at, target);
}

void item_placement::commit()
{
    interrupt::check();
    for (const staged& item : items) {
        moved_in.push_back({item.target, {}, false});
        committed_step& step = moved_in.back();
        struct stat st;
        if (::lstat(item.target.c_str(), &st) == 0) {
            if (!item.replaces)
                fail("can't place", item.target, EEXIST);
            // Kept, to be put back should a later item fail.
            const bfs::path aside = beside(item.target, "-replaced");
            if (::renameat2(AT_FDCWD, item.target.c_str(), AT_FDCWD, aside.c_str(),
                            RENAME_NOREPLACE) != 0)
                fail("can't replace", item.target, errno);
            step.aside = aside;
        } else if (errno != ENOENT) {
            fail("can't place", item.target, errno);
        }
        // Never over something that appeared meanwhile.
        if (::renameat2(AT_FDCWD, item.at.c_str(), AT_FDCWD, item.target.c_str(),
                        RENAME_NOREPLACE) != 0)
            fail("can't place", item.target, errno);
        step.moved = true;
    }
    complete = true;

    // The new names are on the disk only once their directories are, and those of the
    // directories made for them. Everything is in place by now: a failure here is a warning.
    std::set<bfs::path> directories;
    for (const staged& item : items) {
        bfs::path at = dir;
        directories.insert(at);
        for (const bfs::path& element : item.relative.parent_path())
            directories.insert(at /= element);
    }
    for (const bfs::path& directory : directories)
        fs::sync_directory_or_warn(directory);
    for (const committed_step& step : moved_in) {
        boost::system::error_code error;
        if (!step.aside.empty() && (bfs::remove_all(step.aside, error), error))
            std::cerr << "warning: could not remove " << step.aside << ": " << error.message()
                      << std::endl;
    }
}
