#pragma once

// Files put into the user's directory all or nothing, so a failed or interrupted run leaves
// that directory as it found it. Each is staged in the very directory where it lands (one
// below the user's directory may be a mount of its own), and only then are they all renamed
// into place.

#include <vector>

#include <boost/filesystem/path.hpp>

struct staged_item {
    boost::filesystem::path relative;  // where it lands, below the user's directory
    bool replaces;                     // may replace what is there; otherwise that is an error
};

class item_placement {
public:
    explicit item_placement(boost::filesystem::path dir);
    // Without a successful commit() everything done is undone: items moved in are removed,
    // replaced ones put back, staged files and the directories made for them removed.
    ~item_placement();
    item_placement(const item_placement&) = delete;
    item_placement& operator=(const item_placement&) = delete;

    // Moves the regular file `from` beside where `item` lands, under a hidden name, making the
    // directories it needs, and syncs it: renamed when on the same file system, else copied
    // (`from` is then left to its owner).
    void stage(const boost::filesystem::path& from, const staged_item& item);

    // Renames every staged item into place, in the order staged; an item that may not replace
    // fails on an existing one ("File exists", naming it), and the failure undoes all. A
    // signal received before the first rename throws interrupt::interrupted. Then syncs the
    // directories the items landed in and removes what they replaced.
    void commit();

private:
    struct staged {
        boost::filesystem::path at;      // the hidden name
        boost::filesystem::path target;  // where it lands
        boost::filesystem::path relative;
        bool replaces;
    };
    struct committed_step {
        boost::filesystem::path target;
        boost::filesystem::path aside;  // what the target was, or empty when there was none
        bool moved;                     // the staged item is at the target
    };

    void make_parents(const boost::filesystem::path& relative);

    boost::filesystem::path dir;
    std::vector<boost::filesystem::path> made_directories;
    std::vector<staged> items;
    std::vector<committed_step> moved_in;
    bool complete = false;
};
