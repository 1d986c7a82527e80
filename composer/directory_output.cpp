#include "composer/directory_output.hpp"

#include "common/tempdir.hpp"
#include "composer/boot_loader.hpp"
#include "composer/boot_set.hpp"
#include "composer/staged_items.hpp"

namespace bfs = boost::filesystem;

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
