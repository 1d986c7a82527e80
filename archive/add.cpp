#include "archive/add.hpp"

#include <stdexcept>

#include <boost/algorithm/string/join.hpp>
#include <boost/range/adaptor/transformed.hpp>

#include "archive/build_context.hpp"
#include "archive/context_rollback.hpp"
#include "archive/indexed_files.hpp"
#include "archive/package_identities.hpp"
#include "common/fs/resolved_path.hpp"
#include "common/interrupt.hpp"
#include "common/local_repository.hpp"
#include "common/package_files.hpp"

namespace bfs = boost::filesystem;

void add_command(const build_context& context, const std::string& dist, const std::string& section,
                 const std::string& tag, std::vector<bfs::path> packages)
{
    package_files files;
    for (const bfs::path& p : packages)
        files.add(fs::resolve_path(p, fs::path_use::read));
    // Only directories can come to nothing: reprepro would just say it has too few arguments.
    if (files.empty())
        throw std::invalid_argument(
            "no package files (*.deb) in " +
            boost::algorithm::join(packages | boost::adaptors::transformed(
                                                  [](const bfs::path& p) { return p.string(); }),
                                   ", "));

    // The packages' files are read while the context is backed up.
    package_identities identities(files);
    local_repository repository(context.archive());
    repository.dist = dist;
    if (!section.empty())
        repository.repo.section = section;
    // Read, as the database is copied, while dpkg-deb reads the packages.
    const indexed_files index(repository.repo.basedir, dist);
    context_rollback rollback(context, repository.repo, [&] { return identities.pool_dirs(); });
    // reprepro deletes the files of the versions this add replaces; a failure puts them back.
    rollback.keep_aside(context.directory(), index.files_of(identities.names()));
    // The override is in force for this very add.
    if (!tag.empty())
        repository.set_tag(tag);
    repository.repo.includedeb(repository.dist, files.child_names());
    rollback.commit();
    // The packages are in and the conf kept: the run has succeeded, whatever signal comes.
    interrupt::result_committed();
}
