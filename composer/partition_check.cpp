#include "composer/partition_check.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "common/fs/proc_file.hpp"

namespace bfs = boost::filesystem;

namespace {

// The device number of a block device, links followed; none for anything else.
std::optional<dev_t> block_device_number(const bfs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return std::nullopt;
    return st.st_rdev;
}

// As the kernel writes it in a "dev" file, without the line feed.
std::string major_minor(dev_t number)
{
    return std::to_string(major(number)) + ":" + std::to_string(minor(number));
}

// A one-line attribute without its line feed; empty when it cannot be read.
std::string attribute(const bfs::path& file)
{
    std::string text = fs::read_proc_file(file);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::vector<bfs::path> entries(const bfs::path& dir)
{
    std::vector<bfs::path> found;
    boost::system::error_code ec;
    for (bfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        found.push_back(it->path());
    return found;
}

// What the kernel says a partition is a part of.
struct partition_entry {
    bfs::path disk;  // the disk's entry (or a link to it), named as the disk
    int number;
};

// A partition's number as the kernel and kpartx write it: digits, no leading zero.
std::optional<int> partition_number(const std::string& text)
{
    if (text.empty() || text.size() > 6 || text.front() == '0' ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoi(text);
}

// A kernel partition (its entry holds "partition", and the directory above it is the disk's),
// or a device-mapper mapping over one disk alone named as kpartx names it (dm/name is the
// disk's name, "p" and the number); none for anything else.
std::optional<partition_entry> partition_of(dev_t device, const bfs::path& sysfs)
{
    boost::system::error_code ec;
    const bfs::path entry = bfs::canonical(sysfs / "dev/block" / major_minor(device), ec);
    if (ec)
        return std::nullopt;
    if (bfs::exists(entry / "partition", ec)) {
        const std::optional<int> number = partition_number(attribute(entry / "partition"));
        if (!number)
            return std::nullopt;
        return partition_entry{entry.parent_path(), *number};
    }
    if (!bfs::exists(entry / "dm", ec))
        return std::nullopt;
    const std::vector<bfs::path> below = entries(entry / "slaves");
    if (below.size() != 1)
        return std::nullopt;
    const std::string prefix = below.front().filename().string() + "p";
    const std::string name = attribute(entry / "dm/name");
    if (name.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    const std::optional<int> number = partition_number(name.substr(prefix.size()));
    if (!number)
        return std::nullopt;
    return partition_entry{below.front(), *number};
}

}  // namespace

void require_partition_of(const bfs::path& disk, const bfs::path& partition, int number,
                          const bfs::path& sysfs)
{
    const std::optional<dev_t> disk_number = block_device_number(disk);
    const std::optional<dev_t> partition_device = block_device_number(partition);
    const std::optional<partition_entry> found =
        partition_device ? partition_of(*partition_device, sysfs) : std::nullopt;
    if (!disk_number || !found || found->number != number ||
        attribute(found->disk / "dev") != major_minor(*disk_number))
        throw std::runtime_error("refusing to format " + partition.string() +
                                 ": it is not partition " + std::to_string(number) + " of " +
                                 disk.string());
}

void require_whole_disk(const bfs::path& device, const bfs::path& named, const bfs::path& sysfs)
{
    const std::optional<dev_t> device_number = block_device_number(device);
    const std::optional<partition_entry> found =
        device_number ? partition_of(*device_number, sysfs) : std::nullopt;
    if (found)
        throw std::invalid_argument("<out> " + named.string() + " is partition " +
                                    std::to_string(found->number) + " of /dev/" +
                                    found->disk.filename().string() + ": name the whole disk");
}
