/*
 * Gathers package files from the paths given and holds each one open through a duplicated
 * descriptor, then presents them to children through symbolic links to those descriptors' names.
 * add takes a .deb file, or a directory whose .deb entries are each resolved against the directory
 * already held. child_names, meant for after the last add, builds the links once and caches them.
 * The constructor raises the open-file soft limit so that many descriptors can stay open, and the
 * destructor closes them all before it puts the limit back.
 */
#include "common/package_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/control.hpp"
#include "common/fs/descriptor_name.hpp"
#include "common/fs/tree_access.hpp"

namespace bfs = boost::filesystem;

namespace {

// Marked [[noreturn]], so callers can end a branch with it.
[[noreturn]] void invalid(const bfs::path& given)
{
    throw std::invalid_argument("invalid path: " + given.string());
}

// Lets unique_ptr close a DIR with closedir, which also closes the descriptor that fdopendir took
// over.
struct directory_closer {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

}  // namespace

package_files::package_files()
{
    // The old limit is remembered only when the soft limit is below the hard one and raising it
    // succeeds; otherwise lowered stays empty and the destructor leaves the limit alone.
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            lowered = limit;
    }
}

package_files::~package_files()
{
    // The descriptors are closed before the old soft limit comes back, so none is still held above
    // it.
    files.clear();
    if (lowered)
        ::setrlimit(RLIMIT_NOFILE, &*lowered);
}

void package_files::hold(const fs::resolved_path& file, const bfs::path& given)
{
    // F_DUPFD_CLOEXEC gives a second descriptor to the same open file, close-on-exec so that
    // children do not inherit it; the resolved_path keeps its own.
    fs::unique_fd fd(::fcntl(file.node(), F_DUPFD_CLOEXEC, 0));
    if (fd.get() < 0)
        fs::throw_errno("can't read", given);
    files.push_back(held{given, std::move(fd), file.status()});
}

void package_files::add(const fs::resolved_path& path)
{
    const bfs::path& given = path.given();
    if (!path.exists())
        invalid(given);
    const mode_t mode = path.status().st_mode;
    // A regular file with a package name is held at once; anything that is neither that nor a
    // directory is refused below.
    if (S_ISREG(mode) && is_deb_file(bfs::directory_entry(given))) {
        hold(path, given);
        return;
    }
    if (!S_ISDIR(mode))
        invalid(given);

    // The directory is reopened from the node already held rather than by its path, so the listing
    // is of the directory that was resolved. fdopendir takes ownership of listed only when it
    // succeeds, hence the close when it fails.
    const int listed = ::openat(path.node(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::unique_ptr<DIR, directory_closer> dir(listed < 0 ? nullptr : ::fdopendir(listed));
    if (!dir) {
        // errno is saved first because close could overwrite it.
        const int error = errno;
        if (listed >= 0)
            ::close(listed);
        fs::throw_errno("can't read", given, error);
    }
    for (;;) {
        // readdir returns null both at the end of the listing and on an error; clearing errno
        // first tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0)
                fs::throw_errno("can't read", given);
            return;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || !is_deb_file(bfs::directory_entry(given / name)))
            continue;
        // The entry is resolved against the held directory node rather than through the given
        // path.
        const fs::resolved_path file = fs::resolve_path(name, fs::path_use::read, &path);
        if (!file.exists())  // gone since it was listed
            invalid(file.given());
        hold(file, file.given());
    }
}

const std::vector<bfs::path>& package_files::child_names()
{
    // names is filled only once; later calls return the cached list, so a file added after the
    // first call gets no link.
    if (!names.empty())
        return names;
    // This makes a 0700 directory under the system temporary directory; the assignment replaces
    // any directory links held before.
    links = tempdir("packages", bfs::temp_directory_path());
    const bfs::path dir = links.path();
    // The same name given twice (a/x.deb, b/x.deb) goes into a directory of its own.
    std::map<std::string, int> taken;
    for (const held& file : files) {
        const std::string name = file.given.filename().string();
        // seen counts the earlier uses of the name: a/x.deb, b/x.deb and c/x.deb become dir/x.deb,
        // dir/1/x.deb and dir/2/x.deb.
        const int seen = taken[name]++;
        bfs::path link = dir / name;
        if (seen > 0) {
            link = dir / std::to_string(seen) / name;
            // dir/1 is shared by the second copy of every name, so EEXIST only means that another
            // name made it first.
            if (::mkdir(link.parent_path().c_str(), 0700) != 0 && errno != EEXIST)
                fs::throw_errno("can't create", link.parent_path());
        }
        // The link leads to the descriptor's name, not to the given path, so it reaches the very
        // file that is held.
        if (::symlink(fs::descriptor_name(file.fd.get()).c_str(), link.c_str()) != 0)
            fs::throw_errno("can't create", link);
        names.push_back(link);
    }
    return names;
}
