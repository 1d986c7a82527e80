#pragma once

#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "tests/support/numbered_loop.hpp"

namespace support {

// Text without the line feeds and blanks a command's output ends with.
std::string trimmed(std::string text);

// Which loop device a loop_disk takes.
enum class loop_number {
    any,  // the first free one (losetup -f)
    // /dev/loop<N> for a free N of 10 or more, beside its neighbour /dev/loop<N>1, the name a
    // careless partition naming would give partition 1, attached to a file of known content.
    beside_neighbour,
};

// A loop device on a sparse image file of `size` (truncate's form), and, when asked, a
// read-only one on the same file. On the way out, also after a failed test: whatever is still
// mounted below `scratch` is unmounted, the /dev/mapper links of the kpartx stand-in are
// removed (and /dev/mapper, when this made it), and the devices are detached.
class loop_disk {
public:
    loop_disk(const boost::filesystem::path& image, const boost::filesystem::path& scratch,
              bool with_read_only = false, const std::string& size = "160M",
              loop_number number = loop_number::any);
    ~loop_disk();
    loop_disk(const loop_disk&) = delete;
    loop_disk& operator=(const loop_disk&) = delete;

    // The kernel's partition node, /dev/loop<N>p<n>.
    boost::filesystem::path partition(int n) const;
    // Whether the neighbour's file holds what it was given; true without a neighbour.
    bool neighbour_intact() const;

    boost::filesystem::path device;
    boost::filesystem::path read_only;  // empty unless asked for
    boost::filesystem::path neighbour;  // empty unless asked for

private:
    boost::filesystem::path scratch;
    bool had_mapper = false;
    std::unique_ptr<numbered_loop> numbered;
    std::unique_ptr<numbered_loop> numbered_neighbour;
    boost::filesystem::path neighbour_file;
    std::string neighbour_bytes;
};

}  // namespace support
