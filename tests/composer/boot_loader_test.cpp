/*
 * Tests the boot loader helpers. loader_entry renders itself as text, and write_loader_entry puts
 * that text in loader/entries/<name>.conf under an ESP directory, only as a new file.
 * install_efi_loader copies the host's EFI loader binary to EFI/BOOT/BOOTX64.EFI and makes
 * loader/entries. kernel_files pairs a temporary directory with the patterns to extract into it.
 * The loader choice is tested in a forked child whose /usr/lib is replaced by a tmpfs in a private
 * mount namespace, so the host's files are untouched.
 */
#include "composer/boot_loader.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;
using ::testing::Throws;

namespace {

// The systemd-boot binary's path, which the tests expect to be the first choice.
const std::string host_loader = "/usr/lib/systemd/boot/efi/systemd-bootx64.efi";

std::string entry_text(const loader_entry& entry)
{
    // Renders an entry through write into a string, for comparing whole texts.
    std::ostringstream out;
    entry.write(out);
    return out.str();
}

TEST(loader_entry, callers_entry_byte_for_byte)
{
    support::scratch s;
    bfs::create_directories(s.work() / "loader/entries");
    struct {
        std::string cmdline;
        // Each key is padded to nine characters and followed by a space, so values start at column
        // ten. The options are written as given: the command line's own newline ends the line, and
        // the one added after it leaves a blank line. An empty command line writes no options
        // line.
        std::string expected;
    } cases[] = {
        {"console=ttyS0 quiet\n",
         "title     Linux\nlinux     vmlinuz\ninitrd    initramfs\noptions   console=ttyS0 "
         "quiet\n\n"},
        {"", "title     Linux\nlinux     vmlinuz\ninitrd    initramfs\n"},
    };
    for (const auto& c : cases) {
        loader_entry entry;
        entry.title = "Linux";
        entry.linux = "vmlinuz";
        entry.initrd = "initramfs";
        entry.options = c.cmdline;
        // Removed first because write_loader_entry refuses a file that already exists, as the next
        // test shows.
        bfs::remove(s.work() / "loader/entries/linux.conf");
        write_loader_entry(entry, "linux", s.work());
        EXPECT_EQ(support::read_file(s.work() / "loader/entries/linux.conf"), c.expected)
            << "command line " << c.cmdline;
    }
    // Only linux.conf is left, so nothing stray remains beside it.
    EXPECT_EQ(support::list_tree(s.work() / "loader/entries"),
              std::vector<std::string>{"linux.conf"});
}

TEST(loader_entry, is_a_new_file_never_one_there_nor_through_a_link)
{
    support::scratch s;
    const bfs::path entries = s.work() / "loader/entries";
    bfs::create_directories(entries);
    support::write_file(entries / "linux.conf", "an entry already there\n");
    const bfs::path elsewhere = s.root() / "elsewhere";
    // other.conf is a dangling link to a path that does not exist.
    bfs::create_symlink(elsewhere, entries / "other.conf");
    loader_entry entry;
    entry.title = "x";

    for (const char* name : {"linux", "other"}) {
        // Both names fail with EEXIST: the file is created exclusively, and a link counts as
        // existing even when its target does not.
        EXPECT_THAT(
            [&] { write_loader_entry(entry, name, s.work()); },
            Throws<bfs::filesystem_error>(support::code_value<bfs::filesystem_error>(EEXIST)))
            << name;
    }
    EXPECT_EQ(support::read_file(entries / "linux.conf"), "an entry already there\n");
    // The link's target was never created through it.
    EXPECT_FALSE(bfs::exists(bfs::symlink_status(elsewhere)));
}

TEST(loader_entry, every_field_in_order_and_long_keys)
{
    // The values fill the fields in declaration order, title to architecture, and write puts them
    // out in that same order; keys longer than nine characters keep a single space.
    loader_entry entry{"t", "v", "m", "l", "i", "e", "o", "d", "a"};
    EXPECT_EQ(entry_text(entry),
              "title     t\nversion   v\nmachineid m\nlinux     l\ninitrd    i\nefi       e\n"
              "options   o\ndevicetree d\narchitecture a\n");
    // Empty fields are skipped, so an empty entry writes nothing.
    EXPECT_EQ(entry_text(loader_entry{}), "");

    std::ostringstream line;
    // A newline inside a value is written as it is, without escaping.
    write_entry_line(line, "linux", "a\nb");
    EXPECT_EQ(line.str(), "linux     a\nb\n");
}

TEST(loader_entry, name_takes_conf_extension)
{
    support::scratch s;
    bfs::create_directories(s.work() / "loader/entries");
    loader_entry entry;
    entry.title = "x";
    // The name's own extension is replaced, so "a.b" gives a.conf.
    write_loader_entry(entry, "a.b", s.work());
    write_loader_entry(entry, "linux", s.work());
    EXPECT_EQ(support::list_tree(s.work() / "loader/entries"),
              (std::vector<std::string>{"a.conf", "linux.conf"}));
}

TEST(install_efi_loader, copies_host_loader_and_never_overwrites)
{
    if (!bfs::exists(host_loader))
        GTEST_SKIP() << "no " << host_loader << " on this host (package systemd-boot-efi)";
    support::scratch s;
    const bfs::path esp = s.work() / "esp";
    // Starts from an esp directory that does not exist yet.
    install_efi_loader(esp);
    EXPECT_TRUE(bfs::is_directory(esp / "loader/entries"));
    EXPECT_EQ(support::read_file(esp / "EFI/BOOT/BOOTX64.EFI"), support::read_file(host_loader));

    const bfs::path second = s.work() / "second";
    support::write_file(second / "EFI/BOOT/BOOTX64.EFI", "mine");
    // The second ESP already has a BOOTX64.EFI, so the copy throws rather than overwrite it, and
    // loader/entries is still made.
    EXPECT_THROW(install_efi_loader(second), bfs::filesystem_error);
    EXPECT_EQ(support::read_file(second / "EFI/BOOT/BOOTX64.EFI"), "mine");
    EXPECT_TRUE(bfs::is_directory(second / "loader/entries"));
}

// Runs install_efi_loader in a child whose /usr/lib is an empty tmpfs of a private mount
// namespace holding only the given files; returns what the child saw: "ok" or the error.
std::string install_with_host_files(const bfs::path& esp, const std::vector<std::string>& files)
{
    // The pipe carries the child's result text back to the parent.
    int report[2];
    if (pipe(report) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        std::string result;
        // unshare gives the child its own mount namespace. Making / recursively private keeps the
        // tmpfs mount from reaching the host's namespace, and the tmpfs hides the real /usr/lib. A
        // failure of any of the three reports "skip".
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/usr/lib", "tmpfs", 0, nullptr) != 0) {
            result = "skip";
        } else {
            try {
                for (const auto& f : files)
                    support::write_file(f, "loader " + f);
                install_efi_loader(esp);
                result = "ok";
            } catch (const std::exception& e) {
                result = e.what();
            }
        }
        (void)!write(report[1], result.data(), result.size());
        // _exit ends the child without running exit handlers or flushing stdio buffers copied from
        // the parent.
        _exit(0);
    }
    // With the parent's write end closed, read sees end of file once the child has written and
    // exited.
    close(report[1]);
    std::string result;
    char buffer[512];
    ssize_t n;
    while ((n = read(report[0], buffer, sizeof buffer)) > 0)
        result.append(buffer, static_cast<std::size_t>(n));
    close(report[0]);
    int status = 0;
    // Reaps the child; its exit status is not looked at.
    waitpid(pid, &status, 0);
    return result;
}

