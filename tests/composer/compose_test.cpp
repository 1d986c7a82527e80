/*
 * Tests compose_initramfs and compose_root against a local repository built once per suite from
 * three fixture packages, and only as root. Archives are read back through gzip and cpio into a
 * listing keyed by relative name; composed trees are read through lstat into the same form, so the
 * two compare entry by entry. A reference listing of a composition made as root is built on first
 * use and cached for expect_composed_tree. Other tests wrap fakeroot, cpio and gzip with logging
 * or failing scripts, drop to the user nobody in a child process, and plant a kernel link that
 * points out of the tree, checking each time that the scratch is left clean.
 */
#include "composer/compose.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/exec/error.hpp"
#include "composer/boot_loader.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;

namespace {

// The uid and gid the forked child switches to; the chown of its home uses the same number, so the
// child can write there.
const uid_t nobody = 65534;

// One entry of an archive or a tree: type and permissions as ls writes them, owner, group,
// and the target of a symbolic link.
struct entry {
    // Type letter and nine permission characters as ls prints them, for example "-rw-r-----".
    std::string mode;
    unsigned uid = 0;
    unsigned gid = 0;
    std::string target;

    // Owners compare as numbers, since both readers produce numeric ids.
    bool operator==(const entry& o) const
    {
        return mode == o.mode && uid == o.uid && gid == o.gid && target == o.target;
    }
};

// Lets gtest print a mismatched entry, for example "-rw-r----- 1234:2345"; the arrow appears only
// for a link target.
std::ostream& operator<<(std::ostream& out, const entry& e)
{
    return out << e.mode << " " << e.uid << ":" << e.gid << (e.target.empty() ? "" : " -> ")
               << e.target;
}

using listing = std::map<std::string, entry>;

// `gzip -dc | cpio -itvn` of an initramfs, by name.
listing list_initramfs(const bfs::path& file)
{
    // -t lists instead of extracting, -v gives the long format and -n numeric owners; each line is
    // read as mode, link count, uid, gid, size, month, day and time, with the rest as the name.
    std::istringstream lines(support::sh("gzip -dc '" + file.string() + "' | cpio -itvn --quiet"));
    listing result;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        entry e;
        std::string links, size, month, day, time;
        fields >> e.mode >> links >> e.uid >> e.gid >> size >> month >> day >> time;
        std::string name;
        // Reading the rest of the line keeps blanks inside a name.
        std::getline(fields >> std::ws, name);
        // cpio prints a link as "name -> target", so the line is split at the first " -> ".
        if (e.mode[0] == 'l') {
            const auto arrow = name.find(" -> ");
            e.target = name.substr(arrow + 4);
            name = name.substr(0, arrow);
        }
        // A std::map would silently keep only the last duplicate, so duplicates are flagged before
        // insertion.
        EXPECT_EQ(result.count(name), 0u) << "twice in the archive: " << name;
        result[name] = e;
    }
    return result;
}

std::string mode_string(mode_t m)
{
    // Any type other than directory, link or regular file shows as "?".
    std::string s = S_ISDIR(m) ? "d" : S_ISLNK(m) ? "l" : S_ISREG(m) ? "-" : "?";
    const char* rwx = "rwxrwxrwx";
    // 0400 >> i walks the user, group and other bits in order; 0755 gives rwxr-xr-x.
    for (int i = 0; i < 9; ++i)
        s += (m & (0400 >> i)) ? rwx[i] : '-';
    // Index 0 is the type letter, so the user execute character sits at 3; 04755 gives -rwsr-xr-x,
    // the entry expected for usr/bin/privileged.
    if (m & S_ISUID)
        s[3] = (m & S_IXUSR) ? 's' : 'S';
    if (m & S_ISGID)
        s[6] = (m & S_IXGRP) ? 's' : 'S';
    if (m & S_ISVTX)
        s[9] = (m & S_IXOTH) ? 't' : 'T';
    return s;
}

// Every entry below `tree`, as lstat sees it.
listing list_composed_tree(const bfs::path& tree)
{
    listing result;
    // The iterator does not follow directory links by default, so "linked" is listed once and not
    // descended.
    for (bfs::recursive_directory_iterator it(tree), end; it != end; ++it) {
        struct stat st {};
        // lstat, so a link is described as a link and not as its target.
        EXPECT_EQ(lstat(it->path().c_str(), &st), 0);
        entry e{mode_string(st.st_mode), st.st_uid, st.st_gid, ""};
        if (S_ISLNK(st.st_mode)) {
            e.target = bfs::read_symlink(it->path()).string();
            // cpio stores a link's target without a leading "./".
            while (e.target.rfind("./", 0) == 0)
                e.target.erase(0, 2);
        }
        // Keys are relative to the tree, the same form cpio gives archive names.
        result[it->path().lexically_relative(tree).string()] = e;
    }
    return result;
}

