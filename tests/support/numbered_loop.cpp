/*
 * Attaches a file to a loop device at a chosen number and removes that device again afterwards.
 * The constructor refuses a number that the kernel already lists in sysfs, runs losetup, and then
 * checks in sysfs that the backing file is the file's canonical path. On any failure it clears the
 * node, and an empty node tells the destructor to leave the device alone. The destructor detaches
 * the device with losetup and then asks /dev/loop-control to remove it.
 */
#include "tests/support/numbered_loop.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "common/fs/unique_fd.hpp"
#include "tests/support/loop_disk.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;

namespace support {

namespace {

bfs::path sysfs_entry(int number)
{
    // The kernel lists each existing loop device here; for example, number 7 gives
    // /sys/block/loop7, and is_free tests whether that entry is absent.
    return "/sys/block/loop" + std::to_string(number);
}

}  // namespace

bool numbered_loop::is_free(int number)
{
    return !bfs::exists(sysfs_entry(number));
}

numbered_loop::numbered_loop(int wanted, const bfs::path& file)
    : number(wanted), node("/dev/loop" + std::to_string(wanted))
{
    if (!is_free(number))
        throw std::runtime_error(node.string() + " exists already");
    // losetup adds the device through /dev/loop-control; devtmpfs makes its node.
    const run_result attached = run({"/sbin/losetup", node.string(), file.string()});
    const bfs::path backing = sysfs_entry(number) / "loop/backing_file";
    // All three checks must pass: losetup's status, the backing_file entry existing, and that
    // entry naming this file with links resolved.
    if (attached.status != 0 || !bfs::exists(backing) ||
        trimmed(read_file(backing)) != bfs::canonical(file).string()) {
        // Someone else's device by now, or none: left alone.
        node.clear();
        throw std::runtime_error("could not attach /dev/loop" + std::to_string(number) + ": " +
                                 attached.err);
    }
}

numbered_loop::~numbered_loop()
{
    if (node.empty())
        return;
    run({"/sbin/losetup", "-d", node.string()});
    // Busy while the last opener (a FUSE daemon, say) lets go.
    const fs::unique_fd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    // Retries while the device is busy, at most 100 times 100 ms apart; it stops on success, on
    // any error other than EBUSY, or when loop-control could not be opened.
    for (int i = 0; i < 100 && control.get() >= 0; ++i) {
        if (::ioctl(control.get(), LOOP_CTL_REMOVE, number) == 0 || errno != EBUSY)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace support
