#include "composer/firmware.hpp"

#include <iostream>
#include <sstream>
#include <string>

#include "common/exec/run_alone.hpp"

namespace {

bool hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool node_name_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Past the node "Name(...)" that starts at `at`, its parentheses balanced; npos where the text
// there is no such node.
std::size_t past_node(const std::string& line, std::size_t at)
{
    std::size_t i = at;
    while (i < line.size() && node_name_char(line[i]))
        ++i;
    if (i == at || i == line.size() || line[i] != '(')
        return std::string::npos;
    for (int depth = 0; i < line.size(); ++i) {
        if (line[i] == '(')
            ++depth;
        else if (line[i] == ')' && --depth == 0)
            return i + 1;
    }
    return std::string::npos;
}

// Whether the device path that starts at `at` leads to a loader in \EFI: its first File node,
// the loader, names one. The path's nodes are joined by '/'; the entry's optional data follows
// the last node with nothing between them, so a node not followed by '/' ends the path.
bool loader_in_efi(const std::string& line, std::size_t at)
{
    static const std::string file = "File(";
    static const std::string efi = "\\EFI\\";
    while (at < line.size()) {
        if (line.compare(at, file.size(), file) == 0)
            return line.compare(at + file.size(), efi.size(), efi) == 0;
        at = past_node(line, at);
        if (at == std::string::npos || at == line.size() || line[at] != '/')
            return false;
        ++at;
    }
    return false;
}

}  // namespace

std::string efi_boot_entry_number(const std::string& line)
{
    static const std::string head = "Boot";
    if (line.compare(0, head.size(), head) != 0)
        return {};
    std::size_t digits = 0;
    while (head.size() + digits < line.size() && hex_digit(line[head.size() + digits]))
        ++digits;
    const std::size_t mark = head.size() + digits;
    if (digits == 0 || mark == line.size() || (line[mark] != '*' && line[mark] != ' '))
        return {};
    // The label, which whoever made the entry chose, may hold tabs; the optional data after the
    // device path has none (the listing prints a byte that is no printable character as a
    // dot): the device path follows the line's last tab.
    const std::size_t tab = line.rfind('\t');
    if (tab == std::string::npos || tab < mark || !loader_in_efi(line, tab + 1))
        return {};
    return line.substr(head.size(), digits);
}

void remove_efi_boot_entries()
{
    const std::string listing = exec::run_alone("efibootmgr", {"--verbose"});

    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string number = efi_boot_entry_number(line);
        if (number.empty())
            continue;
        try {
            exec::run_alone("efibootmgr", {"--delete-bootnum", "--bootnum", number});
        } catch (const exec::error&) {
            std::cerr << "warning: efibootmgr --delete-bootnum --bootnum " << number
                      << " returned an error\n";
        }
    }
}

void create_efi_boot_entry(const boost::filesystem::path& disk, int partition,
                           const std::string& loader, const std::string& label)
{
    exec::run_alone("efibootmgr", {"--create", "--disk", disk, "--part", std::to_string(partition),
                                   "--loader", loader, "--label", label});
}
