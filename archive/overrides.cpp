#include "archive/overrides.hpp"

#include <exception>
#include <set>
#include <stdexcept>

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "common/exec/find_program.hpp"
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include "archive/build_context.hpp"
#include "archive/context_rollback.hpp"
#include "archive/database_stamp.hpp"
#include "archive/indexed_files.hpp"
#include "common/argument_batches.hpp"
#include "common/control.hpp"
#include "common/exec2/run.hpp"
#include "common/fs/copy_file.hpp"
#include "common/fs/write_file.hpp"
#include "common/interrupt.hpp"
#include "common/local_repository.hpp"
#include "common/tempdir.hpp"

namespace bfs = boost::filesystem;

void reprepro_repository::write_overrides(std::initializer_list<override_entry> entries)
{
    bfs::path file = basedir / overrides;
    bfs::create_directories(file.parent_path());
    std::string lines;
    for (const override_entry& entry : entries)
        lines += entry.package + ' ' + entry.field + ' ' + entry.value + '\n';
    // A partly written file would lose the tag without a word.
    fs::replace_file(file, lines);
}

void reprepro_repository::remove(const std::string& codename,
                                 const std::vector<std::string>& packages,
                                 const bfs::path& morguedir)
{
    std::vector<std::string> args = {"--basedir", basedir.string()};
    if (!morguedir.empty()) {
        args.push_back("--morguedir");
        args.push_back(morguedir.string());
    }
    args.insert(args.end(), {"remove", codename});
    run_in_batches(exec::find_program("reprepro"), args, packages);
}

void local_repository::set_tag(const std::string& tag)
{
    if (tag.empty())
        repo.write_overrides({});
    else
        repo.write_overrides({{"*", "Tag", tag}});
}

namespace {

bool holds_files(const bfs::path& dir)
{
    boost::system::error_code ec;
    for (bfs::recursive_directory_iterator it(dir, ec), end; it != end && !ec; it.increment(ec))
        if (!bfs::is_directory(it->symlink_status()))
            return true;
    return false;
}

// The re-add failed after package files were taken out of the repository: they are kept, out
// of the owner that would delete them, and the failure names the place.
[[noreturn]] void keep_files(tempdir& files, const std::exception& failure)
{
    // A morgue that reprepro put nothing into is not worth naming.
    boost::system::error_code empty_morgue;
    bfs::remove(files.path() / "morgue", empty_morgue);
    bfs::path kept = unique_temp_path("pravel-morgue");
    bfs::rename(files.path(), kept);
    std::string message = failure.what();
    if (!message.empty() && message.back() != '\n')
        message += '\n';
    if (const auto* failed = dynamic_cast<const exec2::error*>(&failure))
        message += failed->summary() + '\n';
    throw std::runtime_error(message + "the package files to re-add are kept in " + kept.string());
}

}  // namespace

void local_repository::readd(const std::vector<std::string>& packages)
{
    // Copies of the packages' files are taken before the removal: reprepro may fail after it
    // dropped a package but before it moved the file to the morgue, and a file that another
    // distribution still holds never reaches the morgue. The morgue lies inside, so a failure
    // keeps everything in one place. The index is read rather than reprepro's database because
    // a removal that failed part way drops a package from the database but leaves it in the
    // index that it could not export, and its file in the pool: a repeated re-add finds it
    // there.
    tempdir readding;
    const bfs::path readding_dir = readding.path();
    for (const std::string& file :
         indexed_files(repo.basedir, dist).files_of({packages.begin(), packages.end()}))
        if (bfs::exists(repo.basedir / file) &&
            !bfs::exists(readding_dir / bfs::path(file).filename()))
            copy_new_file(repo.basedir / file, readding_dir / bfs::path(file).filename());
    const bfs::path morgue_dir = readding_dir / "morgue";
    bfs::create_directory(morgue_dir);
    const database_stamp before(repo.basedir);
    // The last moment a signal leaves the packages as they were. From here on packages taken
    // out go back in before a signal stops the run: the two reprepro runs finish, and the
    // change is then in place.
    interrupt::check();
    const interrupt::uninterruptible finishing;
    try {
        repo.remove(dist, std::vector<std::string>(packages.begin(), packages.end()), morgue_dir);
        for (const bfs::directory_entry& entry : bfs::directory_iterator(morgue_dir))
            bfs::rename(entry.path(), readding_dir / entry.path().filename());
        bfs::remove(morgue_dir);
        std::vector<bfs::path> files;
        for (const bfs::directory_entry& entry : bfs::directory_iterator(readding_dir))
            files.push_back(entry.path());
        // reprepro would only say that includedeb has too few arguments.
        if (files.empty())
            throw std::invalid_argument("no package " + boost::algorithm::join(packages, ", ") +
                                        " in distribution " + dist);
        repo.includedeb(dist, files);
    } catch (const std::exception& failure) {
        // A removal that failed on reprepro's lock, or before it opened its database, took
        // nothing out: the copies are not needed then.
        if (database_stamp(repo.basedir) != before && holds_files(readding_dir))
            keep_files(readding, failure);
        throw;
    }
}

void set_section_command(const build_context& context, const std::string& dist,
                         const std::string& section, const std::vector<std::string>& packages)
{
    local_repository repository(context.archive());
    repository.dist = dist;
    repository.repo.section = section;
    // No reprepro runs before the packages are taken out, and from then on the change
    // finishes: conf/ alone may need putting back.
    context_rollback rollback(context, repository.repo);
    repository.readd(packages);
    rollback.commit();
    interrupt::result_committed();
}

void set_tag_command(const build_context& context, const std::string& dist, const std::string& tag,
                     const std::vector<std::string>& packages)
{
    local_repository repository(context.archive());
    repository.dist = dist;
    // As in set-section, conf/ alone may need putting back.
    context_rollback rollback(context, repository.repo);
    repository.set_tag(tag);
    repository.readd(packages);
    rollback.commit();
    interrupt::result_committed();
}
