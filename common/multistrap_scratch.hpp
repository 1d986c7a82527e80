#pragma once

#include <memory>

#include <boost/filesystem/path.hpp>

// The scratch directory <target>/tmp that multistrap is made to use.
//
// multistrap makes its per-package scratch directories with `mktemp -p ./tmp -t`, which puts
// them under $TMPDIR when it is set, and then reaches them through a path relative to the
// target: with an absolute TMPDIR the package database and the maintainer scripts are lost
// and the directories stay behind. Run from the target with the relative TMPDIR "tmp", all of
// its temporary files land inside the target, where a failed run's leftovers go with the tree.
//
// The directory is created when missing (mode 0700) and removed again, if still empty and
// not since given a mode of its own by a package, when this object goes; a symbolic link
// there is refused, never followed.
class multistrap_scratch {
public:
    // The TMPDIR value to give multistrap, relative to the target as working directory.
    static const char* const tmpdir_value;

    explicit multistrap_scratch(const boost::filesystem::path& target);
    ~multistrap_scratch();
    multistrap_scratch(const multistrap_scratch&) = delete;
    multistrap_scratch& operator=(const multistrap_scratch&) = delete;

private:
    struct state;
    std::unique_ptr<state> made;
};
