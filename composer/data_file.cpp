#include "composer/data_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/exception.hpp>

#include "common/fs/descriptor_name.hpp"
#include "common/fs/resolved_path.hpp"

namespace bfs = boost::filesystem;

namespace {

// What write_boot_files puts at the root of the image. FAT names ignore case, so a data file
// of one of these names, in any case, would land inside it or make mcopy ask to overwrite it.
const char* const image_root_entries[] = {"initramfs", "vmlinuz", "EFI", "loader"};

// A FAT name holds none of these. mcopy takes what precedes a ':' for a drive and stores the
// rest, and drops trailing dots and blanks: either way the file would get another name.
bool fat_can_hold(const std::string& name)
{
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || std::strchr("\"*:<>?\\|", c))
            return false;
    }
    return name.back() != '.' && name.back() != ' ';
}

}  // namespace

data_file::data_file(const bfs::path& given) : root_name(given.filename().string())
{
    const std::string named = "--include-data " + given.string();
    std::string unreadable;
    try {
        const fs::resolved_path path = fs::resolve_path(given, fs::path_use::read);
        if (!path.exists())
            throw std::invalid_argument(named + ": no such file");
        if (!S_ISREG(path.status().st_mode))
            throw std::invalid_argument(named + ": not a regular file");
        file.reset(::open(path.node_name().c_str(), O_RDONLY | O_CLOEXEC));
        if (file.get() < 0)
            unreadable = std::strerror(errno);
        bytes = static_cast<std::uint64_t>(path.status().st_size);
    } catch (const bfs::filesystem_error& e) {
        if (e.code().value() == ENOENT)
            throw std::invalid_argument(named + ": no such file");
        unreadable = e.code().message();
    }
    if (!unreadable.empty())
        throw std::invalid_argument(named + ": cannot be read: " + unreadable);
    if (!fat_can_hold(root_name))
        throw std::invalid_argument(named + ": a FAT file system cannot hold the name " +
                                    root_name);
    for (const char* entry : image_root_entries) {
        if (boost::algorithm::iequals(root_name, entry))
            throw std::invalid_argument(named + ": its name " + root_name +
                                        " is taken by the image's own " + entry);
    }
}

std::string data_file::child_name() const
{
    return fs::descriptor_name(file.get());
}
