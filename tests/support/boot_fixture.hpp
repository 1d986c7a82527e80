#pragma once

// The example system that boots: its packages (built by scripts/example-packages from a real
// Debian kernel and busybox-static) and a headless boot under QEMU with OVMF
// (scripts/boot-image).

#include <stdexcept>
#include <string>

#include <boost/filesystem/path.hpp>

namespace support {

// Something the machine lacks (QEMU, OVMF, the Debian packages): the test skips.
struct unavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The package files of the example system, all in one directory.
struct boot_packages {
    boost::filesystem::path dir;
    boost::filesystem::path root;     // zarn-example-root, tagged quilo::installer-root
    boost::filesystem::path kernel;   // zarn-example-kernel: boot/vmlinuz-<version> only
    boost::filesystem::path busybox;  // Debian's busybox-static
};

// The root package's name, and the line its /init prints on the console.
extern const char example_root[];
extern const char example_marker[];

// Builds the example packages into `dir` (created when missing). The Debian packages are
// downloaded once into a cache outside the tree. Throws `unavailable` when they cannot be had.
boot_packages make_boot_packages(const boost::filesystem::path& dir);

// Throws `unavailable` when QEMU or the OVMF firmware is not installed.
void require_qemu();

struct boot_result {
    bool powered_off = false;  // false: the time limit ended the machine
    std::string console;       // the serial console, escape sequences and all
};

// Boots `image` for at most `seconds`. Throws `unavailable` without QEMU or OVMF.
boot_result boot_image(const boost::filesystem::path& image, int seconds = 300);

// The rest of the marker's line on the console (the kernel command line that /init saw),
// or nothing when the marker never appeared.
bool find_marker(const std::string& console, std::string& command_line);

}  // namespace support
