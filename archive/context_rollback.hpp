#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "archive/database_backup.hpp"
#include "archive/pool_aside.hpp"
#include "archive/pool_listing.hpp"

class build_context;
class reprepro_repository;

// The build context as a sub-command that changes it found it, put back when the sub-command
// ends without commit(): conf/distributions and conf/overrides as they were; where asked,
// reprepro's database with the packages it held then, the pool and the indices too; and no
// directory left that the sub-command made. A failed or interrupted add or re-add thus leaves
// no package, tag or distribution behind that the next run would pick up, and every later run
// works.
class context_rollback {
public:
    // Reads both files (a missing one is remembered as missing) and what the repository's
    // directory holds: for a sub-command that runs no reprepro until it no longer needs the
    // context put back but for conf/.
    // Its messages name `context` as the user knows it.
    context_rollback(const build_context& context, const reprepro_repository& repo);
    // Also backs up reprepro's database and then lists the directories of the pool that the
    // sub-command's packages go to, which `pool_dirs` gives (relative to the base directory):
    // what finds them may run while the database is copied.
    context_rollback(const build_context& context, const reprepro_repository& repo,
                     const std::function<std::set<boost::filesystem::path>()>& pool_dirs);
    // Runs to its end whatever signal comes (the signal is acted on afterwards):
    // - when the repository's directory, or one above it, did not exist, removes the topmost
    //   directory that the sub-command made, and that is all;
    // - puts back every file that differs from what was read;
    // - removes what the sub-command made directly in the repository's directory (reprepro's
    //   db, pool and dists of a first add);
    // - when reprepro wrote the database that was backed up, puts the backup back and the
    //   files set aside that are missing from the pool, exports the indices of every
    //   distribution again (reprepro export) and then takes out of the listed directories of
    //   the pool what was not there; an export that fails keeps those files, which the indices
    //   may name;
    // - removes the exported indices of a distribution that conf/distributions no longer
    //   names.
    // Whatever of this fails is a warning on the standard error stream, as this runs on the
    // way out of a failure; a database that could not be put back leaves its backup kept, and
    // named.
    ~context_rollback();
    context_rollback(const context_rollback&) = delete;
    context_rollback& operator=(const context_rollback&) = delete;

    // Before reprepro runs: sets aside, in a hidden directory of `parent`, the pool files
    // `replaceable` (relative to the base directory) of the versions that the sub-command may
    // replace, which reprepro deletes once no package refers to them. Nothing for a repository that
    // did not exist. The files set aside go when this object does.
    void keep_aside(const boost::filesystem::path& parent,
                    const std::set<std::string>& replaceable);
    void commit() noexcept { committed = true; }

private:
    void restore_database() noexcept;

    struct saved_file {
        boost::filesystem::path path;
        std::optional<std::string> content;  // none: the file did not exist
    };
    const build_context& context;
    boost::filesystem::path basedir;
    boost::filesystem::path made;             // empty: basedir existed
    std::set<std::string> entries;            // the names in basedir
    std::set<std::string> codenames;          // that conf/distributions named
    std::vector<saved_file> files;            // conf/distributions, then conf/overrides
    std::optional<database_backup> database;  // none: nothing to put back of reprepro's
    std::optional<pool_listing> pool;         // with the database
    std::optional<pool_aside> aside;          // none: nothing set aside
    bool committed = false;
};
