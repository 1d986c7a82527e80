#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <boost/filesystem/path.hpp>

namespace fs {

// A file this run has just created: removed when destroyed unless keep() said it is whole, so a
// failed write or copy leaves no partial file behind.
class made_file {
public:
    // `made` is relative to the directory open as `in`, when given.
    explicit made_file(boost::filesystem::path made, int in = AT_FDCWD)
        : path(std::move(made)), dir(in)
    {
    }
    ~made_file()
    {
        if (!kept)
            ::unlinkat(dir, path.c_str(), 0);
    }
    made_file(const made_file&) = delete;
    made_file& operator=(const made_file&) = delete;

    void keep() noexcept { kept = true; }

private:
    boost::filesystem::path path;
    int dir;
    bool kept = false;
};

}  // namespace fs
