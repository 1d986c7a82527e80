// Injected faults in every host program that zarn-efi and pravel run: each run that a fault
// ends exits non-zero with a message that names what failed, and leaves nothing behind (no
// file under its TMPDIR, no mount, no child still running, no package file lost).
//
// A wrapper (tests/support/faults/wrapper) stands first on PATH under the name of each
// program; it counts the calls and fails at the one chosen, by an exit status or by killing
// itself. A counting run without a fault gives, per form, how often each program is called;
// the cases (first call, last call, one in between) follow from those counts. multistrap and
// parted, run by absolute path, fail through their input instead.
//
// The signal cases interrupt a run: at the chosen call the wrapper sends SIGTERM to the tool,
// or SIGINT to its process group as Ctrl-C does, and then runs the real program. The tool
// must stop its children, release what it holds and exit 128 + the signal's number; a block
// device whose boot entry is made is done, and a signal while it is unmounted ends nothing.
//
// An output that existed before a run that fails is byte for byte what it was, and nothing
// is added next to it.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/fs/proc_file.hpp"
#include "tests/support/loop_disk.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;

namespace {

// Every host program the two tools find on PATH.
const std::vector<std::string> wrapped_programs = {
    "reprepro", "fakeroot", "cpio",       "gzip",    "kpartx", "mkfs.vfat", "mkfs.ext4",  "mount",
    "umount",   "chroot",   "efibootmgr", "mformat", "mmd",    "mcopy",     "genisoimage"};

// What multistrap runs from PATH. How these end is multistrap's business: their calls are
// moments for signals only.
const std::vector<std::string> multistrap_programs = {"apt-get", "dpkg"};

enum class form { directory, image, block, add_files, add_root, set_section, set_tag, write };

const char* form_name(form f)
{
    switch (f) {
    case form::directory: return "zarn-efi directory";
    case form::image: return "zarn-efi disk image";
    case form::block: return "zarn-efi block device";
    case form::add_files: return "pravel add";
    case form::add_root: return "pravel add --root";
    case form::set_section: return "pravel set-section";
    case form::set_tag: return "pravel set-tag";
    case form::write: return "pravel write";
    }
    return "?";
}

bool is_pravel(form f)
{
    return f != form::directory && f != form::image && f != form::block;
}

bool takes_signals(form f)
{
    return !is_pravel(f) || f == form::add_root || f == form::write;
}

// The moment of each form's SIGINT: the middle call of this program. cpio packs under
// fakeroot beside gzip; mkfs.ext4 runs in a session of its own (its output is a pipe, so it
// never asks), out of reach of the SIGINT, and is stopped by the tool.
std::string interrupted_program(form f)
{
    switch (f) {
    case form::directory: return "cpio";
    case form::image: return "apt-get";
    case form::block: return "mkfs.ext4";
    case form::add_root: return "dpkg";
    default: return "genisoimage";
    }
}

// How a fault is made.
enum class input { none, missing_root, unwritable_image, read_only_device };

struct fault_case {
    form where = form::directory;
    std::string program;  // the wrapped program that fails; empty: no wrapper fails
    int call = 0;         // which of its calls
    std::string how;      // "exit", the signal it kills itself with, "TERM-TOOL" or "INT-GROUP"
    input bad_input = input::none;
    bool succeeds = false;  // a failed deletion of an old boot entry only warns
    std::string named;      // the message must hold this
    // The signal that interrupts the tool, 0 for none.
    int signal() const { return how == "TERM-TOOL" ? SIGTERM : how == "INT-GROUP" ? SIGINT : 0; }
    std::string describe() const
    {
        std::ostringstream text;
        text << form_name(where) << ": ";
        if (bad_input == input::missing_root)
            text << "multistrap, a root package that does not exist";
        else if (bad_input == input::unwritable_image)
            text << "an image path below a regular file";
        else if (bad_input == input::read_only_device)
            text << "parted, a read-only device";
        else if (program.empty())
            text << "no fault";
        else
            text << program << " call " << call << " (" << how << ")";
        return text.str();
    }
};

struct outcome {
    support::run_result result;
    std::map<std::string, int> counts;    // calls per program
    std::vector<std::string> calls;       // "<program> <n> [arg]..." per call
    std::vector<std::string> left_files;  // below TMPDIR
    std::string left_mounts;              // findmnt lines
    std::vector<std::string> left_processes;
    std::vector<std::string> lost_packages;
    std::vector<std::string> output_changes;  // in the directory of <out>
    double seconds = 0;
};

using support::trimmed;

// The processes whose environment carries `mark`: every descendant of a run does.
std::vector<std::string> marked_processes(const std::string& mark)
{
    std::vector<std::string> found;
    boost::system::error_code ec;
    for (bfs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string env = fs::read_proc_file(it->path() / "environ");
        if (env.find(mark + '\0') == std::string::npos)
            continue;
        std::string command = fs::read_proc_file(it->path() / "cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        found.push_back(pid + " " + command);
    }
    return found;
}

// What a directory holds, by relative path: a file's bytes, a link's target, or "directory".
// The pravel context is left out: the sub-commands change it by design.
using tree_snapshot = std::map<std::string, std::string>;

tree_snapshot snapshot(const bfs::path& dir)
{
    tree_snapshot entries;
    boost::system::error_code ec;
    for (bfs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().lexically_relative(dir).string();
        const bfs::file_status status = bfs::symlink_status(it->path());
        if (name == ".pravel")
            it.disable_recursion_pending();
        else if (bfs::is_symlink(status))
            entries[name] = "link " + bfs::read_symlink(it->path()).string();
        else if (bfs::is_directory(status))
            entries[name] = "directory";
        else
            entries[name] = "file " + support::read_file(it->path());
    }
    return entries;
}

// "added <path>", "changed <path>", "removed <path>".
std::vector<std::string> changes(const tree_snapshot& before, const tree_snapshot& after)
{
    std::vector<std::string> found;
    for (const auto& [name, what] : after) {
        const auto old = before.find(name);
        if (old == before.end())
            found.push_back("added " + name);
        else if (old->second != what)
            found.push_back("changed " + name);
    }
    for (const auto& entry : before)
        if (after.count(entry.first) == 0)
            found.push_back("removed " + entry.first);
    return found;
}

// What a run that succeeds changes next to the outputs that prepare_outputs made: the
// directory form replaces two of its four items and adds the other two, beside a file and an
// entry of someone else's. A block device is no file here: it is left partly written.
std::vector<std::string> replaced_outputs(form where)
{
    switch (where) {
    case form::directory:
        return {"added out/EFI",
                "added out/EFI/BOOT",
                "added out/EFI/BOOT/BOOTX64.EFI",
                "changed out/initramfs",
                "changed out/loader/entries/linux.conf",
                "added out/vmlinuz"};
    case form::image: return {"changed disk.img"};
    case form::write: return {"changed out.iso"};
    default: return {};
    }
}

// The outputs of an earlier run in `work`, with known bytes.
void prepare_outputs(form where, const bfs::path& work)
{
    if (where == form::directory) {
        support::write_file(work / "out/initramfs", "old initramfs\n");
        support::write_file(work / "out/loader/entries/linux.conf", "title     Old\n");
        support::write_file(work / "out/loader/entries/other.conf", "title     Other\n");
        support::write_file(work / "out/notes.txt", "kept\n");
    } else if (where == form::image) {
        std::string bytes;
        for (int i = 0; i < 4096; ++i)
            bytes += static_cast<char>(i * 7);
        support::write_file(work / "disk.img", bytes);
    } else if (where == form::write) {
        support::write_file(work / "out.iso", std::string(2048, 'I') + "old iso\n");
    }
}

// The file names of the package files below `dir`.
std::vector<std::string> package_files(const bfs::path& dir)
{
    std::vector<std::string> names;
    boost::system::error_code ec;
    if (!bfs::is_directory(dir, ec))
        return names;
    for (bfs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".deb")
            names.push_back(it->path().filename().string());
    return names;
}

// Everything the cases share: packages, a repository, the wrappers.
struct fixture {
    support::scratch s;
    bfs::path debs;          // busybox-static and the root package: a <source> of zarn-efi
    bfs::path extra;         // a package added to pravel's context before the fault
    std::string repository;  // copy:// source holding the packages in debs
    bfs::path bin;           // the wrappers
    bfs::path listing;       // what the efibootmgr stand-in lists
    std::string skip;        // why nothing can run

    fixture()
    {
        if (!support::is_root()) {
            skip = "composing a system needs root";
            return;
        }
        support::run_result fetched = support::run(
            {"/bin/bash", std::string(ZARN_SOURCE_DIR) + "/scripts/fetch-boot-packages"});
        if (fetched.status != 0) {
            skip = "the busybox-static package is missing: " + fetched.err;
            return;
        }
        std::istringstream lines(fetched.out);
        std::string kernel, busybox;
        std::getline(lines, kernel);
        std::getline(lines, busybox);

        debs = s.root() / "debs";
        bfs::create_directories(debs);
        bfs::copy_file(busybox, debs / "busybox-static_amd64.deb");
        support::package_contents root;
        root.name = "zarn-fault-root";
        root.depends = "busybox-static";
        // The kernel is never booted here: a small file stands for it.
        root.files = {{"boot/vmlinuz-0-fault", "kernel\n"},
                      {"etc/kernel/cmdline", "console=ttyS0\n"},
                      {"usr/bin/talvane", "#!/bin/busybox sh\nexit 0\n"},
                      {"usr/sbin/zarn-fault-tool", "#!/bin/busybox sh\n"}};
        root.modes = {{"usr/bin/talvane", 0755}, {"usr/sbin/zarn-fault-tool", 0755}};
        const bfs::path root_deb = support::build_deb(debs, root);
        repository = support::make_repository(s.root() / "repo",
                                              {debs / "busybox-static_amd64.deb", root_deb});

        support::package_contents other;
        other.name = "zarn-fault-extra";
        bfs::create_directories(s.root() / "extra");
        extra = support::build_deb(s.root() / "extra", other);

        bin = s.root() / "bin";
        bfs::create_directories(bin);
        const bfs::path wrapper = bfs::path(ZARN_TESTS_DIR) / "support/faults/wrapper";
        for (const auto& programs : {wrapped_programs, multistrap_programs})
            for (const std::string& program : programs)
                bfs::create_symlink(wrapper, bin / program);

        listing = s.root() / "listing";
        support::write_file(
            listing,
            "BootCurrent: 0001\n"
            "BootOrder: 0001,0000,0002\n"
            "Boot0000* debian\tHD(1,GPT,2c7a,0x800,0x100000)/File(\\EFI\\debian\\shimx64.efi)\n"
            "Boot0001* other\tHD(1,GPT,2c7b,0x800,0x100000)/File(\\EFI\\other\\grubx64.efi)\n"
            "Boot0002* UEFI PXEv4\tPciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,1)\n");
    }
};

fixture& shared()
{
    static fixture f;
    return f;
}

// Where a block-device case writes: the loop device, and a read-only one on the same file.
struct devices {
    bfs::path device;
    bfs::path read_only;
};

// Undoes what a case may have left: mounts below `dir` (innermost first), marked processes.
void clean_after(const bfs::path& dir)
{
    support::run({"/bin/bash", "-c",
                  "findmnt -rn -o TARGET | grep -F '" + dir.string() +
                      "/' | sort -r | xargs -r -n1 umount -l"});
    for (const std::string& process : marked_processes("FAULT_MARK=" + dir.string()))
        ::kill(std::stoi(process), SIGKILL);
}

// Runs one case in a directory of its own and finds what it left behind.
outcome run_case(const fixture& f, const fault_case& c, const bfs::path& dir, const devices& disk)
{
    const bfs::path tmp = dir / "tmp", work = dir / "work", counts = dir / "counts";
    for (const bfs::path& d : {tmp, work, counts})
        bfs::create_directories(d);
    std::map<std::string, std::string> env = {
        {"PATH", support::path_before({f.bin, support::standins_dir()})},
        {"TMPDIR", tmp.string()},
        {"FAULT_COUNTS", counts.string()},
        {"FAULT_PROGRAM", c.program},
        {"FAULT_CALL", c.program.empty() ? "" : std::to_string(c.call)},
        {"FAULT_HOW", c.how},
        {"FAULT_MARK", dir.string()},
        {"EFIBOOTMGR_LISTING", f.listing.string()},
        {"EFIBOOTMGR_FAIL", ""},
        {"STANDIN_LOG", ""}};

    const std::string root =
        c.bad_input == input::missing_root ? "zarn-fault-missing" : "zarn-fault-root";
    std::vector<std::string> argv;
    if (is_pravel(c.where)) {
        // The context as an earlier run left it, made without wrappers.
        const std::map<std::string, std::string> plain = {{"TMPDIR", tmp.string()}};
        for (const std::vector<std::string>& step :
             {std::vector<std::string>{PRAVEL_BIN, "begin"},
              std::vector<std::string>{PRAVEL_BIN, "add", f.extra.string()}}) {
            support::run_result prepared = support::run(step, plain, work);
            if (prepared.status != 0) {
                outcome failed;
                failed.result = prepared;
                failed.result.err = "preparing the context failed: " + prepared.err;
                return failed;
            }
        }
        argv = {PRAVEL_BIN};
        switch (c.where) {
        case form::add_files:
            argv.insert(argv.end(), {"add", (f.debs / "busybox-static_amd64.deb").string(),
                                     (f.debs / "zarn-fault-root_1.0_amd64.deb").string()});
            break;
        case form::add_root:
            argv.insert(argv.end(), {"add", "--root=" + root, f.repository});
            break;
        case form::set_section:
            argv.insert(argv.end(), {"set-section", "admin", "zarn-fault-extra"});
            break;
        case form::set_tag:
            argv.insert(argv.end(), {"set-tag", "quilo::fault", "zarn-fault-extra"});
            break;
        default: argv.insert(argv.end(), {"write", (work / "out.iso").string()}); break;
        }
    } else {
        bfs::path out;
        if (c.where == form::directory) {
            out = work / "out";
        } else if (c.where == form::image) {
            out = work / "disk.img";
            if (c.bad_input == input::unwritable_image) {
                support::write_file(work / "file", "");
                out = work / "file" / "disk.img";
            }
        } else {
            out = c.bad_input == input::read_only_device ? disk.read_only : disk.device;
        }
        argv = {ZARN_EFI_BIN, "--root=" + root, out.string(), f.debs.string()};
    }
    prepare_outputs(c.where, work);
    const tree_snapshot before = snapshot(work);

    outcome o;
    const auto start = std::chrono::steady_clock::now();
    o.result = support::run(argv, env, work);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    for (bfs::directory_iterator it(counts), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        if (name == "calls")
            o.calls = support::read_lines(it->path());
        else if (name[0] != '.')
            o.counts[name] = std::stoi(support::read_file(it->path()));
    }
    // A daemon (the FAT file system's) ends shortly after its unmount: give children time.
    for (int i = 0; i < 100; ++i) {
        o.left_processes = marked_processes("FAULT_MARK=" + dir.string());
        if (o.left_processes.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string mounts = support::run({"/usr/bin/findmnt", "-rn", "-o", "TARGET,SOURCE"}).out;
    std::istringstream mount_lines(mounts);
    for (std::string line; std::getline(mount_lines, line);) {
        const bool on_disk =
            !disk.device.empty() && line.find(disk.device.filename().string()) != std::string::npos;
        if (line.find(dir.string() + "/") != std::string::npos || on_disk)
            o.left_mounts += line + "\n";
    }
    // The files, not what a mount left behind shows of the host's /proc or /sys.
    if (!o.left_mounts.empty())
        clean_after(dir);
    o.left_files = support::list_tree(tmp);
    o.output_changes = changes(before, snapshot(work));

    if (is_pravel(c.where)) {
        // The package added before the fault: in the pool, or where the message says.
        std::vector<std::string> kept = package_files(work / ".pravel/archive/pool");
        std::smatch named;
        if (std::regex_search(o.result.err, named, std::regex("kept in (\\S+)")))
            for (const std::string& name : package_files(named[1].str()))
                kept.push_back(name);
        if (std::find(kept.begin(), kept.end(), f.extra.filename().string()) == kept.end())
            o.lost_packages.push_back(f.extra.filename().string());
    }
    return o;
}

// The first, a middle and the last of n calls, each once.
std::vector<int> first_middle_last(int n)
{
    std::vector<int> picks = {1, (n + 1) / 2, n};
    picks.erase(std::unique(picks.begin(), picks.end()), picks.end());
    return picks;
}

// The table of one form: from the counting run's calls, the first, the last and a middle
// call of each program; one of them per program kills by a signal. Where the form takes
// signals, the tool gets SIGTERM at the first, a middle and the last call of every program
// that it or multistrap runs, and its group SIGINT once.
std::vector<fault_case> derive_cases(form where, const outcome& counted, const bfs::path& bin)
{
    std::vector<fault_case> cases;
    // Whether the program's call of that number had the word among its arguments.
    auto call_has = [&](const std::string& program, int call, const std::string& word) {
        const std::string head = program + " " + std::to_string(call) + " ";
        for (const std::string& line : counted.calls)
            if (line.rfind(head, 0) == 0 && line.find(word) != std::string::npos)
                return true;
        return false;
    };
    for (const std::string& program : wrapped_programs) {
        const auto found = counted.counts.find(program);
        if (found == counted.counts.end() || found->second == 0)
            continue;
        const int n = found->second;
        std::vector<std::pair<int, std::string>> picks;
        if (n == 1)
            picks = {{1, "exit"}, {1, "KILL"}};
        else if (n == 2)
            picks = {{1, "exit"}, {2, "KILL"}};
        else
            picks = {{1, "exit"}, {(n + 1) / 2, "TERM"}, {n, "KILL"}};
        for (const auto& [call, how] : picks) {
            fault_case c;
            c.where = where;
            c.program = program;
            c.call = call;
            c.how = how;
            // The program as the tool ran it.
            c.named = (bin / program).string();
            // Deleting an old boot entry that fails is a warning, not the run's end.
            if (call_has(program, call, "[--delete-bootnum]")) {
                c.succeeds = true;
                c.named = "warning: " + program;
            }
            cases.push_back(c);
        }
    }
    auto with_input = [&](input bad, const std::string& named) {
        fault_case c;
        c.where = where;
        c.bad_input = bad;
        c.named = named;
        cases.push_back(c);
    };
    if (where == form::directory || where == form::image || where == form::block ||
        where == form::add_root)
        with_input(input::missing_root, "/usr/sbin/multistrap");
    if (where == form::image)
        with_input(input::unwritable_image, "file/disk.img");
    if (where == form::block)
        with_input(input::read_only_device, "parted");

    auto calls_of = [&](const std::string& program) {
        const auto found = counted.counts.find(program);
        return found == counted.counts.end() ? 0 : found->second;
    };
    // A block device whose boot entry is made is done: a signal after that meets a run that
    // has succeeded.
    auto after_the_boot_entry = [&](const std::string& program, int call) {
        const std::string head = program + " " + std::to_string(call) + " ";
        bool made = false;
        for (const std::string& line : counted.calls) {
            if (line.rfind(head, 0) == 0)
                return made;
            made = made || (line.rfind("efibootmgr ", 0) == 0 &&
                            line.find("[--create]") != std::string::npos);
        }
        return false;
    };
    auto interrupt = [&](const std::string& program, int call, const std::string& how) {
        fault_case c;
        c.where = where;
        c.program = program;
        c.call = call;
        c.how = how;
        c.succeeds = after_the_boot_entry(program, call);
        cases.push_back(c);
    };
    if (takes_signals(where)) {
        // The moments inside multistrap exist only while it finds these on PATH.
        if (where != form::write) {
            for (const std::string& program : multistrap_programs)
                EXPECT_GT(calls_of(program), 0)
                    << form_name(where) << ": multistrap ran no " << program << " from PATH";
        }
        std::vector<std::string> programs = wrapped_programs;
        programs.insert(programs.end(), multistrap_programs.begin(), multistrap_programs.end());
        for (const std::string& program : programs)
            if (calls_of(program) > 0)
                for (int call : first_middle_last(calls_of(program)))
                    interrupt(program, call, "TERM-TOOL");
        const std::string program = interrupted_program(where);
        EXPECT_GT(calls_of(program), 0) << form_name(where) << ": " << program << " was not called";
        if (calls_of(program) > 0)
            interrupt(program, (calls_of(program) + 1) / 2, "INT-GROUP");
    }
    return cases;
}

struct tally {
    int tried = 0;
    int left_behind = 0;
    int signals_tried = 0;
    int signals_left_behind = 0;
};

// The lines of standard error that say the run was interrupted.
std::vector<std::string> interruption_lines(const std::string& err)
{
    std::vector<std::string> found;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        if (line.find("interrupted") != std::string::npos)
            found.push_back(line);
    return found;
}

// Checks one case's outcome; returns whether it left anything behind.
bool check(const fault_case& c, const outcome& o, const bfs::path& dir)
{
    SCOPED_TRACE(c.describe());
    const support::run_result& r = o.result;
    std::cout << c.describe() << ": status " << r.status << " after " << o.seconds << " s\n";
    if (std::getenv("FAULT_VERBOSE"))
        std::cout << r.err << "\n";
    const bool completes = c.succeeds || (c.program.empty() && c.bad_input == input::none);
    if (c.succeeds) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_EQ(interruption_lines(r.err), std::vector<std::string>{}) << r.err;
    } else if (c.signal() != 0) {
        EXPECT_EQ(r.status, 128 + c.signal()) << r.err;
        const std::string line =
            std::string("interrupted by SIG") + (c.signal() == SIGTERM ? "TERM" : "INT");
        EXPECT_EQ(interruption_lines(r.err), std::vector<std::string>{line}) << r.err;
    } else if (!c.program.empty() || c.bad_input != input::none) {
        EXPECT_NE(r.status, 0) << "a failure reported as success:\n" << r.err;
        EXPECT_LT(r.status, 128) << "the program itself ended abnormally:\n" << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos)
            << "the message does not say that " << c.named << " failed:\n"
            << r.err;
    } else {
        EXPECT_EQ(r.status, 0) << r.err;
    }

    // An unmount that fails leaves its file system mounted, and the mount point with it:
    // nothing may be removed below a file system that may still be mounted.
    const bool unmount_failed = c.program == "umount" && c.signal() == 0;
    std::vector<std::string> files = o.left_files;
    if (is_pravel(c.where)) {
        // A morgue that the message names is where the package files are kept.
        std::smatch named;
        if (std::regex_search(r.err, named, std::regex("kept in (\\S+)"))) {
            const std::string kept = bfs::path(named[1].str()).filename().string();
            files.erase(std::remove_if(files.begin(), files.end(),
                                       [&](const std::string& f) { return f.rfind(kept, 0) == 0; }),
                        files.end());
        }
    }
    bool left = false;
    if (unmount_failed) {
        if (!o.left_mounts.empty())
            std::cout << "  kept mounted, as it must be:\n" << o.left_mounts;
        // Nothing but the root's mount point, now empty, which the test unmounted, and the
        // private directory that holds it.
        EXPECT_LE(files.size(), 2u) << "left behind under TMPDIR " << dir / "tmp";
        for (const std::string& f : files)
            EXPECT_EQ(f.rfind("-", 0), 0u) << f << " left behind under TMPDIR " << dir / "tmp";
        if (files.size() == 2) {
            EXPECT_EQ(files[1], files[0] + "/mnt") << "left behind under TMPDIR " << dir / "tmp";
        }
    } else {
        EXPECT_EQ(files, std::vector<std::string>{}) << "left behind under TMPDIR " << dir / "tmp";
        EXPECT_EQ(o.left_mounts, "") << "still mounted";
        left = left || !files.empty() || !o.left_mounts.empty();
    }
    EXPECT_EQ(o.left_processes, std::vector<std::string>{}) << "children still running";
    EXPECT_EQ(o.lost_packages, std::vector<std::string>{}) << "package files lost";
    const std::vector<std::string> expected =
        completes ? replaced_outputs(c.where) : std::vector<std::string>{};
    EXPECT_EQ(o.output_changes, expected) << "in the directory of <out> " << dir / "work";
    left = left || !o.left_processes.empty() || !o.lost_packages.empty() ||
           o.output_changes != expected;
    return left;
}

// Runs `cases` with up to `workers` at a time; each in <base>/<prefix>-<n>.
std::vector<outcome> run_all(const fixture& f, const std::vector<fault_case>& cases,
                             const bfs::path& base, const std::string& prefix, int workers,
                             const devices& disk)
{
    std::vector<outcome> outcomes(cases.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < cases.size(); i = next++) {
            const bfs::path dir = base / (prefix + "-" + std::to_string(i));
            try {
                outcomes[i] = run_case(f, cases[i], dir, disk);
            } catch (const std::exception& e) {
                outcomes[i].result.status = -1;
                outcomes[i].result.err =
                    std::string("the test could not run the case: ") + e.what();
            }
            clean_after(dir);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i)
        threads.emplace_back(work);
    for (std::thread& t : threads)
        t.join();
    return outcomes;
}

// Counting runs first, then every case of every form; returns what was tried.
tally run_forms(const fixture& f, const std::vector<form>& forms, const bfs::path& base,
                int workers, const devices& disk)
{
    std::vector<fault_case> counting;
    for (form where : forms) {
        fault_case c;
        c.where = where;
        counting.push_back(c);
    }
    const std::vector<outcome> counted = run_all(f, counting, base, "count", workers, disk);

    std::vector<fault_case> cases;
    for (std::size_t i = 0; i < counting.size(); ++i) {
        check(counting[i], counted[i], base / ("count-" + std::to_string(i)));
        std::vector<fault_case> more = derive_cases(counting[i].where, counted[i], f.bin);
        EXPECT_FALSE(more.empty()) << form_name(counting[i].where) << ": no program was called";
        cases.insert(cases.end(), more.begin(), more.end());
    }
    const std::vector<outcome> outcomes = run_all(f, cases, base, "case", workers, disk);
    tally t;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const bool left = check(cases[i], outcomes[i], base / ("case-" + std::to_string(i)));
        if (cases[i].signal() != 0) {
            ++t.signals_tried;
            t.signals_left_behind += left;
        } else {
            ++t.tried;
            t.left_behind += left;
        }
    }
    return t;
}

void print(const tally& t)
{
    std::cout << "faults tried: " << t.tried << ", left something behind: " << t.left_behind << "\n"
              << "signal cases tried: " << t.signals_tried
              << ", left something behind: " << t.signals_left_behind << "\n";
}

// The loop devices of the block-device cases; what the cases may have left (mounts, marked
// processes) is undone before the devices are detached.
class case_disk {
public:
    case_disk(const bfs::path& image, const bfs::path& scratch_dir)
        : scratch(scratch_dir), loop(image, scratch_dir, true), disk{loop.device, loop.read_only}
    {
    }
    ~case_disk() { clean_after(scratch); }

private:
    bfs::path scratch;
    support::loop_disk loop;

public:
    const devices disk;
};

}  // namespace

TEST(fault_injection, directory_and_image_forms_and_pravel)
{
    const fixture& f = shared();
    if (!f.skip.empty())
        GTEST_SKIP() << f.skip;
    const tally t = run_forms(f,
                              {form::directory, form::image, form::add_files, form::add_root,
                               form::set_section, form::set_tag, form::write},
                              f.s.root() / "cases", 4, devices{});
    print(t);
}

TEST(fault_injection, block_device_form)
{
    const fixture& f = shared();
    if (!f.skip.empty())
        GTEST_SKIP() << f.skip;
    const bfs::path base = f.s.root() / "block";
    bfs::create_directories(base);
    case_disk disk(base / "disk.img", base);
    // One device: the cases run one after the other.
    const tally t = run_forms(f, {form::block}, base, 1, disk.disk);
    print(t);
}
