/*
 * Sets up loop devices for disk tests and tears them down even after failures. The constructor
 * makes a sparse image and attaches it either to the first free loop device or, for
 * beside_neighbour, to a numbered pair /dev/loop<N> and /dev/loop<N>1. The second device of that
 * pair holds 4 MiB of random bytes that neighbour_intact can compare later. The destructor lazily
 * unmounts anything below scratch, removes the p1 and p2 mapper links, deletes partitions and
 * detaches the devices this object attached itself; numbered devices are left to their
 * numbered_loop owners.
 */
#include "tests/support/loop_disk.hpp"

#include <unistd.h>

#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;

namespace support {

std::string trimmed(std::string text)
{
    // Strips trailing newlines and spaces, so "/dev/loop3\n" becomes "/dev/loop3".
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Programs by absolute path: a test may have put wrappers of the same names first on PATH.
loop_disk::loop_disk(const bfs::path& image, const bfs::path& scratch_dir, bool with_read_only,
                     const std::string& size, loop_number number)
    : scratch(scratch_dir), had_mapper(bfs::exists("/dev/mapper"))
{
    sh("/usr/bin/truncate -s " + size + " '" + image.string() + "'");
    if (number == loop_number::any) {
        device = trimmed(sh("/sbin/losetup -f --show '" + image.string() + "'"));
    } else {
        neighbour_file = scratch / "neighbour.img";
        neighbour_bytes = random_bytes(4 << 20);
        write_file(neighbour_file, neighbour_bytes);
        // Tests of other checkouts may look for numbers at the same time: start apart.
        for (int i = 0; i < 90 && !numbered_neighbour; ++i) {
            // n stays in 10..99 and starts at a pid-dependent offset; for pid 1234 and i 0 it is
            // 10 + 64 = 74, whose neighbour is 741.
            const int n = 10 + (::getpid() + i) % 90;
            if (!numbered_loop::is_free(n) || !numbered_loop::is_free(n * 10 + 1))
                continue;
            try {
                numbered = std::make_unique<numbered_loop>(n, image);
                numbered_neighbour = std::make_unique<numbered_loop>(n * 10 + 1, neighbour_file);
            } catch (const std::runtime_error&) {
                // If the neighbour could not be attached, the first device is released and the
                // loop tries the next n.
                numbered.reset();
            }
        }
        if (!numbered_neighbour)
            throw std::runtime_error("no free loop device numbered 10 to 99 with its neighbour");
        device = numbered->device();
        neighbour = numbered_neighbour->device();
    }
    if (with_read_only)
        read_only = trimmed(sh("/sbin/losetup -r -f --show '" + image.string() + "'"));
}

loop_disk::~loop_disk()
{
    // Unmounts deepest paths first (sort -r), and lazily, so busy mounts do not block teardown.
    run({"/bin/bash", "-c",
         "findmnt -rn -o TARGET | grep -F '" + scratch.string() +
             "' | sort -r | xargs -r -n1 umount -l"});
    if (device.empty())
        return;
    const std::string name = device.filename().string();
    boost::system::error_code ignored;
    // Removal errors are ignored because the links may never have been made.
    for (const char* p : {"p1", "p2"})
        bfs::remove(bfs::path("/dev/mapper") / (name + p), ignored);
    if (!had_mapper)
        run({"/bin/rmdir", "/dev/mapper"});
    // Drops the kernel's partition entries before the device is detached.
    run({"/usr/bin/partx", "-d", device.string()});
    // A numbered device is detached and removed by its owner.
    for (const bfs::path& d : {numbered ? bfs::path() : device, read_only})
        if (!d.empty())
            run({"/sbin/losetup", "-d", d.string()});
}

bfs::path loop_disk::partition(int n) const
{
    // The name appends "p" and the number, so device /dev/loop74 and n 1 give /dev/loop74p1.
    return device.string() + "p" + std::to_string(n);
}

bool loop_disk::neighbour_intact() const
{
    return neighbour_file.empty() || read_file(neighbour_file) == neighbour_bytes;
}

}  // namespace support
