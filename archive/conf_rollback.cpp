#include "archive/conf_rollback.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iostream>

#include <boost/filesystem/operations.hpp>

#include "common/fs/tree_access.hpp"
#include "common/fs/unique_fd.hpp"
#include "common/fs/write_file.hpp"
#include "common/local_repository.hpp"

namespace bfs = boost::filesystem;

namespace {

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

}  // namespace

conf_rollback::conf_rollback(const reprepro_repository& repo)
{
    for (const bfs::path& file : {repo.distributions, repo.overrides}) {
        const bfs::path path = repo.basedir / file;
        files.push_back({path, read_if_there(path)});
    }
}

conf_rollback::~conf_rollback()
{
    if (committed)
        return;
    for (const saved_file& file : files) {
        try {
            if (read_if_there(file.path) == file.content)
                continue;
            if (file.content)
                fs::replace_file(file.path, *file.content);
            else
                bfs::remove(file.path);
        } catch (const std::exception& e) {
            std::cerr << "warning: could not restore " << file.path.string() << ": " << e.what()
                      << std::endl;
        }
    }
}