// Fixture packages, built once: zarn-base (built with its owners as they are) depends on
// zarn-kernel.
class compose : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Without root nothing is built; SetUp then skips every test.
        if (!support::is_root())
            return;
        fixtures = std::make_unique<support::scratch>();
        // Readable by the unprivileged composition too.
        bfs::permissions(fixtures->root(), bfs::perms(0755));
        const bfs::path debs = fixtures->work();
        support::package_contents kernel;
        kernel.name = "zarn-kernel";
        kernel.files = {{"boot/vmlinuz-6.1.0-zarn", "kernel image\n"}};
        support::package_contents base;
        base.name = "zarn-base";
        base.depends = "zarn-kernel";
        base.files = {{"etc/kernel/cmdline", "console=ttyS0 quiet\n"},
                      {"etc/owned", "theirs\n"},
                      {"usr/bin/tool", "#!/bin/sh\n"},
                      {"usr/bin/privileged", "#!/bin/sh\n"},
                      {"srv/private/data", "data\n"}};
        // Permission bits for these paths; 04755 sets setuid on usr/bin/privileged.
        base.modes = {{"etc/owned", 0640}, {"usr/bin/tool", 0755}, {"usr/bin/privileged", 04755}};
        base.links = {{"usr/bin/alias", "tool"}, {"linked", "usr"}};
        // Sets owner 1234:2345 on etc/owned, and owner 0:1234 with mode 0750 on srv/private, in
        // the staged tree; expect_composed_tree requires exactly these.
        const auto adjust = [](const bfs::path& tree) {
            support::sh("chown 1234:2345 '" + (tree / "etc/owned").string() +
                        "' && chown 0:1234 '" + (tree / "srv/private").string() +
                        "' && chmod 0750 '" + (tree / "srv/private").string() + "'");
        };
        // More names than a pipe holds, for a packing run that stops reading them.
        support::package_contents many;
        many.name = "zarn-many";
        // Each name line is about 50 bytes, so 2000 of them come to roughly 100 kB, above the
        // common 64 KiB Linux pipe buffer.
        for (int i = 0; i < 2000; ++i)
            many.files["usr/share/zarn-many/entry-with-a-longish-name-" + std::to_string(i)] = "";
        source_line = support::make_repository(fixtures->root() / "repo",
                                               {support::build_deb(debs, kernel),
                                                support::build_deb_as_is(debs, base, adjust),
                                                support::build_deb(debs, many)});
    }
    static void TearDownTestSuite()
    {
        reference.reset();
        fixtures.reset();
    }

    void SetUp() override
    {
        if (!support::is_root())
            GTEST_SKIP() << "needs root to build a fixture package owned by another user";
    }

    // zarn-base by default, which brings zarn-kernel through its dependency.
    static composition_request request(std::vector<std::string> packages = {"zarn-base"})
    {
        composition_request r;
        r.arch = default_architecture();
        r.sources = {apt::source(source_line)};
        r.packages = std::move(packages);
        return r;
    }

    // The same request composed for real, as root, into a directory: what every entry of an
    // initramfs must look like. Made once.
    static const listing& composed_as_root()
    {
        // Built on the first call and kept until TearDownTestSuite resets it.
        if (!reference) {
            support::scratch s;
            const bfs::path root = s.work() / "root";
            bfs::create_directory(root);
            support::scoped_tmpdir tmp(s.tmp());
            compose_root(request(), root);
            reference = std::make_unique<listing>(list_composed_tree(root));
        }
        return *reference;
    }

    // The archive holds exactly the composed tree's entries, with the owners and modes that
    // the packages gave them.
    static void expect_composed_tree(const listing& archive)
    {
        // Spot checks of owners, setuid, links and the kernel; each must be present exactly as
        // listed.
        const listing expected = {
            {"etc/owned", {"-rw-r-----", 1234, 2345, ""}},
            {"srv/private", {"drwxr-x---", 0, 1234, ""}},
            {"usr/bin/tool", {"-rwxr-xr-x", 0, 0, ""}},
            {"usr/bin/privileged", {"-rwsr-xr-x", 0, 0, ""}},
            {"usr/bin/alias", {"lrwxrwxrwx", 0, 0, "tool"}},
            {"linked", {"lrwxrwxrwx", 0, 0, "usr"}},
            {"boot/vmlinuz-6.1.0-zarn", {"-rw-r--r--", 0, 0, ""}},
        };
        for (const auto& [name, e] : expected) {
            // ASSERT stops only this helper, so a missing name skips its own checks below.
            ASSERT_EQ(archive.count(name), 1u) << name << " missing from the archive";
            EXPECT_EQ(archive.at(name), e) << name;
        }
        for (const auto& [name, e] : archive) {
            // Names must be relative: never empty, ".", absolute or starting "./".
            EXPECT_FALSE(name.empty() || name == "." || name[0] == '/' || name.rfind("./", 0) == 0)
                << "entry named " << name;
            // "linked" points at usr; an entry below linked/ would mean packing followed the link.
            EXPECT_NE(name.rfind("linked/", 0), 0u) << "link descended: " << name;
        }
        // Then both directions: every tree entry must be in the archive with the same entry, and
        // every archive name must be in the tree.
        const listing& tree = composed_as_root();
        for (const auto& [name, e] : tree) {
            auto found = archive.find(name);
            if (found == archive.end())
                ADD_FAILURE() << "not in the archive: " << name;
            else
                EXPECT_EQ(found->second, e) << name;
        }
        for (const auto& [name, e] : archive)
            EXPECT_EQ(tree.count(name), 1u) << "not in the composed tree: " << name;
    }

    static std::unique_ptr<support::scratch> fixtures;
    static std::string source_line;
    static std::unique_ptr<listing> reference;
};

