#include "composer/outputs.hpp"

#include <cstdint>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "common/fs/copy_tree.hpp"
#include "common/fs/staged_file.hpp"
#include "common/tempdir.hpp"
#include "composer/boot_loader.hpp"
#include "composer/compose.hpp"
#include "composer/mtools_image.hpp"
#include "composer/staged_items.hpp"

namespace bfs = boost::filesystem;

namespace {

// Composes the roots into `initramfs` and takes the kernel and its command line out of the
// composed tree into `kernel`.
void compose_boot_system(const std::vector<apt::source>& sources,
                         const std::vector<std::string>& roots, const bfs::path& initramfs,
                         const kernel_files& kernel)
{
    composition_request request;
    request.arch = default_architecture();
    request.sources = sources;
    request.packages = roots;
    request.extract = kernel.extract;
    compose_initramfs(request, initramfs);
}

// vmlinuz, the EFI loader and the loader entry next to the initramfs in `dir`.
void write_boot_files(const kernel_files& kernel, const bfs::path& initramfs,
                      const bfs::path& dir)
{
    if (!bfs::exists(bfs::status(kernel.kernel)))
        throw std::runtime_error("kernel was not extracated from tree");
    copy_tree(kernel.kernel, dir, 1);
    install_efi_loader(dir);

    loader_entry entry;
    entry.title = "Linux";
    entry.linux = "vmlinuz";
    entry.initrd = initramfs.filename().string();
    entry.options = read_kernel_cmdline(kernel);
    write_loader_entry(entry, "linux", dir);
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
    return static_cast<std::uint64_t>(static_cast<double>(content) * 1.1);
}

void write_disk_image(const std::map<std::string, docopt::value>& options,
                      const std::vector<apt::source>& sources,
                      const std::vector<std::string>& roots, const bfs::path& out)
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
    fs::staged_file staged(out);
    mtools_image image(staged.path(), disk_image_size(content));
    parted(staged.path(), "set", "1", "boot", "on");
    image.copy_directory(dir, bfs::path());
    if (with_data) {
        if (!bfs::is_regular_file(bfs::status(data)))
            throw std::invalid_argument("path must be file");
        image.copy(data, data.filename());
    }
    staged.commit();
}

void write_directory_tree(const std::map<std::string, docopt::value>&,
                          const std::vector<apt::source>& sources,
                          const std::vector<std::string>& roots, const bfs::path& out)
{
    // Made in a directory of its own inside <out>, then moved in all or nothing: a failure
    // leaves <out> as it was. The kernel and the loader never replace one that is there.
    tempdir stage(".zarn-efi", out);
    const bfs::path staged = stage.path();
    const bfs::path initramfs = staged / "initramfs";
    kernel_files kernel;
    compose_boot_system(sources, roots, initramfs, kernel);
    write_boot_files(kernel, initramfs, staged);
    place_items(staged, out,
                {{"vmlinuz", false},
                 {"EFI/BOOT/BOOTX64.EFI", false},
                 {"loader/entries/linux.conf", true},
                 {"initramfs", true}});
}
