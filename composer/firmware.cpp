#include "composer/firmware.hpp"

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>

#include "common/exec/run_alone.hpp"

namespace {

bool hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string efi_boot_entry_number(const std::string& line)
{
    static const std::string head = "Boot";
    static const std::string loader = "File(\\EFI\\";
    if (line.compare(0, head.size(), head) != 0)
        return {};
    std::size_t digits = 0;
    while (head.size() + digits < line.size() && hex_digit(line[head.size() + digits]))
        ++digits;
    if (digits == 0)
        return {};
    // "." matches anything but a line terminator.
    if (line.find_first_of("\r\n", head.size()) != std::string::npos)
        return {};
    // The loader must still follow the number: the number ends at its last occurrence at most.
    // efibootmgr puts a tab between the label and the device path: a label, which whoever made
    // the entry chose, names no loader.
    const std::size_t tab = line.find('\t');
    const std::size_t path = tab == std::string::npos ? head.size() + 1 : tab + 1;
    const std::size_t at = line.rfind(loader);
    if (at == std::string::npos || at < path)
        return {};
    return line.substr(head.size(), std::min(digits, at - head.size()));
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
