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

bool is_partition_of(dev_t disk, dev_t partition, int number, const bfs::path& sysfs)
{
    boost::system::error_code ec;
    const bfs::path entry = bfs::canonical(sysfs / "dev/block" / major_minor(partition), ec);
    if (ec)
        return false;
    const std::string n = std::to_string(number);
    if (bfs::exists(entry / "partition", ec))
        return attribute(entry / "partition") == n &&
               attribute(entry.parent_path() / "dev") == major_minor(disk);
    if (bfs::exists(entry / "dm", ec)) {
        const std::vector<bfs::path> below = entries(entry / "slaves");
        return below.size() == 1 && attribute(below.front() / "dev") == major_minor(disk) &&
               attribute(entry / "dm/name") == below.front().filename().string() + "p" + n;
    }
    return false;
}

}  // namespace

void require_partition_of(const bfs::path& disk, const bfs::path& partition, int number,
                          const bfs::path& sysfs)
{
    const std::optional<dev_t> disk_number = block_device_number(disk);
    const std::optional<dev_t> partition_number = block_device_number(partition);
    if (!disk_number || !partition_number ||
        !is_partition_of(*disk_number, *partition_number, number, sysfs))
        throw std::runtime_error("refusing to format " + partition.string() +
                                 ": it is not partition " + std::to_string(number) + " of " +
                                 disk.string());
}
