/*
 * Installs a logging reprepro wrapper script in <dir>/bin and puts that directory first on PATH
 * through a scoped_env for the object's life. It also reads back the log that the wrapper appends
 * to.
 */
#include "tests/support/recording_reprepro.hpp"

#include <sstream>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;

namespace support {

recording_reprepro::recording_reprepro(const bfs::path& dir)
    : log_file(dir / "reprepro.log"), path({{"PATH", path_before({dir / "bin"})}})
{
    // The script writes its log lines before it execs the real reprepro, so each call's arguments
    // and its "--" line are logged even when the real program fails.
    write_file(dir / "bin" / "reprepro",
               "#!/bin/sh\nfor a; do\n"
               "  if [ -L \"$a\" ]; then\n"
               "    to=$(readlink \"$a\"); case $to in /proc/[0-9]*/fd/[0-9]*) to=/proc;; esac\n"
               "    printf '%s <- %s %s\\n' \"$(readlink -f \"$a\")\" \"$(stat -c %a "
               "\"${a%/*}\")\" \"$to\"\n"
               "  else printf '%s\\n' \"$a\"; fi\n"
               "done >> '" +
                   log_file.string() + "'\necho -- >> '" + log_file.string() +
                   "'\nexec /usr/bin/reprepro \"$@\"\n",
               0755);
}

std::string recording_reprepro::log() const
{
    return bfs::exists(log_file) ? read_file(log_file) : "";
}

std::vector<std::string> recording_reprepro::last_call() const
{
    std::vector<std::string> last, current;
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
        // Each "--" closes one call, so lines after the last "--" are dropped; the log
        // "a\n--\nb\n--\n" gives {"b"}, and a log with no "--" gives an empty result.
        if (line == "--")
            last = std::exchange(current, {});
        else
            current.push_back(line);
    }
    return last;
}

}  // namespace support
