#include "composer/rooted_processes.hpp"

#include <limits.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "common/exec/pinned_process.hpp"

namespace {

// Its root directory is the tree, or one below it: a chroot from inside holds the mounts too.
bool rooted_in(const std::string& proc_dir, const std::string& root)
{
    char target[PATH_MAX];
    const ssize_t n = ::readlink((proc_dir + "/root").c_str(), target, sizeof target);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof target))
        return false;
    const std::string directory(target, static_cast<std::size_t>(n));
    return directory.compare(0, root.size(), root) == 0 &&
           (directory.size() == root.size() || directory[root.size()] == '/');
}

}  // namespace

rooted_processes::rooted_processes(const boost::filesystem::path& tree)
    : root(boost::filesystem::canonical(tree).string())
{
    // Every process of the machine has that root.
    if (root == "/")
        throw std::invalid_argument("refusing to end the processes rooted in /");
}

rooted_processes::~rooted_processes()
{
    try {
        exec::end_processes([&](const std::string& dir) { return rooted_in(dir, root); });
    } catch (...) {
        // Whatever is left keeps its mount busy, and the unmount says so.
    }
}
