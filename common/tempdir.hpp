#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

// Called first thing in each program. The first of TMPDIR, TMP, TEMP and TEMPDIR that is set
// (the one the system temporary directory comes from) is made absolute against the current
// directory, because children that start elsewhere inherit it; one that is empty is taken as
// unset and removed. A path that fakeroot or the APT source lines of the local repository
// would take apart (a blank, a control character, or one of " # $ % & ' ( ) * ; < > ? [ \ ` |)
// is refused, naming the variable, before any work.
void settle_temp_directory();

// A copy of the pattern with every '%' replaced by a random letter from 'a' to 'f'.
boost::filesystem::path random_name(const boost::filesystem::path& pattern);

// <system temporary directory>/<prefix>-xxxx-xxxx-xxxx-xxxx; creates nothing.
boost::filesystem::path unique_temp_path(const std::string& prefix);

// Owns one temporary directory, made with mode 0700, and removes it, with all it holds, when
// destroyed.
class tempdir {
public:
    // No directory yet: it is created, with the empty prefix, when path() is first asked for.
    tempdir() = default;
    explicit tempdir(const std::string& prefix);
    // In `parent` rather than the system temporary directory:
    // <parent>/<prefix>-xxxx-xxxx-xxxx-xxxx (what is staged there is renamed into place, on the
    // same file system).
    tempdir(const std::string& prefix, const boost::filesystem::path& parent);
    tempdir(tempdir&& other) noexcept;
    tempdir& operator=(tempdir&& other) noexcept;
    tempdir(const tempdir&) = delete;
    tempdir& operator=(const tempdir&) = delete;
    ~tempdir();

    void create(const std::string& prefix);
    boost::filesystem::path path();
    // Gives the directory up without removing it (a file system may still be mounted on it)
    // and returns its path; the object is then empty.
    boost::filesystem::path release() noexcept;

private:
    void remove() noexcept;

    boost::filesystem::path dir;
};

// Owns one file, <system temporary directory>/tempfile-xxxx-xxxx-xxxx-xxxx, made empty with
// mode 0600 at construction, and removes it when destroyed.
class tempfile {
public:
    tempfile();
    tempfile(const tempfile&) = delete;
    tempfile& operator=(const tempfile&) = delete;
    ~tempfile();

    const boost::filesystem::path& path() const { return file; }

private:
    boost::filesystem::path file;
};
