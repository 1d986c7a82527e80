#include "common/tempdir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/filesystem/operations.hpp>

namespace bfs = boost::filesystem;

namespace {

// What fakeroot, which hands the path of its state file to the shell's eval, and APT's source
// list, where '#' begins a comment, '[' the options and "%xx" an escaped byte, take for
// something else than a path.
const char misread[] = "\"#$%&'()*;<>?[\\`|";

// What of `path` one of them would misread, or nothing.
std::string misread_part(const std::string& path)
{
    for (const char c : path) {
        if (c == ' ' || (c >= '\t' && c <= '\r'))
            return "a blank";
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return "a control character";
        if (std::strchr(misread, c) != nullptr)
            return std::string("'") + c + "'";
    }
    return {};
}

// <parent>/<prefix>-xxxx-xxxx-xxxx-xxxx, made 0700 by mkdir itself, as mkdtemp makes it: what
// a run keeps there is never open to another user, not even for the moment a chmod would
// take. A name that is taken is drawn again: adopting it would remove someone else's tree
// later.
bfs::path make_private_directory(const std::string& prefix, const bfs::path& parent)
{
    for (;;) {
        bfs::path candidate = parent / random_name(prefix + "-%%%%-%%%%-%%%%-%%%%");
        if (::mkdir(candidate.c_str(), 0700) == 0)
            return candidate;
        if (errno != EEXIST)
            throw bfs::filesystem_error(
                "can't create a directory in", parent,
                boost::system::error_code(errno, boost::system::system_category()));
    }
}

}  // namespace

void settle_temp_directory()
{
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        const char* value = std::getenv(name);
        if (!value)
            continue;
        // Empty is unset, as the C library and mktemp take it; the system temporary directory
        // would refuse it as no directory.
        if (*value == '\0') {
            if (::unsetenv(name) != 0)
                throw std::system_error(errno, std::system_category(), "unsetenv");
            continue;
        }
        bfs::path dir(value);
        if (dir.is_relative()) {
            dir = bfs::current_path() / dir;
            if (::setenv(name, dir.c_str(), 1) != 0)
                throw std::system_error(errno, std::system_category(), "setenv");
        }
        const std::string part = misread_part(dir.string());
        if (!part.empty())
            throw std::runtime_error(std::string(name) + " holds " + part +
                                     ", which fakeroot and APT cannot take: \"" + dir.string() +
                                     "\"");
        return;
    }
}

bfs::path random_name(const bfs::path& pattern)
{
    std::random_device device;
    std::minstd_rand0 engine(static_cast<std::uint32_t>(device()));
    std::uniform_int_distribution<int> letter('a', 'f');
    std::string name = pattern.string();
    for (char& c : name) {
        if (c == '%')
            c = static_cast<char>(letter(engine));
    }
    return bfs::path(name);
}

bfs::path unique_temp_path(const std::string& prefix)
{
    bfs::path name = random_name(prefix + "-%%%%-%%%%-%%%%-%%%%");
    return bfs::temp_directory_path() / name;
}

tempdir::tempdir(const std::string& prefix)
{
    create(prefix);
}

tempdir::tempdir(const std::string& prefix, const bfs::path& parent)
{
    dir = make_private_directory(prefix, parent);
}

tempdir::tempdir(tempdir&& other) noexcept : dir(std::move(other.dir))
{
    other.dir.clear();
}

tempdir& tempdir::operator=(tempdir&& other) noexcept
{
    if (this != &other) {
        remove();
        dir = std::move(other.dir);
        other.dir.clear();
    }
    return *this;
}

tempdir::~tempdir()
{
    remove();
}

void tempdir::create(const std::string& prefix)
{
    bfs::path made = make_private_directory(prefix, bfs::temp_directory_path());
    remove();
    dir = std::move(made);
}

bfs::path tempdir::path()
{
    if (dir.empty())
        create("");
    return dir;
}

bfs::path tempdir::release() noexcept
{
    bfs::path kept = std::move(dir);
    dir.clear();
    return kept;
}

void tempdir::remove() noexcept
{
    if (dir.empty())
        return;
    boost::system::error_code ec;
    bfs::remove_all(dir, ec);
    if (ec)
        std::cerr << "warning: could not remove " << dir << ": " << ec.message() << std::endl;
    dir.clear();
}

tempfile::tempfile()
{
    // Made empty, 0600, before anyone is handed the name: a program that writes it later (as
    // fakeroot's daemon does, through fopen) keeps the mode of a file that is there.
    for (;;) {
        bfs::path candidate = unique_temp_path("tempfile");
        const int fd =
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            file = std::move(candidate);
            return;
        }
        if (errno != EEXIST)
            throw bfs::filesystem_error(
                "can't create a file in", candidate.parent_path(),
                boost::system::error_code(errno, boost::system::system_category()));
    }
}

tempfile::~tempfile()
{
    boost::system::error_code ec;
    bfs::remove(file, ec);
    if (ec)
        std::cerr << "warning: could not remove " << file << ": " << ec.message() << std::endl;
}
