#include "common/apt/insecure_repositories_setting.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs/unique_fd.hpp"
#include "common/tempdir.hpp"

namespace bfs = boost::filesystem;
using fs::unique_fd;

const char* const insecure_repositories_setting::content =
    "Acquire::AllowInsecureRepositories \"true\";\n";

namespace {

[[noreturn]] void fail(const bfs::path& path, const std::string& what, int error)
{
    throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

struct identity {
    dev_t dev = 0;
    ino_t ino = 0;
};

identity identify(int fd, const bfs::path& path)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        fail(path, "can't examine", errno);
    return {st.st_dev, st.st_ino};
}

// True when `name` in `dir` is still the very entry that was made, not a replacement.
bool still_same(int dir, const std::string& name, const identity& id)
{
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == id.dev &&
           st.st_ino == id.ino;
}

}  // namespace

// etc, etc/apt and etc/apt/apt.conf.d, each opened relative to its parent's descriptor,
// so that no symbolic link is followed and removal reaches the directories really made.
struct insecure_repositories_setting::directory_chain {
    struct level {
        unique_fd fd;
        std::string name;
        bool created;
        identity id;
    };

    unique_fd root;
    std::vector<level> levels;

    explicit directory_chain(const bfs::path& root_path)
        : root(::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (root.get() < 0)
            fail(root_path, "can't open", errno);
        levels.reserve(3);
        bfs::path path = root_path;
        for (const char* name : {"etc", "apt", "apt.conf.d"}) {
            path /= name;
            const int parent = innermost();
            bool created = ::mkdirat(parent, name, 0755) == 0;
            if (!created && errno != EEXIST)
                fail(path, "can't create", errno);
            struct stat st {};
            if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                fail(path, "can't examine", errno);
            if (S_ISLNK(st.st_mode))
                throw std::runtime_error("refusing to follow the symbolic link " + path.string());
            unique_fd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (fd.get() < 0) {
                const int error = errno;
                if (error == ELOOP)
                    throw std::runtime_error("refusing to follow the symbolic link " +
                                             path.string());
                fail(path, "can't open", error);
            }
            const identity id = identify(fd.get(), path);
            levels.push_back(level{std::move(fd), name, created, id});
        }
    }

    ~directory_chain()
    {
        // Innermost first; a directory that now holds something stays.
        while (!levels.empty()) {
            level& last = levels.back();
            const int parent = levels.size() > 1 ? levels[levels.size() - 2].fd.get() : root.get();
            if (last.created && still_same(parent, last.name, last.id))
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
    identity id;
    bfs::path path;

    written_file(unique_fd file, int directory, std::string file_name, bfs::path file_path)
        : fd(std::move(file)), dir(directory), name(std::move(file_name)),
          id(identify(fd.get(), file_path)), path(std::move(file_path))
    {
    }

    ~written_file()
    {
        if (!still_same(dir, name, id))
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
            fail(path, "can't create", errno);
        }
        file = std::make_unique<written_file>(std::move(fd), dir, name, path);
        file_path = path;
        const int out = file->fd.get();

        const std::string text = content;
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(out, text.data() + done, text.size() - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                fail(path, "can't write", errno);
            }
            done += static_cast<std::size_t>(n);
        }
        return;
    }
}

insecure_repositories_setting::~insecure_repositories_setting()
{
    file.reset();
    directories.reset();
}
