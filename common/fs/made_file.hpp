#pragma once

#include <unistd.h>

#include <utility>

#include <boost/filesystem/path.hpp>

namespace fs {

// A file this run has just created: removed when destroyed unless keep() said it is whole, so a
// failed write or copy leaves no partial file behind.
class made_file {
public:
    explicit made_file(boost::filesystem::path made) : path(std::move(made)) {}
    ~made_file()
    {
        if (!kept)
            ::unlink(path.c_str());
    }
    made_file(const made_file&) = delete;
    made_file& operator=(const made_file&) = delete;

    void keep() noexcept { kept = true; }

private:
    boost::filesystem::path path;
    bool kept = false;
};

}  // namespace fs
