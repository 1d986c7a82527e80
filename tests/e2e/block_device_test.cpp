// The block-device form on a loop device: the real parted, mkfs, mount, umount, chroot and
// multistrap, with stand-ins for what this kernel lacks (kpartx: device-mapper, mount: a FAT
// driver, efibootmgr: firmware variables).

#include "common/fs/resolved_path.hpp"
#include "composer/block_device.hpp"

#include <signal.h>

#include <chrono>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/apt/source.hpp"
#include "common/exec/error.hpp"
#include "common/fs/proc_file.hpp"
#include "common/unpack_check.hpp"
#include "tests/support/loop_disk.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;

namespace {

using support::loop_disk;
using support::trimmed;

// Builds a busybox script that writes into /talvane-ran whether /proc is readable and the mode and
// byte size of /usr/sbin/policy-rc.d, then exits with the given status. Errors go into the same
// file, so a missing policy-rc.d shows up as stat's error text. The tests expect "proc\npolicy 700
// 78\n": /proc was readable, and policy-rc.d had mode 700 and 78 bytes while the script ran.
std::string talvane(int status)
{
    return "#!/bin/busybox sh\n"
           "{\n"
           "  [ -r /proc/self/status ] && echo proc\n"
           "  busybox stat -c 'policy %a %s' /usr/sbin/policy-rc.d\n"
           "} >/talvane-ran 2>&1\n"
           "exit " +
           std::to_string(status) + "\n";
}

const char listing[] =
    "BootCurrent: 0001\n"
    "Timeout: 0 seconds\n"
    "BootOrder: 0001,0000,0002\n"
    "Boot0000* debian\tHD(1,GPT,2c7a1b4e-6a0f-4d2e-9a51-0d1c5e3f0a11,0x800,0x100000)"
    "/File(\\EFI\\debian\\shimx64.efi)\n"
    "Boot0001* other\tHD(1,GPT,2c7a1b4e-6a0f-4d2e-9a51-0d1c5e3f0a12,0x800,0x100000)"
    "/File(\\EFI\\other\\grubx64.efi)\n"
    "Boot0002* UEFI PXEv4\tPciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,1)/IPv4(0.0.0.0,0,0)\n";

// The processes whose environment holds `mark`: pid, then the command line's words.
std::vector<std::vector<std::string>> marked_processes(const std::string& mark)
{
    // Each element is {pid, argv[0], argv[1], ...}; "busybox sleep 60" gives {pid, "busybox",
    // "sleep", "60"}, four words.
    std::vector<std::vector<std::string>> found;
    // The error-code overloads make a failing /proc listing end the loop instead of throwing.
    boost::system::error_code ec;
    for (bfs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        // Skips non-numeric entries such as "self". Environment entries end in NUL, so the
        // appended '\0' requires the mark's value to end there; a longer value with the same
        // prefix does not match.
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            fs::read_proc_file(it->path() / "environ").find(mark + '\0') == std::string::npos)
            continue;
        std::vector<std::string> words = {pid};
        // cmdline holds the arguments separated and terminated by NUL, so getline with '\0' yields
        // one word per argument.
        std::istringstream cmdline(fs::read_proc_file(it->path() / "cmdline"));
        for (std::string word; std::getline(cmdline, word, '\0');)
            words.push_back(word);
        found.push_back(words);
    }
    return found;
}

// Kills what a case left running, also when it fails.
struct marked_killer {
    std::string mark;
    // Runs when the owning object leaves scope, so it also runs after a failed EXPECT in that
    // iteration. It sends SIGKILL to every process that still carries the mark.
    ~marked_killer()
    {
        for (const auto& process : marked_processes(mark))
            ::kill(std::stoi(process[0]), SIGKILL);
    }
};

// A configuration program that leaves processes in the composed system, and how the run ends.
struct leftover_case {
    const char* name;
    const char* talvane;  // after its first line
    // A case with signal 0 is not sent any signal.
    int signal;           // to the program once "sleep 60" runs, or 0
    bool to_group;        // to its process group, as Ctrl-C sends it
    // The exit status that zarn-efi is expected to end with. For a signal this is 128 plus the
    // signal number.
    int status;
    // It is searched for as a substring. An empty message is found in any output.
    const char* message;  // in its standard error
};

