/*
 * Builds the boot set in two steps. compose_boot_system packs the initramfs while the extract
 * pairs pull the kernel and command line into kernel_files. write_boot_files then places them
 * beside it. The same kernel_files must reach both calls, since its temporary directory holds the
 * extracted files.
 */
#include "composer/boot_set.hpp"

#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "common/fs/copy_file.hpp"
#include "composer/compose.hpp"

namespace bfs = boost::filesystem;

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

void write_boot_files(const kernel_files& kernel, const bfs::path& initramfs, const bfs::path& dir)
{
    if (!bfs::exists(bfs::status(kernel.kernel)))
        throw std::runtime_error("kernel was not extracated from tree");
    copy_new_file(kernel.kernel, dir / kernel.kernel.filename());
    install_efi_loader(dir);

    loader_entry entry;
    entry.title = "Linux";
    // This matches the file copied above, because kernel.kernel is always named vmlinuz.
    entry.linux = "vmlinuz";
    entry.initrd = initramfs.filename().string();
    entry.options = read_kernel_cmdline(kernel);
    write_loader_entry(entry, "linux", dir);
}
