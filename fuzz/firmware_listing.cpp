// Feeds remove_efi_boot_entries an arbitrary efibootmgr listing through a stand-in efibootmgr
// first on PATH, and checks that exactly the entries whose loader lies under \EFI are deleted,
// in listing order, with a warning for each deletion that fails.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "composer/firmware.hpp"

namespace bfs = boost::filesystem;

namespace {

// Lists the file "listing" beside it, records each number it is asked to delete in "deleted",
// and refuses to delete a number that holds an A.
const char standin[] = R"(#!/bin/sh
dir=${0%/*}
case "$1" in
  --verbose) exec cat "$dir/listing" ;;
  --delete-bootnum)
    printf '%s\n' "$3" >>"$dir/deleted"
    case "$3" in *A*) exit 1 ;; esac
    exit 0 ;;
esac
exit 2
)";

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "remove_efi_boot_entries: %s\n", what.c_str());
    std::abort();
}

// The directory of the stand-in, removed when the fuzzer ends normally.
struct standin_dir {
    bfs::path path;

    standin_dir()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-firmware-XXXXXX";
        if (!mkdtemp(name.data()))
            fail("can't make the stand-in directory");
        path = name;
        const bfs::path program = path / "efibootmgr";
        std::ofstream(program.string()) << standin;
        chmod(program.c_str(), 0755);
        const char* old_path = std::getenv("PATH");
        setenv("PATH", (path.string() + ":" + (old_path ? old_path : "")).c_str(), 1);
    }
    ~standin_dir()
    {
        boost::system::error_code ignored;
        bfs::remove_all(path, ignored);
    }
};

const standin_dir& standin_directory()
{
    static const standin_dir dir;
    return dir;
}

bool hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// The entry number of a line matched whole by Boot([0-9A-F]+).*File\(\\EFI.* (ECMAScript,
// where '.' takes no '\r'), or "" when the line does not match. The group takes the longest
// run of digits that still leaves File(\EFI after it.
std::string entry_number(const std::string& line)
{
    if (line.compare(0, 4, "Boot") != 0)
        return "";
    std::size_t run = 0;
    while (4 + run < line.size() && hex_digit(line[4 + run]))
        ++run;
    if (run == 0 || line.find('\r', 4 + run) != std::string::npos)
        return "";
    const auto loader = line.rfind("File(\\EFI");
    if (loader == std::string::npos || loader < 5)
        return "";
    return line.substr(4, std::min(run, loader - 4));
}

std::string read_file(const bfs::path& file)
{
    std::ifstream in(file.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes what the code under test writes to std::cerr while it lives.
class captured_cerr {
public:
    captured_cerr() : old(std::cerr.rdbuf(text.rdbuf())) {}
    ~captured_cerr() { std::cerr.rdbuf(old); }
    std::string str() const { return text.str(); }

private:
    std::ostringstream text;
    std::streambuf* old;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    standin_directory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const bfs::path& dir = standin_directory().path;
    const std::string listing(reinterpret_cast<const char*>(data), size);
    std::ofstream((dir / "listing").string(), std::ios::binary | std::ios::trunc) << listing;
    bfs::remove(dir / "deleted");

    std::string expected_deleted;
    std::string expected_warnings;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const std::string number = entry_number(line);
        if (number.empty())
            continue;
        expected_deleted += number + "\n";
        if (number.find('A') != std::string::npos)
            expected_warnings +=
                "warning: efibootmgr --delete-bootnum --bootnum " + number + " returned an error\n";
    }

    std::string warnings;
    try {
        captured_cerr cerr;
        remove_efi_boot_entries();
        warnings = cerr.str();
    } catch (const std::exception& e) {
        fail(std::string("unexpected exception: ") + e.what());
    }

    const std::string deleted = read_file(dir / "deleted");
    if (deleted != expected_deleted)
        fail("deleted\n" + deleted + "instead of\n" + expected_deleted);
    if (warnings != expected_warnings)
        fail("warned\n" + warnings + "instead of\n" + expected_warnings);
    return 0;
}
