#pragma once

// Files made in a staging directory and moved into the user's directory all or nothing, so a
// failed or interrupted run leaves that directory as it found it.

#include <vector>

#include <boost/filesystem/path.hpp>

struct staged_item {
    boost::filesystem::path relative;  // the same below the stage and below the target
    bool replaces;                     // may replace what is there; otherwise that is an error
};

// Moves each item, in order, from `stage` to the same place below `dir`, making the directories
// it needs. An item that may not replace fails on an existing one ("File exists", naming it).
// On any failure everything done is undone before the error leaves: items moved in are removed,
// replaced ones put back, directories made removed. What was replaced stays in `stage`, which
// the caller removes. Both directories are on one file system (`stage` lies in `dir`).
void place_items(const boost::filesystem::path& stage, const boost::filesystem::path& dir,
                 const std::vector<staged_item>& items);