class block_device_test : public testing::Test {
protected:
    // Skips when not run as root or when the fetch script fails. The script prints two paths, one
    // per line; the second line is the busybox-static .deb, which is copied under a fixed name.
    void SetUp() override
    {
        if (!support::is_root())
            GTEST_SKIP() << "a block-device installation needs root";
        support::run_result fetched =
            support::run({"bash", std::string(ZARN_SOURCE_DIR) + "/scripts/fetch-boot-packages"});
        if (fetched.status != 0)
            GTEST_SKIP() << "the busybox-static package is missing: " << fetched.err;
        std::istringstream lines(fetched.out);
        std::string kernel, busybox;
        std::getline(lines, kernel);
        std::getline(lines, busybox);

        const bfs::path debs = dir.root() / "debs";
        bfs::create_directories(debs);
        bfs::copy_file(busybox, debs / "busybox-static_amd64.deb");
        std::vector<bfs::path> packages = {debs / "busybox-static_amd64.deb"};
        // Builds two configurations from the same script. zarn-block-root exits 0 and
        // zarn-block-failing exits 3, which the failure test expects as the error's code.
        for (const auto& [name, status] :
             {std::pair{"zarn-block-root", 0}, {"zarn-block-failing", 3}}) {
            support::package_contents contents;
            contents.name = name;
            contents.depends = "busybox-static";
            contents.files = {{"usr/bin/talvane", talvane(status)},
                              {"usr/sbin/zarn-block-tool", "#!/bin/busybox sh\n"}};
            contents.modes = {{"usr/bin/talvane", 0755}, {"usr/sbin/zarn-block-tool", 0755}};
            packages.push_back(support::build_deb(debs, contents));
        }
        // 12 << 20 is 12582912 bytes of random data. Random bytes do not compress, so the package
        // file stays about as large as what it unpacks to.
        if (with_large_package) {
            support::package_contents data;
            data.name = "zarn-block-data";
            data.files = {{"usr/share/zarn-block-data/blob", support::random_bytes(12 << 20)}};
            packages.push_back(support::build_deb(debs, data));
            support::package_contents large;
            large.name = "zarn-block-large";
            large.depends = "busybox-static, zarn-block-data";
            packages.push_back(support::build_deb(debs, large));
        }
        // The repository holds every package built above. Its returned string is what install_to
        // hands on as the apt source.
        source = support::make_repository(dir.root() / "repo", packages);

        // Formatting "/dev/loop<N>1" would destroy the neighbour.
        disk = std::make_unique<loop_disk>(dir.work() / "disk.img", dir.root(), false, disk_size,
                                           support::loop_number::beside_neighbour);

        bfs::create_directories(dir.root() / "bin");
        support::write_umount_recorder(dir.root() / "bin");
        support::write_file(dir.root() / "listing", listing);
        // EFIBOOTMGR_FAIL is empty by default. A test overrides it to make one efibootmgr call
        // fail.
        env = std::make_unique<support::scoped_env>(std::map<std::string, std::string>{
            {"PATH", support::path_before({support::standins_dir(), dir.root() / "bin"})},
            {"TMPDIR", dir.tmp().string()},
            {"STANDIN_LOG", (dir.root() / "calls").string()},
            {"EFIBOOTMGR_LISTING", (dir.root() / "listing").string()},
            {"EFIBOOTMGR_FAIL", ""},
            {"EFIBOOTMGR_ENTRIES", entries_file().string()}});
    }

    // disk is null when SetUp skipped early, so the neighbour check runs only when a loop disk was
    // actually made.
    void TearDown() override
    {
        if (disk) {
            EXPECT_TRUE(disk->neighbour_intact()) << disk->neighbour << " was written to";
        }
    }

    void install(const std::string& root) { install_to(root, disk->device); }

    // Resolves the path for writing before the call, so a symlink reaches install_to_block_device
    // as the device node it points to.
    void install_to(const std::string& root, const bfs::path& device)
    {
        // As zarn-efi's main hands it on: the device node a link leads to.
        install_to_block_device({}, {apt::source(source)}, {root},
                                fs::resolve_path(device, fs::path_use::write));
    }

    bfs::path entries_file() const { return dir.root() / "entries"; }

    // The firmware entry as efibootmgr reads its command line: for partition 1 of the device.
    std::vector<std::string> expected_entries() const
    {
        return {"disk [" + disk->device.string() +
                "] part [1] loader [\\EFI\\BOOT\\BOOTX64.EFI] label [Linux on internal storage] "
                "options []"};
    }

