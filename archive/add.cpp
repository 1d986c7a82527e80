#include "archive/add.hpp"

#include <stdexcept>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "archive/context.hpp"
#include "common/control.hpp"
#include "common/local_repository.hpp"

namespace bfs = boost::filesystem;

void add_command(const std::string& dist, const std::string& section, const std::string& tag,
                 std::vector<bfs::path> packages)
{
    local_repository repository(archive_dir);
    repository.dist = dist;
    if (!section.empty())
        repository.repo.section = section;
    // Before the arguments are looked at, so the override is in force for this very add.
    if (!tag.empty())
        repository.set_tag(tag);

    std::vector<bfs::path> files;
    for (const bfs::path& p : packages) {
        if (bfs::is_regular_file(bfs::status(p)) && is_deb_file(bfs::directory_entry(p))) {
            files.push_back(p);
            continue;
        }
        if (!bfs::is_directory(bfs::status(p)))
            throw std::invalid_argument("invalid path: " + p.string());
        for (const bfs::directory_entry& entry : bfs::directory_iterator(p)) {
            if (is_deb_file(entry))
                files.push_back(p / entry.path().filename());
        }
    }
    repository.repo.includedeb(repository.dist, files);
}
