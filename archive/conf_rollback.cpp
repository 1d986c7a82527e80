/*
 * Keeps a reprepro repository's conf/distributions and conf/overrides, the names directly in its
 * base directory and the codenames conf/distributions held, and puts them back when the object
 * goes without commit(). The destructor runs uninterruptibly, each step wrapped in attempt so that
 * a failure is a warning and the later steps still run. A base directory that did not exist is
 * simply removed again. Otherwise the files come back, new entries go, and, when the database
 * stamp changed, reprepro clears the distributions that were added before their indices are
 * removed.
 */
#include "archive/conf_rollback.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iostream>
#include <iterator>

#include <boost/algorithm/string/join.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/exec/find_program.hpp"
#include "common/exec2/run.hpp"
#include "common/fs/tree_access.hpp"
#include "common/fs/unique_fd.hpp"
#include "common/fs/write_file.hpp"
#include "common/interrupt.hpp"
#include "common/local_repository.hpp"

namespace bfs = boost::filesystem;

namespace {

// Only a missing file is none; any other failure to open or read throws, so a saved none always
// means the file was not there.
boost::optional<std::string> read_if_there(const bfs::path& path)
{
    const fs::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 && errno == ENOENT)
        return boost::none;
    if (fd.get() < 0)
        fs::throw_errno("can't read", path);
    std::string content;
    if (!fs::read_all(fd.get(), content))
        fs::throw_errno("can't read", path);
    return content;
}

// The topmost of `dir` and the directories above it that does not exist; empty when `dir`
// exists.
bfs::path first_missing(const bfs::path& dir)
{
    // For /a/b/c where only /a exists: /a/b/c, then /a/b are missing, /a stops the walk, and /a/b
    // is returned; a relative path stops once its parent is empty.
    bfs::path missing;
    for (bfs::path p = dir; !p.empty() && !bfs::exists(bfs::status(p)); p = p.parent_path())
        missing = p;
    return missing;
}

// Only the direct entries' names; an unreadable directory throws.
std::set<std::string> names_in(const bfs::path& dir)
{
    std::set<std::string> names;
    for (const bfs::directory_entry& entry : bfs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// Runs `step`; its failure becomes the warning that it could not `what`.
template <typename Step>
bool attempt(const std::string& what, Step&& step) noexcept
{
    // True only when `step` returned; any std::exception it throws is reported and turned into
    // false.
    try {
        step();
        return true;
    } catch (const exec::program_error& e) {
        // A host program's own output need not say which program failed.
        std::cerr << "warning: could not " << what << ": " << e.summary() << "\n"
                  << e.what() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "warning: could not " << what << ": " << e.what() << std::endl;
    }
    return false;
}

}  // namespace

// `entries` is filled only when `made` is empty, that is, when the base directory existed.
conf_rollback::conf_rollback(const reprepro_repository& repo)
    : basedir(repo.basedir), made(first_missing(repo.basedir)),
      entries(made.empty() ? names_in(repo.basedir) : std::set<std::string>()),
      codenames(repo.codenames), database(repo.basedir)
{
    // The destructor relies on this order: front() is conf/distributions, back() is
    // conf/overrides.
    for (const bfs::path& file : {repo.distributions, repo.overrides}) {
        const bfs::path path = repo.basedir / file;
        files.push_back({path, read_if_there(path)});
    }
}

conf_rollback::~conf_rollback()
{
    if (committed)
        return;
    // The signal that may be ending the run must not stop what puts the context back.
    const interrupt::uninterruptible finishing;
    // Everything under `made` came from this run, so removing it undoes the rest.
    if (!made.empty()) {
        attempt("remove " + made.string(), [&] { bfs::remove_all(made); });
        return;
    }
    // Codenames named now but not at the start: {a} then, {a, b} now gives {b}. A failed read
    // leaves it empty, skipping the database and indices steps.
    std::set<std::string> vanished;
    attempt("read " + files.front().path.string(), [&] {
        const std::set<std::string> now = reprepro_repository(basedir).codenames;
        std::set_difference(now.begin(), now.end(), codenames.begin(), codenames.end(),
                            std::inserter(vanished, vanished.end()));
    });
    const auto put_back = [](const saved_file& file) {
        return attempt("restore " + file.path.string(), [&] {
            // An unchanged file, or one missing both then and now, is left untouched.
            if (read_if_there(file.path) == file.content)
                return;
            if (file.content)
                fs::replace_file(file.path, *file.content);
            else
                bfs::remove(file.path);
        });
    };
    // Only this result matters later: the clean-up of the database and indices needs
    // conf/distributions back.
    const bool distributions_back = put_back(files.front());
    put_back(files.back());
    // Removes what appeared directly in the base directory since the start.
    attempt("clean " + basedir.string(), [&] {
        for (const std::string& name : names_in(basedir))
            if (!entries.count(name))
                bfs::remove_all(basedir / name);
    });
    // While conf/distributions still names them, the database agrees with it as it is.
    if (vanished.empty() || !distributions_back)
        return;
    // reprepro refuses to work on a database that holds a distribution conf/ does not name.
    if (files.front().content && entries.count("db") && database != database_stamp(basedir)) {
        const std::string names = boost::algorithm::join(vanished, ", ");
        attempt("clear " + names + " from the database in " + basedir.string(), [&] {
            const bfs::path reprepro = exec::find_program("reprepro");
            // clearvanished first, so the packages of the dropped distributions are unreferenced
            // when deleteunreferenced removes their files.
            exec2::run(reprepro, "--basedir", basedir, "--delete", "clearvanished");
            exec2::run(reprepro, "--basedir", basedir, "deleteunreferenced");
        });
    }
    // Each added distribution's exported indices under dists/ go too.
    for (const std::string& codename : vanished)
        attempt("remove the indices of " + codename,
                [&] { bfs::remove_all(basedir / "dists" / codename); });
}
