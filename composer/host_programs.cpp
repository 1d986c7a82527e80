/*
 * Picks the host programs for each output form and checks them through exec::require_programs
 * before any work; the block device form also needs kpartx, only when uses_kpartx(out) holds.
 */
#include "composer/host_programs.hpp"

#include "common/exec/find_program.hpp"
#include "common/multistrap.hpp"
#include "composer/mtools_image.hpp"
#include "composer/partition_names.hpp"

void require_host_programs(output_kind kind, const boost::filesystem::path& out)
{
    switch (kind) {
    case output_kind::block_device:
        exec::require_programs({parted_program, multistrap::program, "mkfs.vfat", "mkfs.ext4",
                                "mount", "umount", "chroot", "efibootmgr"});
        if (uses_kpartx(out))
            exec::require_programs({"kpartx"});
        break;
    case output_kind::image:
        exec::require_programs({parted_program, multistrap::program, "fakeroot", "cpio", "gzip",
                                "mformat", "mmd", "mcopy"});
        break;
    // This form builds no partitioned image, so neither parted nor the mtools are checked.
    case output_kind::directory:
        exec::require_programs({multistrap::program, "fakeroot", "cpio", "gzip"});
        break;
    }
}
