#include "composer/disk_image.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/algorithm/string/predicate.hpp>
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

// What write_boot_files puts at the root of the image. FAT names ignore case, so a data file
// of one of these names, in any case, would land inside it or make mcopy ask to overwrite it.
const char* const image_root_entries[] = {"initramfs", "vmlinuz", "EFI", "loader"};

// A FAT name holds none of these. mcopy takes what precedes a ':' for a drive and stores the
// rest, and drops trailing dots and blanks: either way the file would get another name.
bool fat_can_hold(const std::string& name)
{
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || std::strchr("\"*:<>?\\|", c))
            return false;
    }
    return name.back() != '.' && name.back() != ' ';
}

// Before anything is composed: the data file must be there, readable, and free to go at the
// image's root under its own name.
void check_data_file(const bfs::path& data)
{
    const std::string named = "--include-data " + data.string();
    boost::system::error_code error;
    const bfs::file_status status = bfs::status(data, error);
    if (status.type() == bfs::status_error)
        throw std::invalid_argument(named + ": cannot be read: " + error.message());
    if (!bfs::exists(status))
        throw std::invalid_argument(named + ": no such file");
    if (!bfs::is_regular_file(status))
        throw std::invalid_argument(named + ": not a regular file");
    const fs::unique_fd readable(::open(data.c_str(), O_RDONLY | O_CLOEXEC));
    if (readable.get() < 0)
        throw std::invalid_argument(named + ": cannot be read: " + std::strerror(errno));
    const std::string name = data.filename().string();
    if (!fat_can_hold(name))
        throw std::invalid_argument(named + ": a FAT file system cannot hold the name " + name);
    for (const char* entry : image_root_entries) {
        if (boost::algorithm::iequals(name, entry))
            throw std::invalid_argument(named + ": its name " + name +
                                        " is taken by the image's own " + entry);
    }
}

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

void write_disk_image(const std::map<std::string, docopt::value>& options,
                      const std::vector<apt::source>& sources,
                      const std::vector<std::string>& roots, const fs::resolved_path& out)
{
    const auto data_option = options.find("--include-data");
    const bool with_data = data_option != options.end() && data_option->second;
    if (with_data)
        check_data_file(data_option->second.asString());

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

        std::uint64_t content = regular_files_size(dir);
        bfs::path data;
        if (with_data) {
            // A data file gone since its check fails here, before the image is made.
            data = data_option->second.asString();
            content += bfs::file_size(data);
        }
        mtools_image image(staged ? staged->path() : out.shown(),
                           staged ? staged->fd() : in_place.get(), disk_image_size(content));
        parted(image.name(), "set", "1", "boot", "on");
        image.copy_directory(dir, bfs::path());
        if (with_data) {
            if (!bfs::is_regular_file(bfs::status(data)))
                throw std::invalid_argument("path must be file");
            image.copy(data, data.filename());
        }
    }
    // The temporary trees are gone: replacing <out> is the run's last act, and once it is
    // done the run has succeeded.
    if (staged)
        staged->commit();
    else if (::fsync(in_place.get()) != 0)
        fs::throw_errno("can't write", out.given());
    interrupt::result_committed();
}