std::unique_ptr<listing> compose::reference;
std::unique_ptr<support::scratch> compose::fixtures;
std::string compose::source_line;

TEST_F(compose, initramfs_holds_the_composed_tree_with_its_owners)
{
    support::scratch s;
    const bfs::path output = s.work() / "initramfs";
    {
        support::scoped_tmpdir tmp(s.tmp());
        // Its extract mapping sends the kernel out during composition; the file and the command
        // line are read before the block ends.
        kernel_files kernel;
        composition_request r = request();
        r.extract = kernel.extract;
        compose_initramfs(r, output);
        EXPECT_EQ(support::read_file(kernel.kernel), "kernel image\n");
        EXPECT_EQ(read_kernel_cmdline(kernel), "console=ttyS0 quiet\n");
    }
    s.expect_clean();
    // gzip -t checks the whole compressed stream.
    EXPECT_EQ(support::run({"gzip", "-t", output.string()}).status, 0);

    expect_composed_tree(list_initramfs(output));
}

TEST_F(compose, one_fakeroot_state_serves_composition_and_packing)
{
    // Wrappers first on PATH record what fakeroot, cpio and gzip are given.
    support::scratch s;
    const bfs::path bin = s.work() / "bin";
    const bfs::path log = s.work() / "log";
    // Each wrapper appends its name, arguments and working directory to log, then execs the real
    // program in /usr/bin.
    for (const char* name : {"fakeroot", "cpio", "gzip"})
        support::write_file(bin / name,
                            std::string("#!/bin/sh\n{ printf '%s' ") + name +
                                "; for a in \"$@\"; do printf ' %s' \"$a\"; done; printf ' (in "
                                "%s)\\n' \"$PWD\"; } >> '" +
                                log.string() + "'\nexec /usr/bin/" + name + " \"$@\"\n",
                            0755);
    const bfs::path output = s.work() / "initramfs";
    {
        support::scoped_tmpdir tmp(s.tmp());
        support::scoped_env path({{"PATH", support::path_before({bin})}});
        compose_initramfs(request(), output);
    }
    s.expect_clean();
    EXPECT_EQ(support::run({"gzip", "-t", output.string()}).status, 0);

    std::istringstream lines(support::read_file(log));
    std::vector<std::string> fakeroot, cpio, gzip;
    for (std::string line; std::getline(lines, line);) {
        // Sorted by the program name at the start of each line; any other line counts as gzip.
        auto& into = line.rfind("fakeroot ", 0) == 0 ? fakeroot
                     : line.rfind("cpio ", 0) == 0   ? cpio
                                                     : gzip;
        into.push_back(line);
    }
    const std::string tmp = s.tmp().string();
    const std::string state = tmp + "/tempfile-[a-f-]{19}";
    const std::string tree = tmp + "/zarn-compositor-[a-f-]{19}/root";
    const std::string in = " \\(in [^)]*\\)";
    // Exactly two fakeroot runs: multistrap composing the tree, then cpio packing it.
    ASSERT_EQ(fakeroot.size(), 2u) << support::read_file(log);
    EXPECT_TRUE(std::regex_match(
        fakeroot[0],
        std::regex("fakeroot -i (" + state + ") -s (" + state + ") /usr/sbin/multistrap --file " +
                   tmp + "/multistrap-[a-f-]{19}/multistrap.conf --dir " + tree + in)))
        << fakeroot[0];
    std::smatch m;
    // Group 1 is the -i file, group 2 the -s file, group 3 the tree directory the packing runs in.
    ASSERT_TRUE(std::regex_match(fakeroot[1], m,
                                 std::regex("fakeroot -i (" + state + ") -s (" + state + ") " +
                                            (bin / "cpio").string() +
                                            " --create --format=newc \\(in (" + tree + ")\\)")))
        << fakeroot[1];
    // fakeroot -i loads the state that -s saves, so one file for both runs carries owners recorded
    // during composition into packing.
    EXPECT_EQ(m[1], m[2]);
    EXPECT_NE(fakeroot[0].find(m[1].str()), std::string::npos) << "one state file for both runs";
    ASSERT_EQ(cpio.size(), 1u);
    // The real cpio runs in the composed tree, so archive names come out relative.
    EXPECT_EQ(cpio[0], "cpio --create --format=newc (in " + m[3].str() + ")");
    ASSERT_EQ(gzip.size(), 1u);
    // gzip gets no arguments and so works as a filter from stdin to stdout.
    EXPECT_EQ(gzip[0].substr(0, gzip[0].find(" (in ")), "gzip") << "gzip has no arguments";
}

