#pragma once

#include <memory>

#include <boost/filesystem/path.hpp>

// An apt configuration file in <root>/etc/apt/apt.conf.d/ that lets apt read unsigned
// repositories, for as long as this object lives. Missing directories are created and, when
// still empty, removed again. The tree below root is package content: no symbolic link in
// etc, etc/apt or etc/apt/apt.conf.d is followed, and nothing this object did not write is
// overwritten or removed.
class insecure_repositories_setting {
public:
    explicit insecure_repositories_setting(const boost::filesystem::path& root);
    ~insecure_repositories_setting();
    insecure_repositories_setting(const insecure_repositories_setting&) = delete;
    insecure_repositories_setting& operator=(const insecure_repositories_setting&) = delete;

    // The file as written (its directories may since have been replaced; removal does not
    // go by this path).
    const boost::filesystem::path& path() const { return file_path; }

    static const char* const content;

private:
    struct directory_chain;
    struct written_file;

    boost::filesystem::path file_path;
    std::unique_ptr<directory_chain> directories;  // destroyed after the file
    std::unique_ptr<written_file> file;
};
