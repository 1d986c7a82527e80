#include "composer/host_programs.hpp"

#include <unistd.h>

#include <initializer_list>
#include <stdexcept>
#include <string>

#include "common/exec/find_program.hpp"
#include "composer/block_device.hpp"

namespace {

const char multistrap_program[] = "/usr/sbin/multistrap";
const char parted_program[] = "/sbin/parted";

void require_installed(std::initializer_list<const char*> programs)
{
    for (const char* program : programs) {
        if (::access(program, X_OK) != 0)
            throw std::runtime_error(std::string(program) + ": not found");
    }
}

}  // namespace

void require_host_programs(output_kind kind, const boost::filesystem::path& out)
{
    switch (kind) {
    case output_kind::block_device:
        require_installed({parted_program, multistrap_program});
        exec::require_programs(
            {"mkfs.vfat", "mkfs.ext4", "mount", "umount", "chroot", "efibootmgr"});
        if (uses_kpartx(out))
            exec::require_programs({"kpartx"});
        break;
    case output_kind::image:
        require_installed({parted_program, multistrap_program});
        exec::require_programs({"fakeroot", "cpio", "gzip", "mformat", "mmd", "mcopy"});
        break;
    case output_kind::directory:
        require_installed({multistrap_program});
        exec::require_programs({"fakeroot", "cpio", "gzip"});
        break;
    }
}