TEST_F(compose, unprivileged_initramfs_keeps_owners_through_fakeroot)
{
    support::scratch s;
    // Lets nobody traverse the scratch root on the way to its home.
    bfs::permissions(s.root(), bfs::perms(0755));
    const bfs::path home = s.work() / "nobody";
    bfs::create_directories(home / "tmp");
    support::sh("chown -R 65534:65534 '" + home.string() + "'");
    const bfs::path output = home / "initramfs";

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // 3 means privileges could not be dropped; the parent skips on it, and 1 means composition
        // threw.
        int code = 3;
        // setgroups needs root, so it goes first; setgid before setuid, because after setuid the
        // process can no longer change its gid.
        if (setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0) {
            support::scoped_tmpdir tmp(home / "tmp");
            try {
                compose_initramfs(request(), output);
                code = 0;
            } catch (const std::exception& e) {
                std::cerr << "composition as nobody failed: " << e.what() << std::endl;
                code = 1;
            }
        }
        // _exit skips atexit handlers and static destructors in the child, so the parent's suite
        // state is not torn down twice.
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "can't become the user nobody here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(bfs::is_empty(home / "tmp")) << "left behind under TMPDIR";

    struct stat st {};
    ASSERT_EQ(stat(output.c_str(), &st), 0);
    // An output owned by nobody shows packing ran unprivileged, yet the archive must still carry
    // the package owners.
    EXPECT_EQ(st.st_uid, nobody) << "no step ran as root";
    expect_composed_tree(list_initramfs(output));
}

