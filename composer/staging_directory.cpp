#include "composer/staging_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/fs/descriptor_name.hpp"
#include "common/tempdir.hpp"

namespace bfs = boost::filesystem;

namespace {

// The names in the directory open as `dir`, "." and ".." left out; none when it can't be read.
std::vector<std::string> entries(int dir)
{
    std::vector<std::string> names;
    // The stream takes its descriptor over, and reads from where a copy's offset is.
    const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    const std::unique_ptr<DIR, int (*)(DIR*)> stream(copy < 0 ? nullptr : ::fdopendir(copy),
                                                     ::closedir);
    if (!stream) {
        if (copy >= 0)
            ::close(copy);
        return names;
    }
    ::rewinddir(stream.get());
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    return names;
}

// Removes what the directory open as `dir` holds; a link is removed, never followed.
void empty_directory(int dir) noexcept
{
    for (const std::string& name : entries(dir)) {
        if (::unlinkat(dir, name.c_str(), 0) == 0 || errno != EISDIR)
            continue;
        const fs::unique_fd below(
            ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (below.get() >= 0)
            empty_directory(below.get());
        ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    }
}

// The empty directory `name` made in `parent`, removed unless kept.
struct made_directory {
    int parent;
    const std::string& name;
    bool kept = false;
    ~made_directory()
    {
        if (!kept)
            ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    }
};

std::runtime_error moved(const bfs::path& shown)
{
    return std::runtime_error("the staging directory " + shown.string() +
                              " was moved or replaced meanwhile");
}

}  // namespace

staging_directory::staging_directory(const fs::resolved_path& dir) : parent(fs::open_directory(dir))
{
    for (;;) {
        name = random_name(".zarn-efi-%%%%-%%%%-%%%%-%%%%").string();
        shown = dir.shown() / name;
        if (::mkdirat(parent.get(), name.c_str(), 0700) == 0)
            break;
        if (errno != EEXIST)
            fs::throw_errno("can't create a directory in", dir.shown());
    }
    made_directory made{parent.get(), name};
    // Between the two calls the name is another user's to change: what is opened must be the
    // new directory, or one that gives them nothing (root's, closed to others, empty).
    held = fs::open_directory_in(parent.get(), name.c_str(), shown);
    struct stat st {};
    if (::fstat(held.get(), &st) != 0)
        fs::throw_errno("can't examine", shown);
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 || !entries(held.get()).empty())
        throw moved(shown);
    id = {st.st_dev, st.st_ino};
    made.kept = true;
}

staging_directory::~staging_directory()
{
    empty_directory(held.get());
    if (fs::still_same(parent.get(), name.c_str(), id))
        ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
}

bfs::path staging_directory::path() const
{
    return fs::descriptor_name(held.get());
}

void staging_directory::require_in_place() const
{
    if (!fs::still_same(parent.get(), name.c_str(), id))
        throw moved(shown);
}
