// A disk image that zarn-efi makes from the example packages boots under QEMU with OVMF:
// systemd-boot starts the kernel with the initramfs and the command line of the root
// package's etc/kernel/cmdline, and the kernel runs the package's /init.

#include <sstream>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/boot_fixture.hpp"
#include "tests/support/loop_disk.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;

namespace {

bool has_word(const std::string& text, const std::string& word)
{
    std::istringstream words(text);
    for (std::string w; words >> w;) {
        if (w == word)
            return true;
    }
    return false;
}

std::string tail(const std::string& text, std::size_t n = 4000)
{
    return text.size() > n ? text.substr(text.size() - n) : text;
}

}  // namespace

TEST(boot, image_of_example_packages_reaches_init)
{
    support::scratch scratch;
    support::boot_packages packages;
    try {
        support::require_qemu();
        packages = support::make_boot_packages(scratch.root() / "packages");
    } catch (const support::unavailable& missing) {
        GTEST_SKIP() << missing.what();
    }

    // No --root: the installer-root tag of the example's root package selects it.
    const bfs::path image = scratch.work() / "disk.img";
    support::run_result made = support::run({ZARN_EFI_BIN, image.string(), packages.dir.string()},
                                            scratch.env(), scratch.work());
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "");
    EXPECT_EQ(made.err, "");
    scratch.expect_clean();
    ASSERT_TRUE(bfs::is_regular_file(image));
    // Whole sectors: losetup takes the image as it is, without its "does not fit" warning.
    EXPECT_EQ(bfs::file_size(image) % 512, 0u);
    if (support::is_root()) {
        const support::run_result attached =
            support::run({"/sbin/losetup", "-r", "-f", "--show", image.string()});
        ASSERT_EQ(attached.status, 0) << attached.err;
        support::run({"/sbin/losetup", "-d", support::trimmed(attached.out)});
        EXPECT_EQ(attached.err, "");
    }

    support::boot_result booted = support::boot_image(image, 300);
    std::string command_line;
    ASSERT_TRUE(support::find_marker(booted.console, command_line))
        << "the example's /init never ran; console ends:\n"
        << tail(booted.console);
    // Every word of the root package's etc/kernel/cmdline reached the kernel.
    std::istringstream wanted(
        support::read_file(bfs::path(ZARN_TESTS_DIR) / "fixtures/example/cmdline"));
    for (std::string word; wanted >> word;)
        EXPECT_TRUE(has_word(command_line, word)) << word << " missing from: " << command_line;
    EXPECT_TRUE(booted.powered_off) << "the machine did not power off by itself";
}
