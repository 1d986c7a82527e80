#include "composer/directory_output.hpp"

#include "common/interrupt.hpp"
#include "composer/boot_loader.hpp"
#include "composer/boot_set.hpp"
#include "composer/staged_items.hpp"
#include "composer/staging_directory.hpp"

namespace bfs = boost::filesystem;

namespace {

// The kernel and the loader never replace one that is there; the entry and the initramfs
// replace a file of theirs.
const staged_item boot_items[] = {
    {"vmlinuz", false},
    {"EFI/BOOT/BOOTX64.EFI", false},
    {"loader/entries/linux.conf", true},
    {"initramfs", true},
};

}  // namespace

void write_directory_tree(const std::map<std::string, docopt::value>&,
                          const std::vector<apt::source>& sources,
                          const std::vector<std::string>& roots, const fs::resolved_path& out)
{
    item_placement placement(out);
    // What the placement would refuse is refused before the long composition.
    for (const staged_item& item : boot_items)
        placement.check(item);
    {
        // Made in a directory of its own inside <out>, mostly on the file system where the
        // items land, so that staging them there is a rename. It is reached only through its
        // descriptor: the composition writes into it by that descriptor's /proc name.
        staging_directory stage(out);
        const bfs::path staged = stage.path();
        const bfs::path initramfs = staged / "initramfs";
        kernel_files kernel;
        compose_boot_system(sources, roots, initramfs, kernel);
        write_boot_files(kernel, initramfs, staged);
        for (const staged_item& item : boot_items)
            placement.stage(stage.fd(), item.relative, item);
        // Its items are this run's wherever it was moved; moved at all, it says that another
        // user rearranged <out> meanwhile, and nothing is placed.
        stage.require_in_place();
    }
    // The temporary trees are gone: putting the items in place is the run's last act, and
    // once it is done the run has succeeded.
    placement.commit();
    interrupt::result_committed();
}