    // rfind(..., 0) == 0 is a prefix test. The trailing space keeps a longer program name with the
    // same start from matching.
    std::vector<std::string> calls(const std::string& program) const
    {
        std::vector<std::string> result;
        for (const auto& line : support::read_lines(dir.root() / "calls"))
            if (line.rfind(program + " ", 0) == 0)
                result.push_back(line);
        return result;
    }

    // The mount point of the root file system, as the root mount was given it.
    bfs::path mount_point() const
    {
        // The log line "mount [/dev/mapper/loop7p2] [/tmp/m]" yields "/tmp/m": the prefix is cut
        // off and the size minus one drops the closing "]". An empty path means no root mount was
        // logged, and callers ASSERT on that.
        const std::string root_mount =
            "mount [/dev/mapper/" + disk->device.filename().string() + "p2] [";
        for (const auto& line : calls("mount"))
            if (line.rfind(root_mount, 0) == 0)
                return line.substr(root_mount.size(), line.size() - root_mount.size() - 1);
        return {};
    }

    std::vector<std::string> expected_umounts() const
    {
        const bfs::path mnt = mount_point();
        std::vector<std::string> expected;
        // The reverse of the order in which the installation test expects the mounts: the bind
        // mounts proc, dev, sys, then the ESP, then the root last.
        for (const char* p : {"sys", "dev", "proc", "efi"})
            expected.push_back("umount [" + (mnt / p).string() + "]");
        expected.push_back("umount [" + mnt.string() + "]");
        return expected;
    }

    // The ESP unmounted, then the root; its mount point gone; no firmware entry touched.
    void expect_released_after_a_failed_composition() const
    {
        dir.expect_clean();
        const bfs::path mnt = mount_point();
        ASSERT_FALSE(mnt.empty()) << "no root mount among the calls";
        EXPECT_FALSE(bfs::exists(mnt));
        // After a failed composition only the ESP and the root were mounted, so only those two
        // unmounts are expected, ESP first.
        EXPECT_EQ(calls("umount"),
                  (std::vector<std::string>{"umount [" + (mnt / "efi").string() + "]",
                                            "umount [" + mnt.string() + "]"}));
        EXPECT_EQ(calls("efibootmgr"), std::vector<std::string>{});
    }

    // The fusefat daemon writes the FAT until it ends, shortly after its unmount.
    void wait_for_esp() const
    {
        // Polls up to 100 times at 0.1 s, about ten seconds, until nothing holds partition 1. The
        // result is not checked, so a partition still busy afterwards does not fail the test here.
        support::run({"bash", "-c",
                      "for i in $(seq 100); do fuser -s '" + disk->partition(1).string() +
                          "' || exit 0; sleep 0.1; done"});
    }

    std::string debugfs(const std::string& request) const
    {
        // Reads the ext4 root partition directly, without mounting it.
        return support::run({"debugfs", "-R", request, disk->partition(2).string()}).out;
    }

    // A derived fixture's constructor may change these before SetUp.
    std::string disk_size = "160M";
    // When set, SetUp also builds the two large packages, and the small-root test installs them.
    bool with_large_package = false;  // zarn-block-large and its 12 MB zarn-block-data

    // Members are destroyed in reverse order, so env is restored and the loop disk is released
    // before dir.
    support::scratch dir;
    std::string source;
    std::unique_ptr<loop_disk> disk;
    std::unique_ptr<support::scoped_env> env;
};

// A root partition of about 24 MB: room for the package files, not for what they unpack to.
class small_root_test : public block_device_test {
protected:
    // The ESP spans 1 MiB to 33 MiB, so a 57M disk leaves 57 − 33 = 24 MiB for the root, less the
    // backup GPT.
    small_root_test()
    {
        disk_size = "57M";
        with_large_package = true;
    }
};

}  // namespace

