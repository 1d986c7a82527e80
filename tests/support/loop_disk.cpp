#include "tests/support/loop_disk.hpp"

#include <regex>

#include <boost/filesystem/operations.hpp>

#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;

namespace support {

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Programs by absolute path: a test may have put wrappers of the same names first on PATH.
loop_disk::loop_disk(const bfs::path& image, const bfs::path& scratch_dir, bool with_read_only,
                     const std::string& size)
    : scratch(scratch_dir), had_mapper(bfs::exists("/dev/mapper"))
{
    sh("/usr/bin/truncate -s " + size + " '" + image.string() + "'");
    device = trimmed(sh("/sbin/losetup -f --show '" + image.string() + "'"));
    if (with_read_only)
        read_only = trimmed(sh("/sbin/losetup -r -f --show '" + image.string() + "'"));
}

loop_disk::~loop_disk()
{
    run({"/bin/bash", "-c",
         "findmnt -rn -o TARGET | grep -F '" + scratch.string() +
             "' | sort -r | xargs -r -n1 umount -l"});
    if (device.empty())
        return;
    const std::string name = device.filename().string();
    boost::system::error_code ignored;
    for (const char* p : {"p1", "p2"})
        bfs::remove(bfs::path("/dev/mapper") / (name + p), ignored);
    if (!had_mapper)
        run({"/bin/rmdir", "/dev/mapper"});
    run({"/usr/bin/partx", "-d", device.string()});
    for (const bfs::path& d : {device, read_only})
        if (!d.empty())
            run({"/sbin/losetup", "-d", d.string()});
}

bool loop_disk::kpartx_named() const
{
    return std::regex_match(device.string(), std::regex("/dev/loop[0-9]"));
}

bfs::path loop_disk::partition(int n) const
{
    return device.string() + "p" + std::to_string(n);
}

}  // namespace support
