#pragma once

// Running one host program alone and waiting for it, without the asynchronous runner's
// header: the files that only run mount, umount, chroot, kpartx, mkfs or efibootmgr this way
// compile without Boost.Process.

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "common/exec/error.hpp"

namespace exec {

// One word of a command. It is shown in the command text as print_args shows its kind: a
// path in double quotes, a string as it is; a C string last in the command has no blank
// after it.
class word {
public:
    enum class kind { c_string, string, path };

    word(const char* text) : type(kind::c_string), value(text) {}
    word(const std::string& text) : type(kind::string), value(text) {}
    word(const boost::filesystem::path& path) : type(kind::path), value(path.string()) {}

    kind type;
    std::string value;
};

// Runs `name`, found on PATH, with `words` on a loop of its own and waits for it; returns
// what it wrote on standard output. A non-zero exit is exec::error; a start that fails is the
// launch error after the "execing: " line. `keeps_terminal`: the child stays in our process
// group (it may ask on the terminal), and what it writes is shown on our own outputs as it
// comes, besides being kept.
std::string run_alone(const char* name, const std::vector<word>& words,
                      bool keeps_terminal = false);

}  // namespace exec
