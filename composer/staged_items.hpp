#pragma once

// Files put into the user's directory all or nothing, so a failed or interrupted run leaves
// that directory as it found it. Each is staged in the very directory where it lands (one
// below the user's directory may be a mount of its own), and only then are they all renamed
// into place, each in one step: its name holds the old file or the new one, never neither.
// Everything goes through descriptors: the user's directory as it was resolved once
// (fs::resolve_path), the directories on the way opened one below the other without following
// a link, so nothing lands outside the user's directory; a link at an item's place is never
// followed, but replaced. A directory on the way that another user moves or replaces meanwhile
// fails the run before anything is placed. Where a file system refuses renameat2's flags (FAT
// through FUSE, NFS, CIFS, sshfs), items are placed with plain renames: an old item is first
// copied aside, only to be put back, so replacing one needs room for the old and the new at
// once.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "common/fs/tree_access.hpp"
#include "common/fs/unique_fd.hpp"

struct staged_item {
    boost::filesystem::path relative;  // where it lands, below the user's directory
    // May replace a regular file there, or a link to one (the link itself is replaced);
    // otherwise anything there is an error.
    bool replaces;
};

class item_placement {
public:
    // Opens the user's directory, which `dir` resolved to.
    explicit item_placement(const fs::resolved_path& dir);
    // Without a successful commit() everything done is undone: items moved in are removed,
    // replaced ones put back, staged files and the directories made for them removed.
    ~item_placement();
    item_placement(const item_placement&) = delete;
    item_placement& operator=(const item_placement&) = delete;

    // Before anything is made: refuses what commit() would, naming it. A directory on the way
    // that is a link or no directory; at the item's place anything, for an item that does not
    // replace ("File exists"), or anything but a regular file or a link to one.
    void check(const staged_item& item);

    // Moves the regular file `from` of the directory open as `from_dir` beside where `item`
    // lands, under a hidden name, making the directories it needs, and syncs it: renamed when
    // on the same file system, else copied (`from` is then left to its owner).
    void stage(int from_dir, const boost::filesystem::path& from, const staged_item& item);

    // Renames every staged item into place, in the order staged: one that replaces is
    // exchanged with the file there, which is kept under the hidden name until all are in
    // place (without renameat2's flags: a copy of the old one is kept under another hidden
    // name, and the new one renamed over it). Refuses as check() does what is found then, and never
    // places over anything that appeared meanwhile; a directory on the way that is no longer at
    // its name fails before the first rename ("<dir> was moved or replaced meanwhile"), and a
    // failure undoes all. A signal received before the first rename throws
    // interrupt::interrupted. Then syncs the directories the items landed in and removes what
    // they replaced.
    void commit();

private:
    enum class step { staged, placed, exchanged, set_aside, renamed };
    struct staged {
        boost::filesystem::path relative;
        std::string hidden;  // its name in the landing directory until placed, then the old one's
        bool replaces;
        step done;
        std::string aside = {};  // a copy of the old one, where renameat2 takes no flags
    };
    struct held_directory {
        fs::unique_fd fd;
        fs::file_identity id;  // what its name in the directory above held when opened
    };

    // The directory `relative` below the user's, opened (and cached) element by element, a link
    // refused. A missing one is made when `make`, else the result is -1.
    int directory(const boost::filesystem::path& relative, bool make);
    // Throws unless the entry `name` of the landing directory `at` may be replaced.
    void require_replaceable(int at, const std::string& name,
                             const boost::filesystem::path& target) const;
    // Whether the directory `relative` is still at its name in the one above it.
    bool in_place(const boost::filesystem::path& relative) const;
    void set_aside(int at, const std::string& name, staged& item);
    // Where renameat2 takes no flags: the old item set aside, the new one renamed over it.
    void replace_without_flags(int at, const std::string& name, staged& item);

    boost::filesystem::path dir;                                    // for messages
    std::map<boost::filesystem::path, held_directory> directories;  // "" is the user's
    std::vector<boost::filesystem::path> made_directories;
    std::vector<staged> items;
    bool complete = false;
};
