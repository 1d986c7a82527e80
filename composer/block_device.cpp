#include "composer/block_device.hpp"

#include <regex>

#include <boost/filesystem/operations.hpp>

#include "common/exec/run_alone.hpp"
#include "composer/boot_loader.hpp"
#include "composer/chroot_configuration.hpp"
#include "composer/compose.hpp"
#include "composer/firmware.hpp"
#include "composer/mount_guard.hpp"
#include "composer/mtools_image.hpp"

namespace bfs = boost::filesystem;

namespace {

bool whole_match(const bfs::path& device, const char* pattern)
{
    return std::regex_match(device.string(), std::regex(pattern));
}

}  // namespace

bool uses_kpartx(const bfs::path& device)
{
    return whole_match(device, "/dev/loop[0-9]");
}

partition_paths partition_names(const bfs::path& device)
{
    const std::string text = device.string();
    if (uses_kpartx(device)) {
        const bfs::path mapper("/dev/mapper");
        const std::string name = device.filename().string();
        return {mapper / (name + "p1"), mapper / (name + "p2")};
    }
    if (whole_match(device, "/dev/mmcblk[0-9]"))
        return {text + "p1", text + "p2"};
    return {text + "1", text + "2"};
}

void install_to_block_device(const std::map<std::string, docopt::value>&,
                             const std::vector<apt::source>& sources,
                             const std::vector<std::string>& roots, const bfs::path& device)
{
    parted(device, "mklabel", "gpt");
    parted(device, "mkpart", "esp", "0", "32M");
    parted(device, "set", "1", "boot", "on");
    parted(device, "mkpart", "root", "32M", "-1");

    if (uses_kpartx(device))
        exec::run_alone("kpartx", {"-uv", device});
    const partition_paths partitions = partition_names(device);

    exec::run_alone("mkfs.vfat", {"-n", "esp", partitions.esp});
    // It asks before it overwrites a file system when its input is a terminal.
    exec::run_alone("mkfs.ext4", {"-L", "root", partitions.root}, true);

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

    const std::string label = "Linux on internal storage";
    exec::run_alone("efibootmgr",
                    {"--create", device, "--loader", "\\EFI\\BOOT\\BOOTX64.EFI", "--label", label});
}
