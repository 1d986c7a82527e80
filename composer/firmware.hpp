#pragma once

// The firmware's boot entries, read and changed through efibootmgr.

#include <string>

#include <boost/filesystem/path.hpp>

// The number of the entry that one line of `efibootmgr --verbose` describes, when its loader is
// a file in the directory \EFI (not \EFIX); empty for any other line. The line matches
// Boot([0-9A-F]+).*File\(\\EFI\\.* as a whole, case-sensitive, with the number as long as the
// rest allows; read without a regular expression, whose recursion overflows the stack on a long
// line.
std::string efi_boot_entry_number(const std::string& line);

// Lists the boot entries once and deletes every entry whose loader is a file in \EFI,
// whatever disk it lies on. A deletion that fails is a warning line on standard error; a
// failing listing is an exec::error.
void remove_efi_boot_entries();

// Creates the boot entry `label` for the loader file `loader` (a path on that partition, with
// backslashes) on partition `partition` of the disk `disk`, the device node itself. Every word
// is given to its option: a stray one would become the loader's arguments. A failure is an
// exec::error.
void create_efi_boot_entry(const boost::filesystem::path& disk, int partition,
                           const std::string& loader, const std::string& label);
