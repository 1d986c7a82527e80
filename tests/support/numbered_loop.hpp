#pragma once

#include <boost/filesystem/path.hpp>

namespace support {

// A loop device at a number of the test's choosing, /dev/loop<number>, made for it: attached
// to `file` when made, detached and removed from the kernel again (its node goes with it) when
// destroyed. A number the kernel has a device for already is never touched.
class numbered_loop {
public:
    // Throws when the number is taken or the file cannot be attached.
    numbered_loop(int number, const boost::filesystem::path& file);
    ~numbered_loop();
    numbered_loop(const numbered_loop&) = delete;
    numbered_loop& operator=(const numbered_loop&) = delete;

    // Whether the kernel has no loop device of that number.
    static bool is_free(int number);

    const boost::filesystem::path& device() const { return node; }

private:
    int number;
    boost::filesystem::path node;
};

}  // namespace support
