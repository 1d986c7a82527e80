#include "common/apt/insecure_repositories_setting.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs/tree_access.hpp"
#include "common/tempdir.hpp"

namespace bfs = boost::filesystem;
using fs::unique_fd;

const char* const insecure_repositories_setting::content =
    "Acquire::AllowInsecureRepositories \"true\";\n";

// etc, etc/apt and etc/apt/apt.conf.d, each opened relative to its parent's descriptor,
// so that no symbolic link is followed and removal reaches the directories really made.
struct insecure_repositories_setting::directory_chain {
    struct level {
        unique_fd fd;
        std::string name;
        bool created;
        fs::file_identity id;
    };

    unique_fd root;
    std::vector<level> levels;

    explicit directory_chain(const bfs::path& root_path) : root(fs::open_directory(root_path))
    {
        levels.reserve(3);
        bfs::path path = root_path;
        for (const char* name : {"etc", "apt", "apt.conf.d"}) {
            path /= name;
            const int parent = innermost();
            const bool created = ::mkdirat(parent, name, 0755) == 0;
            if (!created && errno != EEXIST)
                fs::throw_errno("can't create", path);
            unique_fd fd = fs::open_directory_in(parent, name, path);
            const fs::file_identity id = fs::identity_of(fd.get(), path);
            levels.push_back(level{std::move(fd), name, created, id});
        }
    }

    ~directory_chain()
    {
        // Innermost first; a directory that now holds something stays.
        while (!levels.empty()) {
            level& last = levels.back();
            const int parent = levels.size() > 1 ? levels[levels.size() - 2].fd.get() : root.get();
            if (last.created && fs::still_same(parent, last.name.c_str(), last.id))
                ::unlinkat(parent, last.name.c_str(), AT_REMOVEDIR);
            levels.pop_back();
        }
    }

    int innermost() const { return levels.empty() ? root.get() : levels.back().fd.get(); }
};

// Held open while it lives, so that its inode cannot be freed and handed to a file
// someone else puts under the same name.
struct insecure_repositories_setting::written_file {
    unique_fd fd;
    int dir;
    std::string name;
    fs::file_identity id;
    bfs::path path;

    written_file(unique_fd file, int directory, std::string file_name, bfs::path file_path)
        : fd(std::move(file)), dir(directory), name(std::move(file_name)),
          id(fs::identity_of(fd.get(), file_path)), path(std::move(file_path))
    {
    }

    ~written_file()
    {
        if (!fs::still_same(dir, name.c_str(), id))
            return;
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
            std::cerr << "warning: could not remove " << path << ": " << std::strerror(errno)
                      << std::endl;
    }
};

insecure_repositories_setting::insecure_repositories_setting(const bfs::path& root)
    : directories(std::make_unique<directory_chain>(root))
{
    const int dir = directories->innermost();
    const bfs::path dir_path = root / "etc" / "apt" / "apt.conf.d";

    // A name of its own, taken exclusively: never another file, never through a link.
    for (;;) {
        const std::string name = random_name("zarn-insecure-%%%%-%%%%").string();
        const bfs::path path = dir_path / name;
        unique_fd fd(::openat(dir, name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.get() < 0) {
            if (errno == EEXIST)
                continue;
            fs::throw_errno("can't create", path);
        }
        file = std::make_unique<written_file>(std::move(fd), dir, name, path);
        file_path = path;
        fs::write_all(file->fd.get(), content, std::strlen(content), path);
        return;
    }
}

insecure_repositories_setting::~insecure_repositories_setting()
{
    file.reset();
    directories.reset();
}
