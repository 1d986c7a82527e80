#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "common/cmds/cmd_base.hpp"
#include "common/tempdir.hpp"

namespace cmds {

// Runs `command` under fakeroot. The state that one run saves is loaded by the next, so
// successive commands see the same faked ownership. The state file is the caller's alone (0600)
// and goes with the object.
class fakeroot : public cmd_base {
public:
    fakeroot();
    // Its daemon, if a run that was stopped left it, goes before the state file: it writes
    // the file when it ends.
    ~fakeroot() override;
    fakeroot(const fakeroot&) = delete;
    fakeroot& operator=(const fakeroot&) = delete;

    // fakeroot -i <state> -s <state> <command...>.
    std::vector<std::string> args() const override;

    const boost::filesystem::path& state_path() const { return state.path(); }

    // The wrapped vector, program first; set before args() is asked for.
    std::vector<std::string> command;

private:
    tempfile state;
};

}  // namespace cmds
