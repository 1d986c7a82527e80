#include "archive/overrides.hpp"

#include <exception>
#include <stdexcept>

#include "common/exec/find_program.hpp"
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include "archive/context.hpp"
#include "common/argument_batches.hpp"
#include "common/exec2/run.hpp"
#include "common/interrupt.hpp"
#include "common/local_repository.hpp"
#include "common/tempdir.hpp"

namespace bfs = boost::filesystem;

void reprepro_repository::write_overrides(std::initializer_list<override_entry> entries)
{
    bfs::path file = basedir / overrides;
    bfs::create_directories(file.parent_path());
    bfs::ofstream out(file, std::ios::out | std::ios::trunc);
    for (const override_entry& entry : entries)
        out << entry.package << ' ' << entry.field << ' ' << entry.value << '\n';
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

// Package files that reprepro removed exist only in the morgue. When the re-add fails, the
// morgue is moved out of the owner that would delete it, and the failure names it.
[[noreturn]] void keep_morgue(tempdir& morgue, const std::exception& failure)
{
    bfs::path kept = unique_temp_path("pravel-morgue");
    bfs::rename(morgue.path(), kept);
    std::string message = failure.what();
    if (!message.empty() && message.back() != '\n')
        message += '\n';
    if (const auto* failed = dynamic_cast<const exec2::error*>(&failure))
        message += failed->summary() + '\n';
    throw std::runtime_error(
        message + "the package files removed from the repository are kept in " + kept.string());
}

}  // namespace

void local_repository::readd(const std::vector<std::string>& packages)
{
    // Packages taken out go back in before a signal stops the run: the two reprepro runs
    // finish, and the signal is acted on after them.
    const interrupt::uninterruptible finishing;
    tempdir morgue;
    const bfs::path morgue_dir = morgue.path();
    try {
        repo.remove(dist, std::vector<std::string>(packages.begin(), packages.end()), morgue_dir);
        std::vector<bfs::path> files;
        for (const bfs::directory_entry& entry : bfs::directory_iterator(morgue_dir))
            files.push_back(entry.path());
        repo.includedeb(dist, files);
    } catch (const std::exception& failure) {
        boost::system::error_code ec;
        if (bfs::is_empty(morgue_dir, ec) && !ec)
            throw;
        keep_morgue(morgue, failure);
    }
}

void set_section_command(const std::string& dist, const std::string& section,
                         const std::vector<std::string>& packages)
{
    local_repository repository(archive_dir);
    repository.dist = dist;
    repository.repo.section = section;
    repository.readd(packages);
}

void set_tag_command(const std::string& dist, const std::string& tag,
                     const std::vector<std::string>& packages)
{
    local_repository repository(archive_dir);
    repository.dist = dist;
    repository.set_tag(tag);
    repository.readd(packages);
}
