/*
 * Tests the EFI boot entry functions against a scripted efibootmgr from support::standins_dir()
 * placed first on PATH. remove_efi_boot_entries must list entries with --verbose and delete each
 * one whose loader lies under \EFI\; create_efi_boot_entry must create one entry for a disk and
 * partition; efi_boot_entry_number reads one listing line on its own. The firmware fixture tells
 * the program, through environment variables, which listing file to print, which argument to fail
 * on, where to record created entries and where to log its calls, all inside one scratch
 * directory.
 */
#include "composer/firmware.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/exec/error.hpp"
#include "common/exec/find_program.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;

namespace {

// The stand-in efibootmgr first on PATH, printing `listing` and failing on `fail`.
struct firmware {
    // The env initializer calls dir.root(), which works only because dir is declared before env
    // and so is constructed first; swapping the two members would read an unconstructed scratch.
    explicit firmware(const std::string& listing, const std::string& fail = "")
        : env({{"PATH", support::path_before({support::standins_dir()})},
               {"EFIBOOTMGR_LISTING", (dir.root() / "listing").string()},
               {"EFIBOOTMGR_FAIL", fail},
               {"EFIBOOTMGR_ENTRIES", (dir.root() / "entries").string()},
               {"STANDIN_LOG", log().string()}})
    {
        // The listing is written when the fixture is built, before any code under test runs the
        // program.
        support::write_file(dir.root() / "listing", listing);
    }

    bfs::path log() const { return dir.root() / "calls"; }
    // Each logged call is the program name followed by each argument in brackets, as in
    // "efibootmgr [--verbose]".
    std::vector<std::string> calls() const { return support::read_lines(log()); }
    // The entries created, as the stand-in read them from its command line.
    std::vector<std::string> entries() const { return support::read_lines(dir.root() / "entries"); }

    support::scratch dir;
    support::scoped_env env;
};

// These header lines hold no Boot#### entry with a device path, so they must never lead to a
// deletion.
const std::string listing_head =
    "BootCurrent: 0001\n"
    "Timeout: 1 seconds\n"
    "BootOrder: 0001,0000,0002,0003\n";

struct case_ {
    const char* name;
    std::string listing;
    // Entry numbers expected to be deleted, in the order their lines appear in the listing.
    std::vector<std::string> deleted;
};

}  // namespace

TEST(remove_efi_boot_entries, deletes_every_entry_whose_loader_lies_under_EFI)
{
    // Only the first File node of the device path after the last tab decides: PXE and FvFile paths
    // have no such node, a File node following a closing parenthesis without a slash is optional
    // data, and a path after a second tab replaces the one before it.
    const std::vector<case_> cases = {
        {"entries of two systems, a network entry, a firmware application",
         listing_head +
             "Boot0000* debian\tHD(1,GPT,0b3c2d4e-0000-4000-8000-000000000001,0x800,0x100000)"
             "/File(\\EFI\\debian\\shimx64.efi)\n"
             "Boot0001* Windows Boot Manager\tHD(1,GPT,0b3c2d4e-0000-4000-8000-000000000002,"
             "0x800,0x32000)/File(\\EFI\\Microsoft\\Boot\\bootmgfw.efi)RC\n"
             "Boot0002* UEFI PXEv4\tPciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,1)/IPv4(0.0.0.0"
             "0.0.0.0,0,0)N.....YM....R,Y.\n"
             "Boot0003* UEFI Shell\tFvVol(7cb8bdc9-f8eb-4f34-aaea-3ee4af6516a1)"
             "/FvFile(7c04a583-9e3e-4f1c-ad65-e05268d0b4d1)\n",
         {"0000", "0001"}},
        {"lower-case \\efi\\ is left alone",
         "Boot0004* other\tHD(1,GPT,x,0x800,0x100000)/File(\\efi\\other\\grubx64.efi)\n"
         "Boot0005* upper\tHD(1,GPT,x,0x800,0x100000)/File(\\EFI\\BOOT\\BOOTX64.EFI)\n",
         {"0005"}},
        {"a loader in \\EFIX is another directory's, one right in \\EFI\\ is under it",
         "Boot0006* keep\tHD(1,GPT,x,0x800,0x100000)/File(\\EFIX\\keep.efi)\n"
         "Boot0007* top\tHD(1,GPT,x,0x800,0x100000)/File(\\EFI\\top.efi)\n",
         {"0007"}},
        {"a last line without a newline, a hexadecimal number",
         "Boot000B* b\tHD(1)/File(\\EFI\\b.efi)\nBoot00AF* af\tHD(1)/File(\\EFI\\af.efi)",
         {"000B", "00AF"}},
        {"the loader alone decides: optional data read like a loader, labels with tabs",
         "Boot0008* other\tHD(1,GPT,x,0x800,0x100000)/File(\\boot\\opt.efi)File(\\EFI\\x)\n"
         "Boot0009* tab\there\tHD(1,GPT,x,0x800,0x100000)/File(\\EFI\\tab\\a.efi)\n"
         "Boot000E* net\tHD(1)/File(\\EFI\\x)\tPciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,1)\n",
         {"0009"}},
        {"an empty listing", "", {}},
    };
    // Each case gets a fresh fixture, so calls from one case never leak into the next one's log.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        firmware fw(c.listing);
        testing::internal::CaptureStderr();
        remove_efi_boot_entries();
        // Successful deletions must print nothing; only failures produce warnings.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // The listing call always comes first, then one deletion per matching entry.
        std::vector<std::string> expected = {"efibootmgr [--verbose]"};
        for (const auto& n : c.deleted)
            expected.push_back("efibootmgr [--delete-bootnum] [--bootnum] [" + n + "]");
        EXPECT_EQ(fw.calls(), expected);
    }
}

