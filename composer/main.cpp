#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <docopt.h>

#include "common/apt/source.hpp"
#include "common/fs/resolved_path.hpp"
#include "common/guarded_main.hpp"
#include "common/local_repository.hpp"
#include "common/tempdir.hpp"
#include "composer/block_device.hpp"
#include "composer/data_file.hpp"
#include "composer/directory_output.hpp"
#include "composer/disk_image.hpp"
#include "composer/host_programs.hpp"
#include "composer/output_kind.hpp"
#include "composer/partition_check.hpp"
#include "composer/sources.hpp"

namespace bfs = boost::filesystem;

namespace {

const char usage[] =
    "usage:\n"
    "   zarn-efi [--root=]... [--include-data=] <out> <source>...\n"
    "\n"
    "   Compose an operating system defined by the given root package(s) and all\n"
    "   dependencies thereof, and create an EFI system partition using the\n"
    "   systemd-boot specification. The output <out> can be a block device (for\n"
    "   normal installation to a disk), a bootable disk image (good for installers),\n"
    "   or a directory (a special case). Packages are drawn from the given\n"
    "   <source>(s). Sources are filesystem paths to packages and directories\n"
    "   containing packages, or APT source lines in the form:\n"
    "\n"
    "   \tcopy://path/to/repo,dist,[comp,]...\n"
    "\n"
    "   The --root option may be a package name or a tag. If it is a tag, all\n"
    "   packages labeled with the tag (and all dependencies thereof) are installed.\n"
    "   By default, i.e., with no --root option specified, the first package found\n"
    "   with the tag \"quilo::installer-root\" is used. If none are found, the first\n"
    "   package with the tag \"quilo::device-root\" is used.\n"
    "\n"
    "options:\n"
    "   -h, --help        print this help\n"
    "   --include-data=F  include file F at root of target\n"
    "   --root=P          root package(s) named or tagged P";

// Lives for the whole run: putenv keeps the pointer, not a copy.
char lc_all[] = "LC_ALL=C";

int run(int argc, char** argv)
{
    settle_temp_directory();
    std::vector<std::string> args(argv + 1, argv + argc);
    std::map<std::string, docopt::value> options = docopt::docopt(usage, args, true, "", false);

    // Absolute without normalising: no dot-dot removed, no link resolved.
    const bfs::path cwd = bfs::current_path();
    const bfs::path given = options.at("<out>").asString();
    if (given.empty())  // an unset variable in a script; it would name the current directory
        throw std::invalid_argument("invalid <out>");
    const bfs::path out = given.is_absolute() ? given : cwd / given;
    // The one resolution of <out> that every form uses; what another user could have chosen
    // for it is refused here, before any work, and the form is chosen from what it found.
    const fs::resolved_path resolved = fs::resolve_path(out, fs::path_use::write);
    const output_kind kind = classify_output(resolved);
    // parted would write its table over a partition, or before it refuses a partition that
    // does not fit, before anything noticed.
    if (kind == output_kind::block_device)
        require_whole_disk(resolved.shown(), out);
    require_host_programs(kind, resolved.shown());
    if (kind == output_kind::block_device)
        require_room_for_partitions(resolved, out);
    // Only the image takes it; it is checked, and held, before any work.
    std::optional<data_file> data;
    if (kind == output_kind::image && options.at("--include-data"))
        data.emplace(options.at("--include-data").asString());

    // Outlives every composition: the repository source points into it.
    local_repository repository(std::string("master"));
    const std::vector<apt::source> sources =
        gather_sources(options.at("<source>").asStringList(), repository, out);

    const std::vector<std::string> root_values = options.at("--root").asStringList();
    const std::vector<std::string> roots =
        root_values.empty() ? select_default_roots(sources) : select_roots(root_values, sources);
    if (roots.empty())
        throw std::runtime_error("no root packages given or found");

    switch (kind) {
    case output_kind::block_device:
        install_to_block_device(options, sources, roots, resolved);
        break;
    case output_kind::directory: write_directory_tree(options, sources, roots, resolved); break;
    case output_kind::image: write_disk_image(data, sources, roots, resolved); break;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    putenv(lc_all);
    return guarded_main([&] { return run(argc, argv); });
}