TEST_F(compose, root_composes_into_the_given_directory)
{
    support::scratch s;
    const bfs::path root = s.work() / "root";
    bfs::create_directory(root);
    {
        support::scoped_tmpdir tmp(s.tmp());
        composition_request r = request();
        // Maps a pattern of tree paths to the file the match is copied to.
        r.extract = {{"boot/vmlinuz.*", s.work() / "kernel"}};
        compose_root(r, root);
    }
    s.expect_clean();
    EXPECT_EQ(support::read_file(root / "etc/owned"), "theirs\n");
    struct stat st {};
    ASSERT_EQ(stat((root / "etc/owned").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(support::read_file(s.work() / "kernel"), "kernel image\n");
    // Composition's own apt setting does not stay in the system.
    for (const auto& name : support::list_tree(root / "etc/apt/apt.conf.d"))
        ADD_FAILURE() << "left in apt.conf.d: " << name;
    // The package database knows what was installed, and multistrap's scratch space is gone.
    const std::string status = support::read_file(root / "var/lib/dpkg/status");
    EXPECT_NE(status.find("Package: zarn-base\n"), std::string::npos) << status;
    EXPECT_NE(status.find("Package: zarn-kernel\n"), std::string::npos) << status;
    // symlink_status, so even a dangling link named tmp counts as left behind.
    EXPECT_FALSE(bfs::exists(bfs::symlink_status(root / "tmp")));
}

TEST_F(compose, failures_leave_nothing_behind)
{
    support::scratch s;
    // A fakeroot whose packing run ends before reading the file list.
    const bfs::path bin = s.work() / "bin";
    // Any fakeroot call whose first argument is -i exits with status 9; other calls go to the real
    // fakeroot.
    support::write_file(
        bin / "fakeroot",
        "#!/bin/sh\nif [ \"$1\" = -i ]; then exit 9; fi\nexec /usr/bin/fakeroot \"$@\"\n", 0755);
    // Copied once; each case sets PATH through scoped_env for its own block.
    const std::string path = getenv("PATH");
    support::write_file(s.work() / "existing", "someone else's\n");
    struct {
        const char* name;
        std::vector<std::string> packages;
        bfs::path output;
        std::string path;
        // Gets the call as a function, so each case picks its own throw check.
        std::function<void(const std::function<void()>&)> expect;
    } cases[] = {
        {"missing root package",
         {"zarn-no-such-package"},
         s.work() / "initramfs",
         path,
         [](const auto& f) { EXPECT_THROW(f(), exec::error); }},
        {"output not writable",
         {"zarn-base"},
         s.work() / "missing/initramfs",
         path,
         [](const auto& f) { EXPECT_THROW(f(), bfs::filesystem_error); }},
        {"output already there",
         {"zarn-base"},
         s.work() / "existing",
         path,
         [](const auto& f) {
             // EEXIST: an existing output is refused, and its content is checked after the loop.
             EXPECT_THAT(f, testing::Throws<bfs::filesystem_error>(
                                support::code_value<bfs::filesystem_error>(EEXIST)));
         }},
        {"packing fails",
         {"zarn-base", "zarn-many"},
         s.work() / "initramfs",
         support::path_before({bin}),
         [](const auto& f) {
             // The exit status 9 from the wrapper is expected to surface as the error's code.
             EXPECT_THAT(f, testing::Throws<exec::error>(support::code_value(9)));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            support::scoped_tmpdir tmp(s.tmp());
            support::scoped_env search({{"PATH", c.path}});
            c.expect([&] { compose_initramfs(request(c.packages), c.output); });
        }
        s.expect_clean();
    }
    EXPECT_EQ(support::read_file(s.work() / "existing"), "someone else's\n");

    support::scoped_tmpdir tmp(s.tmp());
    // compose_root requires an existing target directory.
    EXPECT_THROW(compose_root(request(), s.work() / "no-such-dir"), std::invalid_argument);
    s.expect_clean();
}

TEST_F(compose, kernel_link_out_of_the_tree_carries_no_host_file)
{
    support::scratch s;
    // Outside work, so no package file could supply it.
    const bfs::path secret = s.root() / "host-secret";
    support::write_file(secret, "host secret\n");
    support::package_contents escape;
    escape.name = "zarn-escape";
    // An absolute link target, pointing at the host file.
    escape.links = {{"boot/vmlinuz-x", secret.string()}};
    const std::string line =
        support::make_repository(s.root() / "repo", {support::build_deb(s.work(), escape)});
    {
        support::scoped_tmpdir tmp(s.tmp());
        kernel_files kernel;
        composition_request r;
        r.arch = default_architecture();
        r.sources = {apt::source(line)};
        r.packages = {"zarn-escape"};
        r.extract = kernel.extract;
        EXPECT_THAT(
            [&] { compose_initramfs(r, s.work() / "initramfs"); },
            testing::ThrowsMessage<bfs::filesystem_error>(testing::HasSubstr("boot/vmlinuz-x")))
            << "an unresolvable kernel link";
        // Neither the kernel nor anything else may appear in the extraction directory.
        EXPECT_FALSE(bfs::exists(kernel.kernel));
        for (const auto& name : support::list_tree(kernel.kernel.parent_path()))
            ADD_FAILURE() << "extracted: " << name;
    }
    s.expect_clean();
}

}  // namespace