TEST(remove_efi_boot_entries, a_failed_deletion_is_a_warning_and_the_next_entry_follows)
{
    // The second argument makes the program fail when called with 000A, while the deletion of 000C
    // still succeeds.
    firmware fw(listing_head +
                    "Boot000A* a\tHD(1)/File(\\EFI\\a\\a.efi)\n"
                    "Boot000C* c\tHD(1)/File(\\EFI\\c\\c.efi)\n",
                "000A");
    testing::internal::CaptureStderr();
    remove_efi_boot_entries();
    // A failed deletion is reported as a one-line warning with the full command, and the loop goes
    // on to the next entry.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: efibootmgr --delete-bootnum --bootnum 000A returned an error\n");
    EXPECT_EQ(fw.calls(), (std::vector<std::string>{
                              "efibootmgr [--verbose]",
                              "efibootmgr [--delete-bootnum] [--bootnum] [000A]",
                              "efibootmgr [--delete-bootnum] [--bootnum] [000C]",
                          }));
}

TEST(remove_efi_boot_entries, a_failed_listing_deletes_nothing)
{
    // The program fails on the listing itself, although the listing holds an entry that would
    // otherwise be deleted.
    firmware fw("Boot0000* debian\tHD(1)/File(\\EFI\\debian\\shimx64.efi)\n", "--verbose");
    // The exec::error message quotes the program's full path, then the arguments, then the
    // captured standard output and standard error on separate lines.
    const std::string message =
        "\"" + (support::standins_dir() / "efibootmgr").string() +
        "\" --verbose\nout: \nerr: efibootmgr stand-in: failing on --verbose\n";
    EXPECT_THAT([] { remove_efi_boot_entries(); },
                testing::Throws<exec::error>(testing::AllOf(
                    support::code_value(1), support::what(testing::StrEq(message)))));
    // Only the failed listing call is logged: no deletion is attempted.
    EXPECT_EQ(fw.calls(), std::vector<std::string>{"efibootmgr [--verbose]"});
}

