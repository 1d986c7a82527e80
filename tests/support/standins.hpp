#pragma once

// The stand-ins for host programs this machine cannot run for real (kpartx without
// device-mapper, efibootmgr without firmware variables, mount without a FAT driver), and
// environment settings for the process under test.

#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace support {

// tests/support/standins: kpartx, mount and efibootmgr. Each appends a line to $STANDIN_LOG
// when set: the program's name, then every argument in brackets, e.g. "mount [a] [b]".
boost::filesystem::path standins_dir();

// Sets (or, for an empty value, unsets) environment variables of this process for one scope
// and restores the old values afterwards. Children of this process see the settings.
class scoped_env {
public:
    explicit scoped_env(const std::map<std::string, std::string>& vars);
    ~scoped_env();
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

private:
    std::map<std::string, std::pair<bool, std::string>> saved;
};

// `dirs` joined with ':' in front of this process's PATH.
std::string path_before(const std::vector<boost::filesystem::path>& dirs);

// Writes an executable "umount" into `dir` that appends "umount [arg]..." to $STANDIN_LOG
// and then runs the real /usr/bin/umount.
void write_umount_recorder(const boost::filesystem::path& dir);

// The lines of a file (none when it does not exist), without their newlines.
std::vector<std::string> read_lines(const boost::filesystem::path& file);

}  // namespace support
