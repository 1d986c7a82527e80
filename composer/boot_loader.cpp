/*
 * Puts the host's EFI loader on a FAT root, writes loader entry files field by field, and prepares
 * the temporary place where a composed tree's kernel and command line land. kernel_files supplies
 * the extract pairs for a composition request, and read_kernel_cmdline reads what that extraction
 * left beside the kernel. install_efi_loader must run before write_loader_entry, which needs the
 * loader/entries directory it creates.
 */
#include "composer/boot_loader.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "common/fs/copy_file.hpp"
#include "common/fs/write_file.hpp"

namespace bfs = boost::filesystem;

namespace {

// Values start in column 11: "linux" gets five blanks, while "architecture" (12 characters) gets a
// single one.
const std::string::size_type key_width = 10;

}  // namespace

void install_efi_loader(const bfs::path& root)
{
    // The loader comes from the host that runs us, never from the composed tree.
    bfs::path loader = bfs::path("/") / "usr/lib/systemd/boot/efi/systemd-bootx64.efi";
    if (!bfs::exists(bfs::status(loader))) {
        loader = bfs::path("/") / "usr/lib/gummiboot/gummibootx64.efi";
        if (!bfs::exists(bfs::status(loader)))
            throw std::runtime_error("no EFI loader binary found");
    }
    bfs::create_directories(root / "loader/entries");
    bfs::create_directories(root / "EFI/BOOT");
    copy_new_file(loader, root / "EFI/BOOT/BOOTX64.EFI");
}

void write_entry_line(std::ostream& out, const std::string& key, const std::string& value)
{
    out << key;
    if (key.size() < key_width)
        out << std::string(key_width - key.size(), ' ');
    else
        out << ' ';
    out << value << '\n';
}

std::ostream& loader_entry::write(std::ostream& out) const
{
    // This order is the order of lines in the file.
    const std::pair<const char*, const std::string*> fields[] = {
        {"title", &title},     {"version", &version},       {"machineid", &machineid},
        {"linux", &linux},     {"initrd", &initrd},         {"efi", &efi},
        {"options", &options}, {"devicetree", &devicetree}, {"architecture", &architecture},
    };
    for (const auto& [key, value] : fields) {
        if (!value->empty())
            write_entry_line(out, key, *value);
    }
    return out;
}

void write_loader_entry(const loader_entry& entry, const std::string& name, const bfs::path& root)
{
    // "linux" becomes "linux.conf", and "a.b" becomes "a.conf".
    const bfs::path file = bfs::path(name).replace_extension(".conf");
    std::ostringstream text;
    entry.write(text);
    fs::write_new_file(root / "loader/entries" / file, text.str());
}

// kernel and extract use dir.path(), which works because dir is declared before both members and
// so is constructed first.
kernel_files::kernel_files()
    : kernel(dir.path() / "vmlinuz"), extract{{"boot/vmlinuz.*", kernel},
                                              {"etc/kernel/cmdline", dir.path()}}
{
}

std::string read_kernel_cmdline(const kernel_files& files)
{
    // kernel lies directly in the directory that received the command line.
    std::ifstream in((files.kernel.parent_path() / "cmdline").string(), std::ios::binary);
    // A missing file gives an empty string, which leaves the options line out of the entry.
    if (!in)
        return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
