#pragma once

// The firmware's boot entries, read and changed through efibootmgr.

// Lists the boot entries once and deletes every entry whose loader is a file under \EFI,
// whatever disk it lies on. A deletion that fails is a warning line on standard error; a
// failing listing is an exec::error.
void remove_efi_boot_entries();
