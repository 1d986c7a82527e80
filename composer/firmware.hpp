#pragma once

// The firmware's boot entries, read and changed through efibootmgr.

#include <string>

#include <boost/filesystem/path.hpp>

// The number of the entry that one line of `efibootmgr --verbose` describes ("Boot", the
// number's hexadecimal digits, '*' or a blank, the label, a tab, the device path and the
// optional data), when its loader, the first File node of the device path, is a file in the
// directory \EFI (not \EFIX); empty for any other line. The listing is text: the match is exact
// in case, so \efi\ and \Efi\ are other directories. Neither the label nor the optional data
// counts, whatever they hold.
std::string efi_boot_entry_number(const std::string& line);

// Lists the boot entries once and deletes every entry whose loader is a file in \EFI (as
// efi_boot_entry_number reads it), whatever disk it lies on. A deletion that fails is a
// warning line on standard error; a failing listing is an exec::error.
void remove_efi_boot_entries();

// Creates the boot entry `label` for the loader file `loader` (a path on that partition, with
// backslashes) on partition `partition` of the disk `disk`, the device node itself. Every word
// is given to its option: a stray one would become the loader's arguments. A failure is an
// exec::error.
void create_efi_boot_entry(const boost::filesystem::path& disk, int partition,
                           const std::string& loader, const std::string& label);
