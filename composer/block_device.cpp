#include "composer/block_device.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "common/exec/run_alone.hpp"
#include "common/fs/unique_fd.hpp"
#include "common/interrupt.hpp"
#include "composer/boot_loader.hpp"
#include "composer/chroot_configuration.hpp"
#include "composer/compose.hpp"
#include "composer/firmware.hpp"
#include "composer/mount_guard.hpp"
#include "composer/mtools_image.hpp"
#include "composer/partition_check.hpp"
#include "composer/partition_names.hpp"

namespace bfs = boost::filesystem;

namespace {

// Both partitions start on a MiB boundary, where every physical sector size and the usual SSD
// page fall whole (512, 512e and 4Kn disks alike); the ESP keeps at least its former 32 MB, the
// root reaches the last sector.
constexpr std::uint64_t mib = 1 << 20;
constexpr std::uint64_t esp_start_mib = 1;
constexpr std::uint64_t root_start_mib = 33;
// A root partition of one MiB at least, and the last MiB for the table's copy at the end of
// the disk (33 sectors of 512 bytes, 5 of 4096).
constexpr std::uint64_t least_device_size = (root_start_mib + 2) * mib;

std::string in_mib(std::uint64_t n)
{
    return std::to_string(n) + "MiB";
}

std::string sized(std::uint64_t bytes)
{
    return std::to_string(bytes / mib) + " MiB (" + std::to_string(bytes) + " bytes)";
}

}  // namespace

void require_room_for_partitions(const fs::resolved_path& device, const bfs::path& named)
{
    // The node that was resolved, not its name again; an O_PATH descriptor takes no ioctl.
    const fs::unique_fd fd(::open(device.node_name().c_str(), O_RDONLY | O_CLOEXEC));
    std::uint64_t size = 0;
    if (fd.get() < 0 || ::ioctl(fd.get(), BLKGETSIZE64, &size) != 0)
        throw std::runtime_error("<out> " + named.string() +
                                 ": can't read its size: " + std::strerror(errno));
    if (size < least_device_size)
        throw std::invalid_argument("<out> " + named.string() + " holds " + sized(size) +
                                    "; its partitions need at least " + sized(least_device_size));
}

void install_to_block_device(const std::map<std::string, docopt::value>&,
                             const std::vector<apt::source>& sources,
                             const std::vector<std::string>& roots, const fs::resolved_path& device)
{
    const bfs::path& disk = device.shown();
    const std::string node = device.node_name();
    parted(node, "mklabel", "gpt");
    parted(node, "mkpart", "esp", in_mib(esp_start_mib), in_mib(root_start_mib));
    parted(node, "set", "1", "boot", "on");
    parted(node, "mkpart", "root", in_mib(root_start_mib), "100%");

    if (uses_kpartx(disk))
        exec::run_alone("kpartx", {"-uv", disk});
    const partition_paths partitions = partition_names(disk);
    require_partition_of(disk, partitions.esp, 1);
    require_partition_of(disk, partitions.root, 2);

    exec::run_alone("mkfs.vfat", {"-n", "esp", partitions.esp});
    exec::run_alone("mkfs.ext4", {"-L", "root", partitions.root});

    mount_guard root_guard(partitions.root);
    const bfs::path mnt = root_guard.mount_point();
    bfs::create_directories(mnt / "efi");
    mount_guard esp_guard(partitions.esp, mnt / "efi");

    {
        composition_request request;
        request.arch = default_architecture();
        request.sources = sources;
        request.packages = roots;
        compose_root(request, mnt);
    }
    install_efi_loader(mnt / "efi");
    configure_in_chroot(mnt);
    remove_efi_boot_entries();

    create_efi_boot_entry(disk, 1, "\\EFI\\BOOT\\BOOTX64.EFI", "Linux on internal storage");
    // The device is written and registered: what is left is unmounting.
    interrupt::result_committed();
}
