#include "composer/disk_image.hpp"

#include <fcntl.h>

#include <cstdint>
#include <optional>

#include <boost/filesystem/operations.hpp>

#include "common/fs/resolved_path.hpp"
#include "common/fs/staged_file.hpp"
#include "common/fs/tree_access.hpp"
#include "common/fs/unique_fd.hpp"
#include "common/interrupt.hpp"
#include "common/tempdir.hpp"
#include "composer/boot_loader.hpp"
#include "composer/boot_set.hpp"
#include "composer/mtools_image.hpp"

namespace bfs = boost::filesystem;

namespace {

std::uint64_t regular_files_size(const bfs::path& dir)
{
    std::uint64_t total = 0;
    for (bfs::recursive_directory_iterator it(dir), end; it != end; ++it) {
        if (bfs::is_regular_file(bfs::status(it->path())))
            total += bfs::file_size(it->path());
    }
    return total;
}

}  // namespace

std::uint64_t disk_image_size(std::uint64_t content)
{
    return whole_sectors(static_cast<std::uint64_t>(static_cast<double>(content) * 1.1));
}

void write_disk_image(const std::optional<data_file>& data, const std::vector<apt::source>& sources,
                      const std::vector<std::string>& roots, const fs::resolved_path& out)
{
    // Made before the long composition, so a directory that cannot take it stops the run at
    // once. Renamed over <out> once the image is complete: until then <out> is as it was.
    std::optional<fs::staged_file> staged;
    // Or the very node <out> resolved to, opened through its descriptor.
    fs::unique_fd in_place;
    if (out.written_in_place()) {
        in_place.reset(::open(out.node_name().c_str(), O_RDWR | O_CLOEXEC));
        if (in_place.get() < 0)
            fs::throw_errno("can't write", out.given());
    } else {
        staged.emplace(out);
    }
    {
        tempdir build("zarn-builddir");
        const bfs::path dir = build.path();
        const bfs::path initramfs = dir / "initramfs";
        kernel_files kernel;
        compose_boot_system(sources, roots, initramfs, kernel);
        write_boot_files(kernel, initramfs, dir);

        const std::uint64_t content = regular_files_size(dir) + (data ? data->size() : 0);
        mtools_image image(staged ? staged->path() : out.shown(),
                           staged ? staged->fd() : in_place.get(), disk_image_size(content));
        parted(image.name(), "set", "1", "boot", "on");
        image.copy_directory(dir, bfs::path());
        if (data)
            image.copy(data->child_name(), data->name());
    }
    // The temporary trees are gone: replacing <out> is the run's last act, and once it is
    // done the run has succeeded.
    if (staged)
        staged->commit();
    else if (::fsync(in_place.get()) != 0)
        fs::throw_errno("can't write", out.given());
    interrupt::result_committed();
}
