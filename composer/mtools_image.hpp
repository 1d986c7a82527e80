#pragma once

// Partition tables through parted, and a FAT disk image file built and filled with mtools.
// Every child runs to completion; one that fails becomes an exec2::error with its output.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "common/fs/unique_fd.hpp"

// The arguments after the program: "--script", "--", the device, the subcommand, the words.
template <typename... Words>
std::vector<std::string> parted_args(const boost::filesystem::path& device, const char* subcommand,
                                     const Words&... words)
{
    return {"--script", "--", device.string(), subcommand, std::string(words)...};
}

// The sector of an image file's partition table and file system.
inline constexpr std::uint64_t image_sector_size = 512;

// `size` rounded up to whole sectors: losetup takes no image file with a sector's part at its
// end, and the partition and the file system could not reach it either.
inline constexpr std::uint64_t whole_sectors(std::uint64_t size)
{
    return (size + image_sector_size - 1) / image_sector_size * image_sector_size;
}

// parted is run by this path, never searched on PATH.
inline constexpr const char* parted_program = "/sbin/parted";

// Runs parted_program with the arguments of parted_args.
//
// The one exception to "nothing reopens a name that was resolved" lives here: given a
// descriptor's name, /proc/<pid>/fd/<n>, parted may read the link back to a path and open what
// is at that path then. What it is handed is therefore a staged image (the caller's alone and
// 0600 in a directory held by descriptor), a file written in place, or a device node.
void run_parted(const std::vector<std::string>& args);

// One parted sub-command on a block device or an image file, for example
// parted(dev, "mkpart", "esp", "0", "32M").
template <typename... Words>
void parted(const boost::filesystem::path& device, const char* subcommand, const Words&... words)
{
    run_parted(parted_args(device, subcommand, words...));
}

// A disk image file holding an msdos partition table and one FAT file system at `offset`.
// It holds the file open and names it to every child through that descriptor, as
// /proc/<this process>/fd/<n>, a name that holds no "@@" (where mtools would split the path
// from the offset): mtools opens the very file made here, whatever is renamed at its path
// meanwhile; parted reads the name back to a path first (run_parted). Destroying it closes
// the descriptor and leaves the file as it is.
class mtools_image {
public:
    // Makes the file at `image` (created when missing, emptied when there, a symbolic link
    // refused) whole_sectors(size) bytes of zeros, writes the partition table with one primary
    // partition up to the last whole sector, and formats it.
    mtools_image(boost::filesystem::path image, std::uint64_t size);
    // The same in the file open as `file` (a staged output), which `image` names in messages.
    mtools_image(boost::filesystem::path image, int file, std::uint64_t size);

    // mformat over the partition: its sector count is the file's sectors less the table
    // sector, so the file system spans the partition exactly.
    void format();
    // One directory, relative to the FAT root.
    void mkdir(const boost::filesystem::path& dir);
    // A host file to `target` (relative to the FAT root, naming the copy itself).
    void copy(const boost::filesystem::path& source, const boost::filesystem::path& target);
    // The whole tree under `source` to `target` (empty: the root), each directory made
    // before what it holds. Throws std::invalid_argument "path must be directory".
    mtools_image& copy_directory(const boost::filesystem::path& source,
                                 const boost::filesystem::path& target);

    const boost::filesystem::path& image() const { return image_; }
    // The name that children open the image by (parted too).
    const boost::filesystem::path& name() const { return name_; }
    std::uint32_t offset() const { return offset_; }

private:
    mtools_image(boost::filesystem::path image, fs::unique_fd file, std::uint64_t size);
    // Extends the empty file to `size` bytes of zeros.
    void grow(std::uint64_t size);
    boost::filesystem::path image_;
    fs::unique_fd fd_;
    boost::filesystem::path name_;
    std::uint32_t offset_ = 512;
};

// {"-i", "<name>@@<offset>"}: how mtools names the file system inside the image.
std::vector<std::string> mtools_image_args(const mtools_image& image);

// The arguments of mformat after the program, for an image file of `file_size` bytes.
std::vector<std::string> mformat_args(const mtools_image& image, std::uint64_t file_size);
