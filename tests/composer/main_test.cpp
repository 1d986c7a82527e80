/*
 * Runs the built zarn-efi program (ZARN_EFI_BIN) as a child process and checks its exit status,
 * standard output and standard error: help, arguments that fit no usage, unusable outputs, block
 * devices, runs with no root package, bad sources, a reprepro failure and a full composition from
 * an http source. The zarn_efi fixture gives each run a scratch area whose work directory is the
 * child's current directory and whose tmp directory is its TMPDIR. TearDown calls expect_clean
 * after every test. Several failure tests also require TMPDIR to be empty afterwards, so error
 * paths must remove the repositories and trees they made.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/http_server.hpp"
#include "tests/support/support.hpp"
#include "tests/support/temp_listing.hpp"

namespace bfs = boost::filesystem;
using ::testing::HasSubstr;

namespace {

// Compared byte for byte with the program's help output; the help test adds the final newline.
const std::string usage =
    "usage:\n"
    "   zarn-efi [--root=]... [--include-data=] <out> <source>...\n"
    "\n"
    "   Compose an operating system defined by the given root package(s) and all\n"
    "   dependencies thereof, and create an EFI system partition using the\n"
    "   systemd-boot specification. The output <out> can be a block device (for\n"
    "   normal installation to a disk), a bootable disk image (good for installers),\n"
    "   or a directory (a special case). Packages are drawn from the given\n"
    "   <source>(s). Sources are filesystem paths to packages and directories\n"
    "   containing packages, or APT source lines in the form:\n"
    "\n"
    "   \tcopy://path/to/repo,dist,[comp,]...\n"
    "\n"
    "   The --root option may be a package name or a tag. If it is a tag, all\n"
    "   packages labeled with the tag (and all dependencies thereof) are installed.\n"
    "   By default, i.e., with no --root option specified, the first package found\n"
    "   with the tag \"quilo::installer-root\" is used. If none are found, the first\n"
    "   package with the tag \"quilo::device-root\" is used.\n"
    "\n"
    "options:\n"
    "   -h, --help        print this help\n"
    "   --include-data=F  include file F at root of target\n"
    "   --root=P          root package(s) named or tagged P";

class zarn_efi : public ::testing::Test {
protected:
    // Runs the program in the work directory with TMPDIR of its own.
    support::run_result run(std::vector<std::string> args) const
    {
        // The program path becomes argv[0], so callers pass only the arguments.
        args.insert(args.begin(), ZARN_EFI_BIN);
        return support::run(args, s.env(), s.work());
    }

    // A block device node that reaches no driver (an unregistered major number).
    bfs::path block_node() const
    {
        // The node lives under s.root() and is not under the work or tmp directories; the failure
        // tests check only those two.
        const bfs::path node = s.root() / "blk";
        // mknod needs root; a failure is turned into an exception that carries errno's text.
        if (mknod(node.c_str(), S_IFBLK | 0600, makedev(240, 0)) != 0)
            throw std::runtime_error(std::string("mknod: ") + std::strerror(errno));
        return node;
    }

    // A repository whose packages carry no default tag.
    std::string untagged_repository() const
    {
        const bfs::path deb =
            support::build_deb(s.root(), support::package("plain", "quilo::other"));
        // The return value is a source string that can be passed straight to the program.
        return support::make_repository(s.root() / "repo", {deb});
    }

    // Runs after every test, so each one must leave the scratch area as expected_clean requires,
    // whatever the program made.
    void TearDown() override { s.expect_clean(); }

    support::scratch s;
};

TEST_F(zarn_efi, help_prints_the_usage_and_succeeds)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h"}, {"--help"}, {"-h", "out.img"}}) {
        const support::run_result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, usage + "\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(zarn_efi, arguments_that_match_no_usage_pattern_exit_255)
{
    // No arguments, an output with no source, and unknown options each exit with 255, print a
    // message on standard error and show the usage on standard output.
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"out.img"},
                                                 {"--version", "out.img", "src"},
                                                 {"--bogus", "out.img", "src"}}) {
        const support::run_result r = run(args);
        EXPECT_EQ(r.status, 255) << args.size();
        EXPECT_NE(r.err, "");
        EXPECT_THAT(r.out, HasSubstr("usage:"));
    }
}

TEST_F(zarn_efi, an_out_of_no_usable_kind_is_refused_before_anything_is_made)
{
    // The fifo is made in the work directory, so the relative "fifo" row below names it.
    ASSERT_EQ(mkfifo((s.work() / "fifo").c_str(), 0600), 0);
    const std::string source = untagged_repository();
    const std::string missing = "No such file or directory";
    const struct {
        std::string out;
        std::string said;
    } rows[] = {
        {"/dev/null", "invalid <out>\n"},
        {"fifo", "invalid <out>\n"},
        {(s.work() / "no/disk.img").string(), "can't write: " + missing},
        // Not normalised: "no/.." does not exist, although the directory it would cancel out
        // does.
        {"no/../disk.img", "can't write: " + missing},
    };
    for (const auto& r : rows) {
        const support::run_result ran = run({r.out, source});
        // Each row is checked by substring, since the message may carry more text such as the
        // path.
        EXPECT_NE(ran.status, 0) << r.out;
        EXPECT_THAT(ran.err, HasSubstr(r.said)) << r.out;
    }
}

TEST_F(zarn_efi, a_block_device_needs_root_and_nothing_is_made_without_it)
{
    // Root is needed both to make the node and for setpriv to change the user.
    if (!support::is_root())
        GTEST_SKIP() << "needs root to make a block device node and to drop privileges";
    const std::string source = untagged_repository();
    const bfs::path node = block_node();
    // The link lets the test check that a symbolic link to a block device is treated like the
    // device itself.
    bfs::create_symlink(node, s.root() / "link");
    // Let the unprivileged run reach the node, and give it a TMPDIR it could write to.
    bfs::permissions(s.root(), bfs::perms(0755));
    bfs::permissions(s.tmp(), bfs::perms(01777));
    for (const bfs::path& out : {node, s.root() / "link"}) {
        // setpriv runs the program with a changed real and effective uid and gid and no
        // supplementary groups; the working directory is "/" so the child needs no access to the
        // work directory.
        const support::run_result r = support::run(
            {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ZARN_EFI_BIN,
             out.string(), source, (s.root() / "plain_1.0_amd64.deb").string()},
            s.env(), "/");
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.err, "must run as root when output is block device\n");
    }
    // The root check comes before anything is created in TMPDIR.
    EXPECT_EQ(support::list_tree(s.tmp()), std::vector<std::string>{});

    // As root the link is taken as the block device it names; the run goes on to the device's
    // size, which a node without a driver behind it cannot give.
    const support::run_result r = run({(s.root() / "link").string(), source});
    // The error names the path as given, the link, and the system's text for ENXIO from the size
    // query.
    EXPECT_EQ(r.err, "<out> " + (s.root() / "link").string() +
                         ": can't read its size: No such device or address\n");
    EXPECT_NE(r.status, 0);
}

TEST_F(zarn_efi, a_run_without_roots_stops_and_removes_its_repository)
{
    const std::string source = untagged_repository();
    const std::string deb = (s.root() / "plain_1.0_amd64.deb").string();
    const bfs::path tagged = support::build_deb(
        s.root(), support::package("tagged", "quilo::installer-root, quilo::device-root"));
    // Three runs: one with an untagged repository, one with a directory as output, and one whose
    // --root names a tag no package carries; each fails with the same message.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"disk.img", source},
                                                 {s.work().string(), deb, tagged.string()},
                                                 {"disk.img", "--root=quilo::none", source, deb}}) {
        const support::run_result r = run(args);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.err, "no root packages given or found\n");
        // The repository the run filled must already be gone when the program exits.
        EXPECT_EQ(support::list_tree(s.tmp()), std::vector<std::string>{});
    }
    // No image is created when no root is found.
    EXPECT_FALSE(bfs::exists(s.work() / "disk.img"));
}

TEST_F(zarn_efi, sources_are_checked_before_the_repository_is_filled)
{
    const std::string deb =
        support::build_deb(s.root(), support::package("plain", "quilo::installer-root")).string();
    struct case_t {
        std::vector<std::string> args;
        std::string err;
    };
    // Rejected in turn: a word that is neither a path nor a source, a copy: source with only a
    // dist, an unsupported file: scheme, a path to a file that is not a package, and an http
    // source on a host that cannot be reached.
    const std::vector<case_t> cases = {
        {{"disk.img", "nonsense"}, "nonsense is not a path or valid APT source\n"},
        {{"disk.img", deb, "copy:///srv/repo,dist"},
         "copy:///srv/repo,dist is not a path or valid APT source\n"},
        {{"disk.img", deb, "file:///srv/repo,dist,main"},
         "only the copy: and http: schemes are currently supported\n"},
        {{"disk.img", "notes.txt"}, "invalid path: notes.txt\n"},
        {{"disk.img", "--root=quilo::x", deb, "http://mirror/debian,stable,main"},
         "can't fetch given source scheme\n"},
    };
    // Made in the work directory, so the relative "notes.txt" argument resolves to it.
    support::write_file(s.work() / "notes.txt", "");
    for (const case_t& c : cases) {
        const support::run_result r = run(c.args);
        EXPECT_NE(r.status, 0) << c.err;
        EXPECT_EQ(r.err, c.err);
        // Every rejection happens before anything is created in TMPDIR.
        EXPECT_EQ(support::list_tree(s.tmp()), std::vector<std::string>{}) << c.err;
    }
}

TEST_F(zarn_efi, a_reprepro_failure_is_reported_with_its_output)
{
    // A file with the .deb suffix whose content is not a package makes reprepro fail.
    support::write_file(s.work() / "broken.deb", "not a package");
    const support::run_result r = run({"disk.img", "broken.deb"});
    EXPECT_NE(r.status, 0);
    // rfind at position 0 checks for a prefix: the error begins with reprepro's captured standard
    // output.
    EXPECT_EQ(r.err.rfind("stdout:\n", 0), 0u) << r.err;
    EXPECT_THAT(r.err, HasSubstr("broken.deb"));
}

TEST_F(zarn_efi, composes_from_an_http_source_and_keeps_what_it_makes_in_TMPDIR_private)
{
    // The root and its kernel come over http; a package file goes through the run's own
    // repository. The tree apt downloads into is out of reach of apt's download user: apt says
    // so, downloads as root and goes on.
    support::package_contents root = support::package("fx-root");
    root.depends = "fx-kernel";
    root.files["etc/kernel/cmdline"] = "quiet\n";
    support::package_contents kernel = support::package("fx-kernel");
    kernel.files["boot/vmlinuz-1.0-amd64"] = "kernel\n";
    const bfs::path debs = s.root() / "debs";
    support::make_repository(s.root() / "served/repo",
                             {support::build_deb(debs, root), support::build_deb(debs, kernel)});
    const bfs::path local = support::build_deb(s.root(), support::package("fx-local"));
    // Serves s.root()/served over http and logs every request to http.log, which is checked below.
    const support::http_server server(s.root() / "served", s.root() / "http.log");

    // Listed from inside the run: while reprepro fills the run's repository, while multistrap
    // composes (under fakeroot), while the tree is packed (gzip) and while the image is filled.
    const bfs::path bin = s.root() / "bin", listing = s.root() / "listing";
    // The wrappers run the real reprepro, fakeroot, gzip and mcopy, and record what TMPDIR holds
    // into the listing while each one runs.
    support::write_temp_listing_wrappers(bin, {"reprepro", "fakeroot", "gzip", "mcopy"}, s.tmp(),
                                         listing);
    // Run directly instead of through run(), because PATH must put the wrapper directory first;
    // the environment holds only TMPDIR and PATH.
    const support::run_result r = support::run(
        {ZARN_EFI_BIN, "--root=fx-root", "disk.img", local.string(),
         server.url() + "/repo,master,main"},
        {{"TMPDIR", s.tmp().string()}, {"PATH", support::path_before({bin})}}, s.work());
    ASSERT_EQ(r.status, 0) << r.err;
    // "@@512" is mtools' byte-offset syntax: the file system starts 512 bytes into disk.img, and
    // vmlinuz at its root must hold the kernel package's content.
    EXPECT_EQ(support::sh("mtype -i '" + (s.work() / "disk.img").string() + "@@512' ::vmlinuz"),
              "kernel\n");
    EXPECT_THAT(support::read_file(s.root() / "http.log"),
                HasSubstr("GET /repo/pool/main/f/fx-kernel/fx-kernel_1.0_amd64.deb"));
    // Every entry recorded with one of these prefixes must have been private while the run held
    // it.
    support::expect_private_entries(
        listing, {"repodir-", "multistrap-", "zarn-compositor-", "tempfile-", "zarn-builddir-"});
}

}  // namespace