TEST_F(block_device_test, installs_the_composed_system_with_its_loader_and_boot_entry)
{
    // Installs the configuration package whose talvane exits 0.
    install("zarn-block-root");
    dir.expect_clean();
    const bfs::path mnt = mount_point();
    ASSERT_FALSE(mnt.empty()) << "no root mount among the calls";
    EXPECT_FALSE(bfs::exists(mnt));

    const std::string name = disk->device.filename().string();
    // kpartx is expected exactly once, with -uv, on the device node.
    EXPECT_EQ(calls("kpartx"),
              std::vector<std::string>{"kpartx [-uv] [" + disk->device.string() + "]"});
    EXPECT_EQ(calls("mount"),
              (std::vector<std::string>{
                  "mount [/dev/mapper/" + name + "p2] [" + mnt.string() + "]",
                  "mount [/dev/mapper/" + name + "p1] [" + (mnt / "efi").string() + "]",
                  "mount [--bind] [/proc] [" + (mnt / "proc").string() + "]",
                  "mount [--bind] [/dev] [" + (mnt / "dev").string() + "]",
                  "mount [--bind] [/sys] [" + (mnt / "sys").string() + "]",
              }));
    EXPECT_EQ(calls("umount"), expected_umounts());

    const std::string loader = "\\EFI\\BOOT\\BOOTX64.EFI";
    // Pins the string at 21 characters, \EFI\BOOT\BOOTX64.EFI, so each backslash is a single
    // character and not a doubled escape.
    EXPECT_EQ(loader.size(), 21u);
    // Expected order: the listing first, then deletion of the two HD entries in number order, then
    // creation of the new entry on partition 1.
    EXPECT_EQ(calls("efibootmgr"), (std::vector<std::string>{
                                       "efibootmgr [--verbose]",
                                       "efibootmgr [--delete-bootnum] [--bootnum] [0000]",
                                       "efibootmgr [--delete-bootnum] [--bootnum] [0001]",
                                       "efibootmgr [--create] [--disk] [" + disk->device.string() +
                                           "] [--part] [1] [--loader] [" + loader +
                                           "] [--label] [Linux on internal storage]",
                                   }));
    EXPECT_EQ(support::read_lines(entries_file()), expected_entries());

    // The partition table.
    const std::string table =
        support::sh("/sbin/parted -m -s '" + disk->device.string() + "' print");
    // parted -m prints "number:start:end:size:fs:name:flags;". The ESP must be named esp and carry
    // a boot flag, and partition 2 must be named root.
    EXPECT_TRUE(std::regex_search(table, std::regex("\n1:[^\n]*:esp:[^\n]*boot"))) << table;
    EXPECT_TRUE(std::regex_search(table, std::regex("\n2:[^\n]*:root:"))) << table;
    // Both start on a MiB boundary, the ESP keeps its former 32 MB at least, and the root ends
    // at the last sector before the backup table.
    for (const char* n : {"1", "2"})
        EXPECT_EQ(
            support::run({"/sbin/parted", "-s", disk->device.string(), "align-check", "optimal", n})
                .status,
            0)
            << "partition " << n << " is not aligned";
    const std::string sectors =
        support::sh("/sbin/parted -m -s '" + disk->device.string() + "' unit s print");
    std::smatch layout;
    // The first capture is the disk's sector count from its header line. The ESP must span sectors
    // 2048 to 67583, which is 65536 sectors or 32 MiB starting at 1 MiB, and the root must start
    // at sector 67584, which is 33 MiB.
    ASSERT_TRUE(std::regex_search(sectors, layout,
                                  std::regex(":([0-9]+)s:[^\n]*\n1:2048s:67583s:[^\n]*\n"
                                             "2:67584s:([0-9]+)s:")))
        << sectors;
    // The backup GPT takes the last 33 sectors, so the last usable sector is the count minus 34.
    // For 160M, 327680 sectors, the root ends at sector 327646.
    EXPECT_EQ(std::stoll(layout[2]), std::stoll(layout[1]) - 34) << sectors;

    // The ESP.
    wait_for_esp();
    const std::string esp = disk->partition(1).string();
    EXPECT_EQ(trimmed(support::sh("blkid -o value -s TYPE " + esp)), "vfat");
    EXPECT_EQ(trimmed(support::sh("blkid -o value -s LABEL " + esp)), "esp");
    // MTOOLS_SKIP_CHECK skips mtools' consistency checks on the FAT; -b prints bare names.
    const std::string boot = support::sh("MTOOLS_SKIP_CHECK=1 mdir -b -i " + esp + " ::/EFI/BOOT");
    EXPECT_NE(boot.find("BOOTX64.EFI"), std::string::npos) << boot;
    // loader/entries is expected to exist and to be empty.
    EXPECT_EQ(support::sh("MTOOLS_SKIP_CHECK=1 mdir -b -i " + esp + " ::/loader/entries"), "");
    // The loader on the ESP must be byte-identical to the host's systemd-boot binary.
    EXPECT_EQ(
        support::sh("MTOOLS_SKIP_CHECK=1 mtype -i " + esp + " ::/EFI/BOOT/BOOTX64.EFI | sha256sum"),
        support::sh("sha256sum < /usr/lib/systemd/boot/efi/systemd-bootx64.efi"));

    // The root file system with the composed system, configured.
    const std::string root = disk->partition(2).string();
    EXPECT_EQ(trimmed(support::sh("blkid -o value -s TYPE " + root)), "ext4");
    EXPECT_EQ(trimmed(support::sh("blkid -o value -s LABEL " + root)), "root");
    // debugfs ls -p prints each entry as slash-separated fields, with the name between slashes, so
    // "/bin/" matches the name field.
    const std::string top = debugfs("ls -p /");
    for (const char* entry :
         {"/bin/", "/usr/", "/efi/", "/proc/", "/dev/", "/sys/", "/talvane-ran/"})
        EXPECT_NE(top.find(entry), std::string::npos) << entry << " missing in\n" << top;
    EXPECT_EQ(debugfs("cat /talvane-ran"), "proc\npolicy 700 78\n");
    // policy-rc.d was present while talvane ran but is gone after the run.
    EXPECT_EQ(debugfs("ls -p /usr/sbin").find("policy-rc.d"), std::string::npos);
    EXPECT_NE(debugfs("ls -p /usr/bin").find("/talvane/"), std::string::npos);
    EXPECT_NE(debugfs("ls -p /bin").find("/busybox/"), std::string::npos);
}

