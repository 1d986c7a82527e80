#include "composer/mtools_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "common/exec/find_program.hpp"
#include "common/exec2/run.hpp"
#include "common/fs/descriptor_name.hpp"
#include "common/fs/relative_to.hpp"
#include "common/fs/tree_access.hpp"

namespace bfs = boost::filesystem;

namespace {

// mmd and mcopy refuse an image whose geometry they find odd; the geometry is ours.
const exec2::env_var skip_check{"MTOOLS_SKIP_CHECK", "1"};
// The mtools take names in the locale's character set: with LC_ALL=C a name outside ASCII is
// stored byte by byte as if each were a character. Their messages stay English.
const exec2::env_var utf8_names{"LC_ALL", "C.UTF-8"};

// "::" joined with a path relative to the FAT root.
std::string fat_place(const bfs::path& relative)
{
    return (bfs::path("::") / relative).string();
}

// A host path as one operand that mcopy cannot misread: it takes a leading '-' for an option,
// and what precedes a ':' in the first element ("a:/data") for a drive of mtools.conf.
std::string operand(const bfs::path& p)
{
    return p.is_absolute() ? p.string() : "./" + p.string();
}

}  // namespace

void run_parted(const std::vector<std::string>& args)
{
    exec2::run(bfs::path(parted_program), args);
}

mtools_image::mtools_image(bfs::path image, std::uint64_t size)
    : mtools_image(
          image,
          // A link at the path is refused, never written through.
          fs::unique_fd(::open(image.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666)),
          size)
{
}

mtools_image::mtools_image(bfs::path image, int file, std::uint64_t size)
    : mtools_image(image, fs::unique_fd(file < 0 ? -1 : ::fcntl(file, F_DUPFD_CLOEXEC, 0)), size)
{
}

mtools_image::mtools_image(bfs::path image, fs::unique_fd file, std::uint64_t size)
    : image_(std::move(image)), fd_(std::move(file))
{
    if (fd_.get() < 0)
        fs::throw_errno("can't create", image_);
    // Emptied first, so no byte of what the file held survives the growth.
    if (::ftruncate(fd_.get(), 0) != 0)
        fs::throw_errno("can't resize", image_);
    grow(whole_sectors(size));
    name_ = fs::descriptor_name(fd_.get());
    parted(name_, "mklabel", "msdos");
    // "-1" would be parted's megabyte before the end; the partition ends at the last sector.
    parted(name_, "mkpart", "primary", "0", "-1s");
    format();
}

void mtools_image::grow(std::uint64_t size)
{
    if (::ftruncate(fd_.get(), static_cast<off_t>(size)) == 0)
        return;
    // A file system that grows no file without its bytes (FAT through fusefat: EPERM) takes
    // zeros written out.
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
        fs::throw_errno("can't resize", image_);
    const std::string zeros(1 << 20, '\0');
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), size - done));
        fs::write_all(fd_.get(), zeros.data(), n, image_);
        done += n;
    }
}

void mtools_image::format()
{
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0)
        fs::throw_errno("can't examine", image_);
    exec2::run(exec::find_program("mformat"),
               mformat_args(*this, static_cast<std::uint64_t>(st.st_size)), utf8_names);
}

void mtools_image::mkdir(const bfs::path& dir)
{
    exec2::run(exec::find_program("mmd"), mtools_image_args(*this), fat_place(dir), skip_check,
               utf8_names);
}

void mtools_image::copy(const bfs::path& source, const bfs::path& target)
{
    exec2::run(exec::find_program("mcopy"), mtools_image_args(*this), "-s", operand(source),
               fat_place(target), skip_check, utf8_names);
}

mtools_image& mtools_image::copy_directory(const bfs::path& source, const bfs::path& target)
{
    if (!bfs::is_directory(bfs::status(source)))
        throw std::invalid_argument("path must be directory");
    for (bfs::recursive_directory_iterator it(source), end; it != end; ++it) {
        const bfs::path place = target / fs::relative_to(it->path(), source);
        if (bfs::is_directory(bfs::status(it->path())))
            mkdir(place);
        else
            copy(it->path(), place);
    }
    return *this;
}

std::vector<std::string> mtools_image_args(const mtools_image& image)
{
    return {"-i", image.name().string() + "@@" + std::to_string(image.offset())};
}

std::vector<std::string> mformat_args(const mtools_image& image, std::uint64_t file_size)
{
    // The file system fills the partition: the file's whole sectors less those before it.
    const std::uint64_t whole = file_size / image_sector_size;
    const std::uint64_t before = image.offset() / image_sector_size;
    const std::uint64_t sectors = whole > before ? whole - before : 0;
    std::vector<std::string> args = mtools_image_args(image);
    args.insert(args.end(), {"-T", std::to_string(sectors), "-h", "255", "-s", "63", "::"});
    return args;
}
