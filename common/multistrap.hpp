#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "common/apt/source.hpp"
#include "common/cmds/cmd_base.hpp"
#include "common/tempdir.hpp"

class insecure_repositories_setting;
class multistrap_scratch;

// /usr/sbin/multistrap on a configuration file this object writes. Destroy it only after
// the child has ended: the destructor removes the configuration multistrap reads, and the
// apt setting it put into the target.
class multistrap : public cmds::cmd_base {
public:
    // Run by this path, never searched on PATH.
    static constexpr const char* program = "/usr/sbin/multistrap";

    // Throws std::invalid_argument "path <dir>must be a directory" unless dir is a directory.
    explicit multistrap(const boost::filesystem::path& dir);
    ~multistrap() override;
    multistrap(const multistrap&) = delete;
    multistrap& operator=(const multistrap&) = delete;

    // Writes the configuration file anew (and makes apt in the target accept the unsigned
    // repositories that noauth=true names, and readies the target's tmp), then returns
    // /usr/sbin/multistrap --file <config> --dir <dir>. Run the vector with the target as
    // working directory and TMPDIR set to multistrap_scratch::tmpdir_value, so that nothing
    // multistrap makes for itself lands outside the target (run_multistrap does).
    std::vector<std::string> args() const override;

    // The configuration text; throws std::invalid_argument "using invalid scheme_type".
    void write_config(std::ostream& out) const;

    const boost::filesystem::path& target_dir() const { return dir; }
    const boost::filesystem::path& config_path() const { return config; }

private:
    boost::filesystem::path dir;

public:
    std::vector<apt::source> sources;
    std::vector<std::string> packages;
    std::string unpack = "true";
    std::string cleanup = "true";

private:
    // <temporary directory>/multistrap-xxxx-xxxx-xxxx-xxxx/multistrap.conf: a directory of
    // our own, so the file is made exclusively under a name known beforehand.
    tempdir config_dir;
    boost::filesystem::path config;

public:
    std::string arch = default_architecture();

private:
    // Written into the target by args(), removed by the destructor.
    mutable std::unique_ptr<insecure_repositories_setting> insecure;
    mutable std::unique_ptr<multistrap_scratch> scratch;
};

// Runs `argv` (args() of a multistrap, possibly wrapped, as in fakeroot) as multistrap must
// be run: from `target`, with TMPDIR set to multistrap_scratch::tmpdir_value. Both outputs are
// kept, since only the standard output names the package of a failed dpkg -X: a run that
// exits 0 having failed to unpack a package still throws (check_unpack).
void run_multistrap(const std::vector<std::string>& argv, const boost::filesystem::path& target);