TEST_F(block_device_test, a_failing_talvane_unmounts_everything_in_reverse_order)
{
    // The error must carry talvane's status 3, and its text must name the quoted chroot program
    // followed by its arguments.
    EXPECT_THAT([&] { install("zarn-block-failing"); },
                testing::Throws<exec::error>(testing::AllOf(
                    support::code_value(3), support::what(testing::HasSubstr("chroot\" ")))));
    dir.expect_clean();
    const bfs::path mnt = mount_point();
    ASSERT_FALSE(mnt.empty()) << "no root mount among the calls";
    EXPECT_FALSE(bfs::exists(mnt));
    EXPECT_EQ(calls("umount"), expected_umounts());
    EXPECT_EQ(calls("efibootmgr"), std::vector<std::string>{});
    // talvane ran fully, with /proc and policy-rc.d in place, before its failure ended the run.
    EXPECT_EQ(debugfs("cat /talvane-ran"), "proc\npolicy 700 78\n");
    EXPECT_EQ(debugfs("ls -p /usr/sbin").find("policy-rc.d"), std::string::npos);
}

TEST_F(block_device_test, a_failing_listing_ends_the_run_after_talvane_ran_with_no_new_entry)
{
    support::scoped_env fail(std::map<std::string, std::string>{{"EFIBOOTMGR_FAIL", "--verbose"}});
    EXPECT_THAT(
        [&] { install("zarn-block-root"); },
        testing::ThrowsMessage<exec::error>(testing::HasSubstr("efibootmgr\" --verbose\nout: ")));
    dir.expect_clean();
    EXPECT_EQ(calls("umount"), expected_umounts());
    // Only the failed listing was attempted: no entry was deleted or created.
    EXPECT_EQ(calls("efibootmgr"), std::vector<std::string>{"efibootmgr [--verbose]"});
    EXPECT_EQ(debugfs("cat /talvane-ran"), "proc\npolicy 700 78\n");
}

