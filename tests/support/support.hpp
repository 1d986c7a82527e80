#pragma once

// Helpers shared by the tests: running a program as a child, a scratch area with its own
// TMPDIR, fixture packages and repositories built at test time, and matchers of the members
// of a thrown error.

#include <exception>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <gmock/gmock.h>

#include "tests/support/standins.hpp"

namespace support {

namespace bfs = boost::filesystem;

struct run_result {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up on PATH unless it has a slash) with the environment of this process
// plus `env` (an empty value unsets the variable), in `cwd` when given, with `input` on
// standard input, in a process group of its own. Standard output and standard error are
// collected whole.
run_result run(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env = {}, const bfs::path& cwd = {},
               const std::string& input = {});

// Runs a shell command line (bash -c) and returns what it did; throws std::runtime_error
// naming the command and its output when it does not exit with status 0.
std::string sh(const std::string& command);

std::string read_file(const bfs::path& file);
void write_file(const bfs::path& file, const std::string& content, unsigned mode = 0644);
// `size` bytes from /dev/urandom: package content that neither compresses nor shrinks.
std::string random_bytes(std::size_t size);

bool is_root();
std::vector<std::string> list_tree(const bfs::path& dir);  // sorted relative paths

// A directory of its own for one test, removed with everything in it at the end. It holds
// "tmp" (to be the TMPDIR of the programs under test) and "work" (a working directory).
class scratch {
public:
    scratch();
    ~scratch();
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;

    const bfs::path& root() const { return base; }
    bfs::path tmp() const { return base / "tmp"; }
    bfs::path work() const { return base / "work"; }
    // TMPDIR for a child, as an env entry for run().
    std::map<std::string, std::string> env() const;

    // Nothing left in tmp() and nothing mounted below root(); as gtest failures.
    void expect_clean() const;

private:
    bfs::path base;
};

// Sets TMPDIR for this process for one scope and restores the old value afterwards.
class scoped_tmpdir {
public:
    explicit scoped_tmpdir(const bfs::path& dir);

private:
    scoped_env env;
};

// A fixture package, built with dpkg-deb. Every package carries Section and Priority,
// which reprepro needs.
struct package_contents {
    std::string name;
    std::string version = "1.0";
    std::string depends;  // "Depends:" value, none when empty
    std::string tag;      // "Tag:" value, none when empty
    std::string section = "misc";
    std::string priority = "optional";
    std::map<std::string, std::string> extra;  // further control fields
    std::map<std::string, std::string> files;  // relative path -> content
    std::map<std::string, unsigned> modes;     // relative path -> mode (default 0644)
    std::map<std::string, std::string> links;  // relative path -> symbolic link target
};

// A package of that name with no files, tagged `tag` unless it is empty.
package_contents package(const std::string& name, const std::string& tag = "");

// Builds <dir>/<name>_<version>_amd64.deb and returns its path.
bfs::path build_deb(const bfs::path& dir, const package_contents& contents);

// Like build_deb, without --root-owner-group: the package records each member's owner and
// group as they are in the tree. `adjust` runs on the tree before it is packed (to chown or
// chmod members, which needs root for other owners).
bfs::path build_deb_as_is(const bfs::path& dir, const package_contents& contents,
                          const std::function<void(const bfs::path& tree)>& adjust);

// Makes a reprepro repository in `dir` with one codename and component "main" holding the
// given package files, and returns its APT source line "copy://<dir>,<codename>,main".
std::string make_repository(const bfs::path& dir, const std::vector<bfs::path>& debs,
                            const std::string& codename = "master");

// Matchers of a thrown error's members, for testing::Throws<E>(...), as in
//   EXPECT_THAT(f, testing::Throws<exec2::error>(testing::AllOf(support::code_value(3),
//                                                               support::what(HasSubstr("x")))));
// code_value: code().value() matches `value`. E is the class whose code() it reads: any
// std::system_error, or a boost::system::system_error such as boost::filesystem_error.
template <typename E = std::system_error, typename Matcher>
auto code_value(const Matcher& value)
{
    using code_type = std::decay_t<decltype(std::declval<const E&>().code())>;
    return testing::Property(&E::code, testing::Property(&code_type::value, value));
}

// code().category() is std::system_category().
inline auto system_category_code()
{
    return testing::Property(
        &std::system_error::code,
        testing::Property(&std::error_code::category, testing::Ref(std::system_category())));
}

// what() matches `text`.
template <typename Matcher>
auto what(const Matcher& text)
{
    return testing::Property(&std::exception::what, text);
}

}  // namespace support