TEST(remove_efi_boot_entries, without_efibootmgr_it_is_named_and_nothing_starts)
{
    support::scratch dir;
    // PATH names only an empty directory, so the lookup finds no efibootmgr.
    support::scoped_env env({{"PATH", dir.root().string()}});
    testing::internal::CaptureStderr();
    EXPECT_THAT([] { remove_efi_boot_entries(); },
                testing::ThrowsMessage<exec::program_not_found>(
                    testing::StrEq("efibootmgr: not found on PATH")));
    // The lookup failure is raised as program_not_found and nothing is written to standard error.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(create_efi_boot_entry, names_the_disk_and_the_partition_with_their_options)
{
    if (!support::is_root())
        GTEST_SKIP() << "the disk's node is made with mknod, which needs root";
    firmware fw("");
    // Never opened: the stand-in only asks whether it is a block device.
    const bfs::path disk = fw.dir.root() / "vdb";
    // The node is a block device, which is the property the scripted efibootmgr checks for its
    // --disk argument.
    ASSERT_EQ(::mknod(disk.c_str(), S_IFBLK | 0600, makedev(7, 250)), 0);
    const std::string loader = "\\EFI\\BOOT\\BOOTX64.EFI";
    create_efi_boot_entry(disk, 1, loader, "Linux on internal storage");
    EXPECT_EQ(fw.calls(),
              std::vector<std::string>{"efibootmgr [--create] [--disk] [" + disk.string() +
                                       "] [--part] [1] [--loader] [" + loader +
                                       "] [--label] [Linux on internal storage]"});
    // The recorded entry has empty options: create_efi_boot_entry passes none beyond disk, part,
    // loader and label.
    EXPECT_EQ(fw.entries(),
              std::vector<std::string>{"disk [" + disk.string() + "] part [1] loader [" + loader +
                                       "] label [Linux on internal storage] options []"});
}

namespace {

TEST(efi_boot_entry_number, decides_on_the_first_file_node_of_the_device_path)
{
    // Each pair maps a listing line to the expected number, or "" when the line is not an entry
    // with a loader under \EFI\; the number is only the four characters after "Boot", kept in
    // their original case.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Boot0003* debian\tHD(1,GPT,ab,0x800,0x10000)/File(\\EFI\\debian\\shimx64.efi)", "0003"},
        {"Boot000A* Linux\tHD(1)/File(\\EFI\\BOOT\\BOOTX64.EFI)", "000A"},
        {"Boot0002  inactive\tHD(1)/File(\\EFI\\x)", "0002"},
        {"Boot0015* x\tFile(\\EFI\\x)", "0015"},  // the File node first
        {"Boot0016* x\tPciRoot(0x0)/Pci(0x1f,0x2)/Sata(0,65535,0)/HD(1,GPT,x,0x800,0x100000)"
         "/File(\\EFI\\x)",
         "0016"},
        {"Boot0001* w\tHD(1)/File(\\EFI\\Microsoft\\Boot\\bootmgfw.efi)RC", "0001"},
        {"Boot0009* x\tFile(\\EFIX\\keep.efi)", ""},  // not the directory \EFI
        {"Boot000C* x\tFile(\\EFI)", ""},
        {"Boot000D* x\tFile(\\EFI\\a)/File(\\EFIX\\b)", "000D"},
        {"Boot000E* x\tFile(\\EFIX\\a)/File(\\EFI\\b)", ""},
        // What follows the device path's last node is the entry's optional data.
        {"Boot0012* opt\tHD(1,GPT,x,0x800,0x100000)/File(\\boot\\opt.efi)File(\\EFI\\x)", ""},
        {"Boot0017* x\tVenHw(99e275e7-75a0-4b37-a2e6-c5385e6c00cb)File(\\EFI\\x)", ""},
        // Only the device path after the tab names the loader, never the label before it,
        // which may hold tabs and line terminators of its own.
        {"Boot0010* File(\\EFI\\x)\tFvVol(7cb8bdc9)/FvFile(462caa21)", ""},
        {"Boot0011* File(\\EFI\\x)\tHD(1)/File(\\EFI\\y)", "0011"},
        {"Boot0013* a\tlabel\tHD(1)/File(\\EFI\\y)", "0013"},
        {"Boot0014* a\tHD(1)/File(\\EFI\\y)\tPciRoot(0x0)/MAC(525400123456,1)", ""},
        {"Boot0007* x\r\tHD(1)/File(\\EFI\\y)", "0007"},
        // Exact in case: the listing is text.
        {"Boot0004* x\tFile(\\efi\\boot\\bootx64.efi)", ""},
        {"Boot0006* x\tFile(\\Efi\\boot\\bootx64.efi)", ""},
        {"Boot0005* UEFI PXEv4\tPciRoot(0x0)/MAC(525400123456,1)", ""},
        {"Boot0008* x File(\\EFI\\y)", ""},  // no device path
        {"Boot0001File(\\EFI\\x)", ""},
        {"BootFile\tFile(\\EFI\\x)", ""},
        {"boot0006* x\tFile(\\EFI\\y)", ""},
        {"Boot* x\tFile(\\EFI\\y)", ""},
        {"BootCurrent: 0001", ""},
        {"  Boot0008* x\tFile(\\EFI\\y)", ""},
        {"Boot0018* x\tHD(1/File(\\EFI\\y)", ""},
        {"", ""},
    };
    // SCOPED_TRACE names the failing line, since all cases share one EXPECT.
    for (const auto& [line, number] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(efi_boot_entry_number(line), number);
    }
}

TEST(efi_boot_entry_number, a_very_long_line_is_read_without_running_out_of_stack)
{
    // efibootmgr prints an entry's optional data on its line; a large variable is a long line.
    const std::string line =
        "Boot0002* UEFI OS\tHD(1,GPT)/File(\\EFI\\BOOT\\BOOTX64.EFI)" + std::string(200000, 'A');
    EXPECT_EQ(efi_boot_entry_number(line), "0002");
}

}  // namespace