// The run neither waits for what talvane left nor unmounts under it: those processes are ended
// first, when it ends and when the run is interrupted. The sleeps outlast the time bound.
TEST_F(block_device_test, ends_what_talvane_leaves_running_before_it_unmounts)
{
    // Each sleep of 45 s outlasts the 40 s bound checked below. In the direct failure test
    // talvane's status 3 is the error's code; here zarn-efi exits 1 and names the code in its
    // message.
    const leftover_case cases[] = {
        {"background job", "busybox setsid busybox sleep 45 >/dev/null 2>&1 &\nexit 0\n", 0, false,
         0, ""},
        {"background job of a failing talvane",
         "busybox setsid busybox sleep 45 >/dev/null 2>&1 &\nexit 3\n", 0, false, 1,
         "chroot failed with code 3"},
        // talvane ends only once the job runs in the tree below.
        {"background job in a tree of its own below",
         "busybox mkdir -p /nest/bin && busybox cp /bin/busybox /nest/bin/\n"
         "busybox setsid busybox chroot /nest /bin/busybox sh -c "
         "'>/ready; exec /bin/busybox sleep 45' >/dev/null 2>&1 &\n"
         "until [ -e /nest/ready ]; do busybox sleep 0.1; done\nexit 0\n",
         0, false, 0, ""},
        {"background job holding talvane's output", "busybox setsid busybox sleep 45 &\nexit 0\n",
         0, false, 0, ""},
        {"SIGTERM during a foreground sleep", "busybox sleep 60\nexit 0\n", SIGTERM, false,
         128 + SIGTERM, "interrupted by SIGTERM"},
        // The job is in a session of its own: Ctrl-C does not reach it.
        {"Ctrl-C during a foreground sleep after a background job",
         "busybox setsid busybox sleep 45 >/dev/null 2>&1 &\nbusybox sleep 60\nexit 0\n", SIGINT,
         true, 128 + SIGINT, "interrupted by SIGINT"},
    };
    // The busybox .deb is handed to zarn-efi as a package file, not through a repository.
    const bfs::path busybox = dir.root() / "debs" / "busybox-static_amd64.deb";
    int n = 0;
    for (const leftover_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh name and directory for each case, so each case's mark matches only its own
        // processes.
        const std::string name = "zarn-block-leftover-" + std::to_string(++n);
        const bfs::path debs = dir.root() / name;
        bfs::create_directories(debs);
        support::package_contents contents;
        contents.name = name;
        contents.depends = "busybox-static";
        contents.files = {{"usr/bin/talvane", std::string("#!/bin/busybox sh\n") + c.talvane},
                          {"usr/sbin/zarn-block-tool", "#!/bin/busybox sh\n"}};
        contents.modes = {{"usr/bin/talvane", 0755}, {"usr/sbin/zarn-block-tool", 0755}};
        const bfs::path deb = support::build_deb(debs, contents);

        const marked_killer left{"ZARN_LEFTOVER_MARK=" + debs.string()};
        const auto start = std::chrono::steady_clock::now();
        // Every process that zarn-efi starts inherits ZARN_LEFTOVER_MARK unless its environment is
        // cleared, which is how the test finds what talvane left behind.
        std::future<support::run_result> run = std::async(std::launch::async, [&] {
            return support::run({ZARN_EFI_BIN, "--root=" + name, disk->device.string(),
                                 busybox.string(), deb.string()},
                                {{"ZARN_LEFTOVER_MARK", debs.string()}});
        });
        // signalled starts true for cases without a signal, so the loop ends at once and run.get()
        // waits for the run to end.
        bool signalled = c.signal == 0;
        while (run.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready &&
               !signalled) {
            // A marked process with exactly {pid, busybox, sleep, 60} shows that talvane has
            // reached its foreground sleep.
            const auto marked = marked_processes(left.mark);
            for (const auto& process : marked)
                signalled = signalled ||
                            (process.size() == 4 && process[2] == "sleep" && process[3] == "60");
            // The signal goes only to zarn-efi itself, matched by its argv[0]. A negative pid
            // addresses the process group with that id, as Ctrl-C would.
            for (const auto& process : marked)
                if (signalled && process.size() > 1 && process[1] == ZARN_EFI_BIN)
                    ::kill(c.to_group ? -std::stoi(process[0]) : std::stoi(process[0]), c.signal);
        }
        const support::run_result result = run.get();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_LT(seconds, 40) << "the run waited for what talvane left";
        EXPECT_TRUE(signalled) << "no sleep 60 seen";
        dir.expect_clean();
        // The FAT file system's daemon, marked too, ends shortly after its unmount.
        std::vector<std::vector<std::string>> marked;
        // Polls up to 100 times at 0.1 s; marked keeps the last list, which must end up empty.
        for (int i = 0; i < 100 && !(marked = marked_processes(left.mark)).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(marked, std::vector<std::vector<std::string>>{});
    }
}

TEST_F(block_device_test, a_failed_composition_unmounts_the_esp_then_the_root)
{
    // zarn-block-missing is not in the repository, so the composition fails after both partitions
    // are mounted.
    EXPECT_THROW(install("zarn-block-missing"), exec::error);
    expect_released_after_a_failed_composition();
}

TEST_F(small_root_test, a_root_partition_too_small_for_the_system_fails_naming_the_package)
{
    // The error must name the package file that did not fit and carry tar's "No space left on
    // device" message.
    EXPECT_THAT([&] { install("zarn-block-large"); },
                testing::ThrowsMessage<unpack_error>(testing::AllOf(
                    testing::HasSubstr("zarn-block-data_1.0_amd64.deb"),
                    testing::HasSubstr(" in full: No space left on device (tar: "))));
    expect_released_after_a_failed_composition();
}

TEST_F(block_device_test, a_link_to_the_device_is_resolved_to_the_device_node)
{
    const bfs::path link = dir.root() / "usb-stick";
    // The symlink points at the loop device node. The run must resolve it, so kpartx and
    // efibootmgr see the node and not the link.
    bfs::create_symlink(disk->device, link);
    install_to("zarn-block-root", link);
    dir.expect_clean();
    EXPECT_EQ(calls("kpartx"),
              std::vector<std::string>{"kpartx [-uv] [" + disk->device.string() + "]"});
    EXPECT_FALSE(mount_point().empty()) << "the root partition was not mounted";
    EXPECT_EQ(support::read_lines(entries_file()), expected_entries());
    EXPECT_EQ(trimmed(support::sh("blkid -o value -s LABEL " + disk->partition(2).string())),
              "root");
    // The link itself is left as a link and not replaced.
    EXPECT_TRUE(bfs::is_symlink(link));
}

// Once the boot entry is made the device is done: a signal while it is unmounted no longer
// ends the run as interrupted. One that comes before, during the configuration's unmounts,
// does. The fault wrapper signals at the chosen unmount and then runs the real umount.
TEST_F(block_device_test, a_signal_after_the_boot_entry_leaves_the_run_successful)
{
    struct case_ {
        const char* name;
        // A 1-based count of umount calls. 4 is the ESP and 5 is the root, matching
        // expected_umounts' order.
        int call;           // of umount: sys, dev, proc, then the ESP, then the root
        const char* below;  // the mount point of that call, below the root's; "" for the root
        const char* how;
        int status;
    };
    const case_ cases[] = {
        {"SIGTERM while the ESP is unmounted", 4, "efi", "TERM-TOOL", 0},
        {"Ctrl-C while the root is unmounted", 5, "", "INT-GROUP", 0},
        {"SIGTERM while /proc is unmounted, before the entry", 3, "proc", "TERM-TOOL",
         128 + SIGTERM},
    };
    const bfs::path wrappers = dir.root() / "wrappers";
    bfs::create_directories(wrappers);
    // The wrapper is named umount and placed first in PATH, so it intercepts every unmount and
    // counts calls in FAULT_COUNTS.
    bfs::create_symlink(bfs::path(ZARN_TESTS_DIR) / "support/faults/wrapper", wrappers / "umount");
    int n = 0;
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh count directory for each case, so the wrapper's call numbering starts at one
        // every time.
        const bfs::path counts = dir.root() / ("counts-" + std::to_string(++n));
        bfs::create_directories(counts);
        // Removing the log and the entries file makes the later checks see only this case's calls
        // and entry.
        bfs::remove(dir.root() / "calls");
        bfs::remove(entries_file());
        const support::run_result result =
            support::run({ZARN_EFI_BIN, "--root=zarn-block-root", disk->device.string(), source},
                         {{"PATH", support::path_before({wrappers})},
                          {"FAULT_COUNTS", counts.string()},
                          {"FAULT_PROGRAM", "umount"},
                          {"FAULT_CALL", std::to_string(c.call)},
                          {"FAULT_HOW", c.how}});

        EXPECT_EQ(result.status, c.status) << result.err;
        // Only the case that signals during /proc's unmount, before the entry is made, expects a
        // nonzero status.
        const bool interrupted = c.status != 0;
        EXPECT_EQ(result.err.find("interrupted by SIG") != std::string::npos, interrupted)
            << result.err;
        dir.expect_clean();
        const bfs::path mnt = mount_point();
        ASSERT_FALSE(mnt.empty()) << "no root mount among the calls";
        const std::vector<std::string> umounts = calls("umount");
        // Guarantees that the index c.call − 1 below is within range.
        ASSERT_GE(umounts.size(), static_cast<std::size_t>(c.call));
        // An empty below names the root mount point itself.
        EXPECT_EQ(umounts[c.call - 1],
                  "umount [" + (*c.below ? mnt / c.below : mnt).string() + "]");
        // An interrupted run made no firmware entry; a successful one made exactly the expected
        // entry.
        EXPECT_EQ(support::read_lines(entries_file()),
                  interrupted ? std::vector<std::string>{} : expected_entries());
        // Lets the FAT daemon finish before the next case repartitions the same disk.
        wait_for_esp();
    }
}