TEST(install_efi_loader, chooses_systemd_boot_then_gummiboot)
{
    if (!support::is_root())
        GTEST_SKIP() << "needs root for a private mount namespace";
    const std::string systemd = host_loader;
    const std::string gummi = "/usr/lib/gummiboot/gummibootx64.efi";
    support::scratch s;
    struct {
        const char* name;
        std::vector<std::string> present;
        std::string loader;  // whose content lands in BOOTX64.EFI, empty for none
    } cases[] = {
        {"both", {systemd, gummi}, systemd},
        {"gummiboot-only", {gummi}, gummi},
        {"none", {}, ""},
    };
    for (const auto& c : cases) {
        const bfs::path esp = s.work() / c.name;
        const std::string result = install_with_host_files(esp, c.present);
        // GTEST_SKIP ends the whole test, not just this case.
        if (result == "skip")
            GTEST_SKIP() << "no private mount namespace on this machine";
        if (c.loader.empty()) {
            EXPECT_EQ(result, "no EFI loader binary found");
            // With no loader found, not even the ESP directory is created.
            EXPECT_FALSE(bfs::exists(esp)) << "nothing is created without a loader";
        } else {
            EXPECT_EQ(result, "ok") << c.name;
            EXPECT_EQ(support::read_file(esp / "EFI/BOOT/BOOTX64.EFI"), "loader " + c.loader)
                << c.name;
        }
    }
}

TEST(kernel_files, pairs_and_lifetime)
{
    support::scratch s;
    support::scoped_tmpdir tmp(s.tmp());
    bfs::path dir;
    {
        kernel_files files;
        // The constructor creates the directory at once, and its name is the bare generated
        // suffix.
        dir = files.kernel.parent_path();
        EXPECT_TRUE(bfs::is_directory(dir));
        EXPECT_EQ(dir.parent_path(), s.tmp());
        EXPECT_TRUE(std::regex_match(dir.filename().string(),
                                     std::regex("-[a-f]{4}-[a-f]{4}-[a-f]{4}-[a-f]{4}")))
            << dir;
        EXPECT_EQ(files.kernel, dir / "vmlinuz");
        using pairs = std::vector<std::pair<bfs::path, bfs::path>>;
        // Each pair is an archive pattern and its destination: kernel images go to dir/vmlinuz,
        // and etc/kernel/cmdline goes into dir itself.
        EXPECT_EQ(files.extract,
                  (pairs{{"boot/vmlinuz.*", dir / "vmlinuz"}, {"etc/kernel/cmdline", dir}}));

        // With no cmdline file in the directory, the command line reads as empty rather than as an
        // error.
        EXPECT_EQ(read_kernel_cmdline(files), "") << "no command line extracted";
        support::write_file(dir / "cmdline", "console=ttyS0\nquiet\n");
        support::write_file(files.kernel, "kernel");
        // The file's content comes back unchanged, newlines included.
        EXPECT_EQ(read_kernel_cmdline(files), "console=ttyS0\nquiet\n");
    }
    // Destroying files removed its directory and what was written into it.
    EXPECT_FALSE(bfs::exists(dir));
    s.expect_clean();
}

}  // namespace
