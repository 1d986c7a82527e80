// Reads an arbitrary efibootmgr listing line by line as the entry removal does, and checks each
// line's entry number against the entry pattern itself: a regular expression, on lines short
// enough for its recursion whose device path nests no parentheses, which it cannot count.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>

#include "composer/firmware.hpp"

namespace {

// Beyond this, libstdc++'s regex may overflow the stack by itself.
const std::size_t oracle_limit = 4096;

[[noreturn]] void fail(const std::string& line, const std::string& got, const std::string& want)
{
    std::fprintf(stderr, "efi_boot_entry_number(%zu-character line) gave \"%s\", want \"%s\"\n",
                 line.size(), got.c_str(), want.c_str());
    std::abort();
}

bool hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Whether the text after the line's last tab, the device path and what follows it, holds a
// parenthesis inside another.
bool nested_after_last_tab(const std::string& line)
{
    const std::size_t tab = line.rfind('\t');
    int depth = 0;
    for (std::size_t i = tab == std::string::npos ? 0 : tab + 1; i < line.size(); ++i) {
        if (line[i] == '(' && ++depth > 1)
            return true;
        if (line[i] == ')' && depth > 0)
            --depth;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // "Boot", the number, '*' or a blank, the label (tabs and all), the last tab, then the device
    // path's nodes up to its first File node (none before it is one), which names a file in \EFI.
    static const std::regex pattern(
        "Boot([0-9A-F]+)[* ][\\s\\S]*\\t"
        "(?:(?!File\\()[0-9A-Za-z]+\\([^()\\t]*\\)/)*File\\(\\\\EFI\\\\[^\\t]*");
    std::istringstream lines(std::string(reinterpret_cast<const char*>(data), size));
    for (std::string line; std::getline(lines, line);) {
        const std::string number = efi_boot_entry_number(line);
        if (!number.empty()) {
            // Always a run of upper-case digits right after "Boot", followed by the loader.
            if (line.compare(0, 4, "Boot") != 0 || line.compare(4, number.size(), number) != 0)
                fail(line, number, "a prefix of the line");
            for (char c : number)
                if (!hex_digit(c))
                    fail(line, number, "digits only");
            if (line.find("File(\\EFI\\", 4 + number.size()) == std::string::npos)
                fail(line, number, "the loader after the number");
        }
        if (line.size() <= oracle_limit && !nested_after_last_tab(line)) {
            std::smatch match;
            const std::string want = std::regex_match(line, match, pattern) ? match[1].str() : "";
            if (number != want)
                fail(line, number, want);
        }
    }
    return 0;
}
