/*
 * Environment helpers for tests and a umount wrapper. scoped_env records, for each variable,
 * whether it existed and its value before changing it, and puts both back on destruction.
 * path_before builds a PATH with the given directories in front, and read_lines splits a file into
 * lines.
 */
#include "tests/support/standins.hpp"

#include <cstdlib>
#include <fstream>

#include <boost/filesystem/operations.hpp>

#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;

namespace support {

bfs::path standins_dir()
{
    return bfs::path(ZARN_TESTS_DIR) / "support" / "standins";
}

scoped_env::scoped_env(const std::map<std::string, std::string>& vars)
{
    for (const auto& [key, value] : vars) {
        const char* old = std::getenv(key.c_str());
        // Keeping whether the variable existed lets the destructor unset a variable that was
        // absent instead of setting it to an empty string.
        saved[key] = {old != nullptr, old ? old : ""};
        if (value.empty())
            unsetenv(key.c_str());
        else
            setenv(key.c_str(), value.c_str(), 1);
    }
}

scoped_env::~scoped_env()
{
    for (const auto& [key, old] : saved) {
        if (old.first)
            setenv(key.c_str(), old.second.c_str(), 1);
        else
            unsetenv(key.c_str());
    }
}

std::string path_before(const std::vector<bfs::path>& dirs)
{
    std::string path;
    for (const auto& d : dirs)
        path += d.string() + ":";
    const char* old = std::getenv("PATH");
    // When PATH is unset, a fixed default follows the given directories; {"/a"} with PATH
    // "/usr/bin" yields "/a:/usr/bin".
    return path + (old ? old : "/usr/sbin:/usr/bin:/sbin:/bin");
}

void write_umount_recorder(const bfs::path& dir)
{
    write_file(dir / "umount",
               "#!/bin/sh\n"
               "if [ -n \"${STANDIN_LOG:-}\" ]; then\n"
               "  { printf 'umount'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } "
               ">>\"$STANDIN_LOG\"\n"
               "fi\n"
               "exec /usr/bin/umount \"$@\"\n",
               0755);
}

std::vector<std::string> read_lines(const bfs::path& file)
{
    std::vector<std::string> lines;
    // A missing file leaves the stream failed, so getline stops at once and the result is empty.
    std::ifstream in(file.string());
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace support
