#include "composer/partition_names.hpp"

#include <cctype>
#include <regex>
#include <string>

namespace bfs = boost::filesystem;

bool uses_kpartx(const bfs::path& disk)
{
    return std::regex_match(disk.string(), std::regex("/dev/loop[0-9]+"));
}

partition_paths partition_names(const bfs::path& disk)
{
    if (uses_kpartx(disk)) {
        const bfs::path mapper("/dev/mapper");
        const std::string name = disk.filename().string();
        return {mapper / (name + "p1"), mapper / (name + "p2")};
    }
    const std::string text = disk.string();
    // A digit at the end would run into the number: nvme0n1 and 1 must not read nvme0n11.
    const std::string separator =
        !text.empty() && std::isdigit(static_cast<unsigned char>(text.back())) ? "p" : "";
    return {text + separator + "1", text + separator + "2"};
}
