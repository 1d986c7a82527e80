/*
 * Builds a .deb from a deb_spec. It stages a tree holding DEBIAN/control, the spec's files and its
 * symlinks, lets `adjust` change that tree, then packs it with dpkg-deb. The staging tree is
 * removed only after a successful pack.
 */
#include "tests/support/deb_as_is.hpp"

#include <sstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

namespace support {

bfs::path build_deb_as_is(const bfs::path& dir, const deb_spec& spec,
                          const std::function<void(const bfs::path& tree)>& adjust)
{
    bfs::path tree = dir / (spec.name + "_" + spec.version + ".as-is");
    // Clears any tree left from an earlier build of the same name and version, so stale members
    // are not packed.
    bfs::remove_all(tree);
    bfs::create_directories(tree / "DEBIAN");
    std::ostringstream control;
    control << "Package: " << spec.name << "\nVersion: " << spec.version
            << "\nArchitecture: amd64\nMaintainer: Fixture <fixture@example.invalid>\n"
            << "Section: " << spec.section << "\nPriority: " << spec.priority << "\n";
    // Depends and Tag are written only when non-empty; extra fields follow in the map's order.
    if (!spec.depends.empty())
        control << "Depends: " << spec.depends << "\n";
    if (!spec.tag.empty())
        control << "Tag: " << spec.tag << "\n";
    for (const auto& [key, value] : spec.extra)
        control << key << ": " << value << "\n";
    control << "Description: fixture package " << spec.name << "\n";
    write_file(tree / "DEBIAN" / "control", control.str());
    for (const auto& [rel, content] : spec.files) {
        // Files not listed in spec.modes get 0644.
        auto mode = spec.modes.count(rel) ? spec.modes.at(rel) : 0644u;
        write_file(tree / rel, content, mode);
    }
    for (const auto& [rel, target] : spec.links) {
        // create_symlink does not make parent directories, so a link in a new directory needs them
        // made first.
        bfs::create_directories((tree / rel).parent_path());
        bfs::create_symlink(target, tree / rel);
    }
    if (adjust)
        adjust(tree);
    bfs::path deb = dir / (spec.name + "_" + spec.version + "_amd64.deb");
    // Without --root-owner-group, dpkg-deb records the tree's real owners, including any that
    // `adjust` set.
    run_result r = run({"dpkg-deb", "--build", "-Zgzip", tree.string(), deb.string()});
    if (r.status != 0)
        throw std::runtime_error("dpkg-deb failed: " + r.err);
    // Reached only on success; a failed pack throws above and leaves the tree behind.
    bfs::remove_all(tree);
    return deb;
}

}  // namespace support
