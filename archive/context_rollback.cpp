#include "archive/context_rollback.hpp"

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <iterator>
#include <utility>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "archive/build_context.hpp"
#include "archive/succeeded_or_warned.hpp"
#include "common/exec/find_program.hpp"
#include "common/exec2/run.hpp"
#include "common/fs/first_missing.hpp"
#include "common/fs/tree_access.hpp"
#include "common/fs/write_file.hpp"
#include "common/interrupt.hpp"
#include "common/local_repository.hpp"

namespace bfs = boost::filesystem;

namespace {

std::set<std::string> names_in(const bfs::path& dir)
{
    std::set<std::string> names;
    for (const bfs::directory_entry& entry : bfs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// Warnings name the context as the user knows it.
template <typename Step>
bool warned(const build_context& context, const std::string& what, Step&& step) noexcept
{
    return succeeded_or_warned(what, std::forward<Step>(step),
                               [&](const std::string& text) { return context.shown(text); });
}

}  // namespace

context_rollback::context_rollback(const build_context& held, const reprepro_repository& repo)
    : context(held), basedir(repo.basedir), made(fs::first_missing(repo.basedir)),
      entries(made.empty() ? names_in(repo.basedir) : std::set<std::string>()),
      codenames(repo.codenames)
{
    for (const bfs::path& file : {repo.distributions, repo.overrides}) {
        const bfs::path path = repo.basedir / file;
        files.push_back({path, fs::read_file_if_there(path)});
    }
}

context_rollback::context_rollback(const build_context& held, const reprepro_repository& repo,
                                   const std::function<std::set<bfs::path>()>& pool_dirs)
    : context_rollback(held, repo)
{
    // A repository that did not exist goes whole.
    if (!made.empty())
        return;
    database.emplace(basedir);
    pool.emplace(basedir, pool_dirs());
}

void context_rollback::keep_aside(const bfs::path& parent, const std::set<std::string>& replaceable)
{
    if (database && !replaceable.empty())
        aside.emplace(basedir, replaceable, parent);
}

context_rollback::~context_rollback()
{
    if (committed)
        return;
    // The signal that may be ending the run must not stop what puts the context back.
    const interrupt::uninterruptible finishing;
    if (!made.empty()) {
        warned(context, "remove " + made.string(), [&] { bfs::remove_all(made); });
        return;
    }
    std::set<std::string> vanished;
    warned(context, "read " + files.front().path.string(), [&] {
        const std::set<std::string> now = reprepro_repository(basedir).codenames;
        std::set_difference(now.begin(), now.end(), codenames.begin(), codenames.end(),
                            std::inserter(vanished, vanished.end()));
    });
    const auto put_back = [&](const saved_file& file) {
        return warned(context, "restore " + file.path.string(), [&] {
            if (fs::read_file_if_there(file.path) == file.content)
                return;
            if (file.content)
                fs::replace_file(file.path, *file.content);
            else
                bfs::remove(file.path);
        });
    };
    const bool distributions_back = put_back(files.front());
    put_back(files.back());
    warned(context, "clean " + basedir.string(), [&] {
        for (const std::string& name : names_in(basedir))
            if (!entries.count(name))
                bfs::remove_all(basedir / name);
    });
    // A database this sub-command made went with the clean-up; one that it did not write
    // agrees with conf/ as it is.
    if (entries.count("db") && database && database->changed())
        restore_database();
    if (distributions_back)
        for (const std::string& codename : vanished)
            warned(context, "remove the indices of " + codename,
                   [&] { bfs::remove_all(basedir / "dists" / codename); });
}

void context_rollback::restore_database() noexcept
{
    const bfs::path db = basedir / "db";
    const bool restored =
        warned(context, "restore reprepro's database " + db.string(), [&] { database->restore(); });
    // Also beside a database that stayed as the failed run left it: its backup, kept, names
    // them.
    const bfs::path pool_dir = basedir / "pool";
    if (aside)
        warned(context, "put the replaced package files back into " + pool_dir.string(),
               [&] { aside->put_back(); });
    if (!restored) {
        // What reprepro's database held stays at hand, and the pool as it is.
        std::cerr << "warning: reprepro's database as it was is kept in "
                  << database->keep().string() << std::endl;
        return;
    }
    // The indices that a failed run exported may name the packages it added: their files
    // leave the pool only once the indices agree with the database again.
    if (!warned(context, "export the indices of " + basedir.string(), [&] {
            exec2::run(exec::find_program("reprepro"), "--basedir", basedir, "export");
        })) {
        std::cerr << context.shown("warning: the package files added stay in " + pool_dir.string() +
                                   ", as the indices of " + basedir.string() +
                                   " may still name them")
                  << std::endl;
        return;
    }
    warned(context, "take the added package files out of " + pool_dir.string(),
           [&] { pool->remove_added_entries(); });
}
