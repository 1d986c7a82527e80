#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace support {

// Text without the line feeds and blanks a command's output ends with.
std::string trimmed(std::string text);

// A loop device on a sparse image file of `size` (truncate's form), and, when asked, a
// read-only one on the same file. On the way out, also after a failed test: whatever is still
// mounted below `scratch` is unmounted, the /dev/mapper links of the kpartx stand-in are
// removed (and /dev/mapper, when this made it), and the devices are detached.
class loop_disk {
public:
    loop_disk(const boost::filesystem::path& image, const boost::filesystem::path& scratch,
              bool with_read_only = false, const std::string& size = "160M");
    ~loop_disk();
    loop_disk(const loop_disk&) = delete;
    loop_disk& operator=(const loop_disk&) = delete;

    // Only /dev/loop0 to /dev/loop9 take the kpartx road.
    bool kpartx_named() const;
    boost::filesystem::path partition(int n) const;

    boost::filesystem::path device;
    boost::filesystem::path read_only;  // empty unless asked for

private:
    boost::filesystem::path scratch;
    bool had_mapper = false;
};

}  // namespace support
