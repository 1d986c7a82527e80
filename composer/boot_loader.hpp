#pragma once

// What makes a FAT system partition boot with systemd-boot: the EFI loader, the loader entry
// files, and the kernel with its command line taken out of a composed tree.

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "common/tempdir.hpp"

// Copies the host's systemd-boot loader (else the gummiboot one) to <root>/EFI/BOOT/BOOTX64.EFI
// and creates <root>/loader/entries. Never overwrites an existing BOOTX64.EFI.
void install_efi_loader(const boost::filesystem::path& root);

// Writes "key" padded with blanks to ten characters (a single blank after a longer key), the
// value unchanged, then a line feed.
void write_entry_line(std::ostream& out, const std::string& key, const std::string& value);

// A boot loader entry (loader/entries/*.conf); an empty field is left out of the file.
struct loader_entry {
    std::string title;
    std::string version;
    std::string machineid;
    std::string linux;
    std::string initrd;
    std::string efi;
    std::string options;
    std::string devicetree;
    std::string architecture;

    std::ostream& write(std::ostream& out) const;
};

// Writes the entry to the new file <root>/loader/entries/<name with its extension replaced by
// ".conf">; an existing one is an error ("File exists"). loader/entries must exist already
// (install_efi_loader makes it).
void write_loader_entry(const loader_entry& entry, const std::string& name,
                        const boost::filesystem::path& root);

// Where the kernel and its command line land when taken out of a composed tree; everything is
// removed with the object.
struct kernel_files {
    kernel_files();

    tempdir dir;
    boost::filesystem::path kernel;  // <dir>/vmlinuz
    // (pattern inside the composed tree, destination), for a composition_request.
    std::vector<std::pair<boost::filesystem::path, boost::filesystem::path>> extract;
};

// The whole text of the extracted etc/kernel/cmdline; empty when the tree had none.
std::string read_kernel_cmdline(const kernel_files& files);
