#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

class reprepro_repository;

// The repository's conf/distributions and conf/overrides as a sub-command found them, put back
// when it ends without commit(): a failed add or re-add leaves no tag or distribution behind
// that the next run would pick up.
class conf_rollback {
public:
    // Reads both files (a missing one is remembered as missing).
    explicit conf_rollback(const reprepro_repository& repo);
    // Puts back every file that differs from what was read; a file that cannot be put back is
    // a warning on the standard error stream, as this runs on the way out of a failure.
    ~conf_rollback();
    conf_rollback(const conf_rollback&) = delete;
    conf_rollback& operator=(const conf_rollback&) = delete;

    void commit() noexcept { committed = true; }

private:
    struct saved_file {
        boost::filesystem::path path;
        boost::optional<std::string> content;  // none: the file did not exist
    };
    std::vector<saved_file> files;
    bool committed = false;
};
