#include "composer/disk_image.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "common/fs/staged_file.hpp"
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
    return static_cast<std::uint64_t>(static_cast<double>(content) * 1.1);
}

void write_disk_image(const std::map<std::string, docopt::value>& options,
                      const std::vector<apt::source>& sources,
                      const std::vector<std::string>& roots, const bfs::path& out)
{
    std::optional<fs::staged_file> staged;
    {
        tempdir build("zarn-builddir");
        const bfs::path dir = build.path();
        const bfs::path initramfs = dir / "initramfs";
        kernel_files kernel;
        compose_boot_system(sources, roots, initramfs, kernel);
        write_boot_files(kernel, initramfs, dir);

        std::uint64_t content = regular_files_size(dir);
        const auto data_option = options.find("--include-data");
        const bool with_data = data_option != options.end() && data_option->second;
        bfs::path data;
        if (with_data) {
            // Before <out> is touched: a missing or odd data file leaves it as it was.
            data = data_option->second.asString();
            content += bfs::file_size(data);
        }
        // Built next to <out> and renamed over it once complete: until then <out> is as it was.
        staged.emplace(out);
        mtools_image image(staged->path(), disk_image_size(content));
        parted(staged->path(), "set", "1", "boot", "on");
        image.copy_directory(dir, bfs::path());
        if (with_data) {
            if (!bfs::is_regular_file(bfs::status(data)))
                throw std::invalid_argument("path must be file");
            image.copy(data, data.filename());
        }
    }
    // The temporary trees are gone: replacing <out> is the run's last act, and once it is
    // done the run has succeeded.
    staged->commit();
    interrupt::result_committed();
}
