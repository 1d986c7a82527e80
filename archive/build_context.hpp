#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

#include "common/fs/unique_fd.hpp"

// The build context `.pravel` in the current directory, as one sub-command holds it from start
// to end: resolved once (fs::resolve_path: another user's link in a sticky directory is not
// followed), refused when it is not the caller's alone, and locked (flock(2) on the directory
// itself, so nothing of the lock lies in the context). Everything later reaches the context
// through directory(), never through the name again.
class build_context {
public:
    // What the sub-command does with the context: what it makes, and what it needs.
    enum class use {
        begin,     // makes .pravel as needed and its archive/, which must not be there yet
        add,       // makes .pravel as needed; what it made and left empty goes again
        existing,  // needs .pravel/archive (set-section, set-tag, write)
        end,       // takes what is there; no context is nothing to do
    };

    // Refused, before anything is made or run, naming the path and its owner: `.pravel` or its
    // archive/ owned by another user or writable by its group or others, and a directory that
    // holds `.pravel` which another user can write (owning it counts) unless it is sticky.
    // Waits, saying so once on the standard error stream, while another run holds the lock; a
    // signal ends the wait as interrupt::interrupted. A context that is gone or replaced by the
    // time the lock is held is taken as absent. Once locked, hidden copies of replaced pool
    // files that a run killed outright left (pool_aside) are removed.
    explicit build_context(use how);
    // Removes what this run made and left empty (for a failed add); then the lock goes.
    ~build_context();
    build_context(const build_context&) = delete;
    build_context& operator=(const build_context&) = delete;

    // Whether there is a context (always, but for `end` without one).
    bool exists() const noexcept { return dir.get() >= 0; }
    // The context's directory by its descriptor's /proc name, for this run and its children.
    const boost::filesystem::path& directory() const noexcept { return reached; }
    // Its repository, which reprepro is given as its base directory.
    boost::filesystem::path archive() const { return reached / "archive"; }
    // `text` with the context named as the user knows it, `.pravel`, in place of directory():
    // for messages, reprepro's among them.
    std::string shown(std::string text) const;

    // For `end`: removes the context with everything in it.
    void remove();

private:
    bool take(use how);
    void lock() const;
    bool still_there() const;
    void check_archive(use how);

    fs::unique_fd holder;  // the directory that holds the context
    std::string name;      // the context's name there
    fs::unique_fd dir;     // the context, open for reading, locked
    boost::filesystem::path reached;
    bool made = false;          // .pravel, by this add
    bool made_archive = false;  // archive/, by this add
};
