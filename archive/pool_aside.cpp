#include "archive/pool_aside.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/exec/find_program.hpp"
#include "common/exec/process.hpp"
#include "common/fs/copy_file.hpp"
#include "common/fs/relative_to.hpp"
#include "common/fs/tree_access.hpp"

namespace bfs = boost::filesystem;

namespace {

const char prefix[] = ".pool-aside";

// A hard link where both lie on one file system, else a copy.
void link_or_copy(const bfs::path& from, const bfs::path& to)
{
    if (::link(from.c_str(), to.c_str()) == 0)
        return;
    if (errno != EXDEV)
        fs::throw_errno("can't link " + from.string() + " to", to, errno);
    copy_new_file(from, to);
}

}  // namespace

pool_aside::pool_aside(const bfs::path& base, const std::set<std::string>& files,
                       const bfs::path& parent)
    : basedir(base), dir(prefix, parent), held(dir.path())
{
    for (const std::string& file : files) {
        const bfs::path from = basedir / file;
        if (!bfs::is_regular_file(bfs::symlink_status(from)))
            continue;
        const bfs::path to = held / file;
        bfs::create_directories(to.parent_path());
        link_or_copy(from, to);
        kept.emplace_back(file);
    }
}

void pool_aside::put_back() const
{
    for (const bfs::path& file : kept) {
        const bfs::path to = basedir / file;
        if (bfs::exists(bfs::symlink_status(to)))
            continue;
        bfs::create_directories(to.parent_path());
        link_or_copy(held / file, to);
    }
}

namespace {

// The pool files that reprepro's database refers to, relative to basedir.
std::set<std::string> referenced_files(const bfs::path& basedir)
{
    exec::process listing(std::make_shared<boost::asio::io_context>(),
                          std::vector<std::string>{exec::find_program("reprepro").string(),
                                                   "--basedir", basedir.string(),
                                                   "dumpreferences"});
    listing.wait();
    // "<distribution|component|architecture> <file>" a line.
    std::set<std::string> files;
    std::istringstream lines(listing.stdout_text());
    for (std::string by, file; lines >> by >> file;)
        files.insert(file);
    return files;
}

}  // namespace

void pool_aside::remove_leftovers(const bfs::path& parent, const bfs::path& basedir)
{
    const std::string leftover = std::string(prefix) + "-";
    std::vector<bfs::path> found;
    for (const bfs::directory_entry& entry : bfs::directory_iterator(parent))
        if (boost::starts_with(entry.path().filename().string(), leftover) &&
            bfs::is_directory(entry.symlink_status()))
            found.push_back(entry.path());
    for (const bfs::path& dir : found) {
        // A file still in its place in the pool is not needed here; one missing from there is,
        // where the database refers to it: a rollback killed between putting the database back
        // and putting the files back leaves such a file here alone.
        std::vector<bfs::path> missing;
        for (bfs::recursive_directory_iterator it(dir), end; it != end; ++it) {
            const bfs::path file = fs::relative_to(it->path(), dir);
            if (bfs::is_regular_file(it->symlink_status()) &&
                !bfs::exists(bfs::symlink_status(basedir / file)))
                missing.push_back(file);
        }
        if (!missing.empty()) {
            const std::set<std::string> referenced = referenced_files(basedir);
            for (const bfs::path& file : missing) {
                if (!referenced.count(file.string()))
                    continue;
                bfs::create_directories((basedir / file).parent_path());
                link_or_copy(dir / file, basedir / file);
            }
        }
        bfs::remove_all(dir);
    }
}