// parted would write its table over a partition named as the disk: such a run is refused
// before anything is written, also through a link, and the partition's file system is intact.
TEST(block_device_refusal, a_partition_as_the_device_is_refused_before_anything_is_written)
{
    if (!support::is_root())
        GTEST_SKIP() << "loop devices need root";
    support::scratch dir;
    const bfs::path image = dir.work() / "disk.img";
    // 8M is enough for a GPT with a 3 MiB partition.
    const loop_disk disk(image, dir.root(), false, "8M", support::loop_number::beside_neighbour);
    const std::string device = disk.device.string();
    // One partition, from 1 MiB to 4 MiB, named esp.
    support::sh("/sbin/parted -s -- " + device + " mklabel gpt mkpart esp 1MiB 4MiB");
    // parted may have told the kernel about the partition already.
    support::sh("/usr/bin/partx -a " + device + " 2>/dev/null || /usr/bin/partx -u " + device);
    const bfs::path esp = disk.partition(1);
    support::sh("/sbin/mkfs.vfat -n esp " + esp.string());
    const bfs::path link = dir.root() / "usb-stick-part1";
    bfs::create_symlink(esp, link);
    // The whole image is snapshotted, so any byte written by the run shows up as a difference.
    const std::string before = support::read_file(image);
    // A run that nothing else stops.
    const bfs::path pool = dir.root() / "pool";
    // The package tag selects it as the root without --root, so only the device check can stop the
    // run.
    support::build_deb(pool, support::package("plain", "quilo::installer-root"));
    std::map<std::string, std::string> env = dir.env();
    env["PATH"] = support::path_before({support::standins_dir()});

    // The partition node and a link to it must both be refused with the same message, naming the
    // path as given.
    for (const bfs::path& out : {esp, link}) {
        SCOPED_TRACE(out.string());
        const support::run_result r =
            support::run({ZARN_EFI_BIN, out.string(), pool.string()}, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "<out> " + out.string() + " is partition 1 of " + device +
                             ": name the whole disk\n");
        // The image is compared byte for byte with the snapshot.
        EXPECT_TRUE(support::read_file(image) == before) << "the disk was written to";
        // The vfat label is still readable, so the file system on the partition is intact.
        EXPECT_EQ(trimmed(support::sh("blkid -o value -s LABEL " + esp.string())), "esp");
    }
    EXPECT_TRUE(disk.neighbour_intact());
    dir.expect_clean();
}

