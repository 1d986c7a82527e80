#pragma once

// The processes that a program run through chroot leaves behind in the tree.

#include <string>
#include <thread>

#include <boost/filesystem/path.hpp>

#include "common/fs/unique_fd.hpp"

// Ends every process whose root directory is `root` (or below it) when it is destroyed: SIGTERM,
// then SIGKILL to those still there after the runners' grace period. While it lives, a signal that
// interrupts the run sends them SIGTERM at once too (then SIGKILL after the grace period):
// the program that keeps the terminal is the only one the runner stops, and what it started
// would hold its output open. Made after the mounts of the tree, so that it goes before them.
class rooted_processes {
public:
    explicit rooted_processes(const boost::filesystem::path& root);
    ~rooted_processes();
    rooted_processes(const rooted_processes&) = delete;
    rooted_processes& operator=(const rooted_processes&) = delete;

private:
    std::string root;
    fs::unique_fd stop_reader;
    // Closing it stops the watch on the interrupt.
    fs::unique_fd stop_writer;
    std::thread watch;
};
