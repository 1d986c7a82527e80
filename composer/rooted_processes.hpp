#pragma once

// The processes that a program run through chroot leaves behind in the tree.

#include <string>

#include <boost/filesystem/path.hpp>

// Ends every process whose root directory is `root` (or below it) when it is destroyed: SIGTERM,
// then SIGKILL to those still there after the runners' grace period. On an interrupt the runner
// stops only the program that keeps the terminal, and it stops reading the outputs that what
// the program started holds open shortly after; those are ended here, on the way out. Made after
// the mounts of the tree, so that it goes before them.
class rooted_processes {
public:
    explicit rooted_processes(const boost::filesystem::path& root);
    ~rooted_processes();
    rooted_processes(const rooted_processes&) = delete;
    rooted_processes& operator=(const rooted_processes&) = delete;

private:
    std::string root;
};