// parted writes the new table before it finds that a partition does not fit: a device too small
// for the partitions is refused before anything is written, naming what it holds and needs.
TEST(block_device_refusal, a_device_too_small_for_the_partitions_is_refused_before_any_write)
{
    if (!support::is_root())
        GTEST_SKIP() << "loop devices need root";
    support::scratch dir;
    const bfs::path pool = dir.root() / "pool";
    support::build_deb(pool, support::package("plain", "quilo::installer-root"));
    std::map<std::string, std::string> env = dir.env();
    env["PATH"] = support::path_before({support::standins_dir()});
    struct case_ {
        std::uint64_t size;
        const char* holds;
    };
    // Smaller than the ESP's end; room for the ESP but not for a root partition after it.
    for (const case_& c : {case_{20 << 20, "20 MiB (20971520 bytes)"},
                           case_{(34 << 20) + 4096, "34 MiB (35655680 bytes)"}}) {
        SCOPED_TRACE(c.holds);
        const bfs::path image = dir.work() / "disk.img";
        // Random content, so any write by the run changes what is read back.
        const std::string before = support::random_bytes(c.size);
        support::write_file(image, before);
        // This disk is made without the beside_neighbour choice.
        const loop_disk disk(image, dir.root(), false, std::to_string(c.size));
        const support::run_result r =
            support::run({ZARN_EFI_BIN, disk.device.string(), pool.string()}, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "<out> " + disk.device.string() + " holds " + c.holds +
                             "; its partitions need at least 35 MiB (36700160 bytes)\n");
        // Reads the device itself and not only the image file.
        EXPECT_TRUE(support::read_file(disk.device) == before) << "the device was written to";
        dir.expect_clean();
    }
}
