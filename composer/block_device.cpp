#include "composer/block_device.hpp"

#include <boost/filesystem/operations.hpp>

#include "common/exec/run_alone.hpp"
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

void install_to_block_device(const std::map<std::string, docopt::value>&,
                             const std::vector<apt::source>& sources,
                             const std::vector<std::string>& roots, const fs::resolved_path& device)
{
    const bfs::path& disk = device.shown();
    const std::string node = device.node_name();
    // Both partitions start on a MiB boundary, where every physical sector size and the usual
    // SSD page fall whole (512, 512e and 4Kn disks alike); the ESP keeps at least its former
    // 32 MB, the root reaches the last sector.
    parted(node, "mklabel", "gpt");
    parted(node, "mkpart", "esp", "1MiB", "33MiB");
    parted(node, "set", "1", "boot", "on");
    parted(node, "mkpart", "root", "33MiB", "100%");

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
