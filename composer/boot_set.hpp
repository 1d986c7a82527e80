#pragma once

// The boot set that the disk image and the directory forms share: the system composed into
// an initramfs, and beside it the kernel, the EFI loader and the loader entry.

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "common/apt/source.hpp"
#include "composer/boot_loader.hpp"

// Composes the roots into `initramfs` and takes the kernel and its command line out of the
// composed tree into `kernel`.
void compose_boot_system(const std::vector<apt::source>& sources,
                         const std::vector<std::string>& roots,
                         const boost::filesystem::path& initramfs, const kernel_files& kernel);

// vmlinuz, the EFI loader and the loader entry next to the initramfs in `dir`. Throws
// std::runtime_error "kernel was not extracated from tree" when the composition gave none.
void write_boot_files(const kernel_files& kernel, const boost::filesystem::path& initramfs,
                      const boost::filesystem::path& dir);
