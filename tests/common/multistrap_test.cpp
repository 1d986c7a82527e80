/*
 * Tests multistrap's configuration writer, its argument builder and the apt setting it places in
 * the target. write_config renders a [general] section and one [sourceN] section per source, and
 * throws partway for a bad source. args() writes that configuration to multistrap.conf in a
 * temporary multistrap- directory and adds a file under etc/apt/apt.conf.d that allows insecure
 * repositories. The destructor removes both, and only what the object created. The last test runs
 * the real program under fakeroot against an unsigned local repository.
 */
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/cmds/fakeroot.hpp"
#include "common/multistrap.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

using strings = std::vector<std::string>;

// Exact content expected in the apt setting file that args() creates.
const char insecure_setting[] = "Acquire::AllowInsecureRepositories \"true\";\n";

// write_config streams into any ostream, so tests can compare the text without touching the disk.
std::string config_of(const multistrap& m)
{
    std::ostringstream out;
    m.write_config(out);
    return out.str();
}

// Returns an empty list when the directory is absent, so tests can check before args() runs.
std::vector<bfs::path> apt_conf_files(const bfs::path& root)
{
    std::vector<bfs::path> files;
    const bfs::path dir = root / "etc/apt/apt.conf.d";
    if (bfs::is_directory(dir))
        for (const auto& e : bfs::directory_iterator(dir))
            files.push_back(e.path());
    return files;
}

// The target directory exists before each test because the constructor refuses anything else. s is
// declared before tmp, which is built from s.tmp(), and members are initialized in declaration
// order.
class multistrap_config : public ::testing::Test {
protected:
    support::scratch s;
    support::scoped_tmpdir tmp{s.tmp()};

    multistrap_config() { bfs::create_directories(s.work() / "target"); }
    bfs::path target() const { return s.work() / "target"; }
};

// Defaults are pinned here. Every bootstrap name and every package is followed by a space, and the
// packages line appears only in the first source section.
TEST_F(multistrap_config, is_written_byte_for_byte)
{
    multistrap m(target());
    m.sources = {apt::source("copy:///srv/one,master,main"),
                 apt::source("copy:///srv/two,other,extra")};
    m.packages = {"p1", "p2"};
    EXPECT_EQ(config_of(m),
              "[general]\n"
              "arch=amd64\n"
              "noauth=true\n"
              "unpack=true\n"
              "cleanup=true\n"
              "omitrequired=true\n"
              "markauto=true\n"
              "ignorenativearch=true\n"
              "aptsources=\n"
              "bootstrap=source0 source1 \n"
              "\n"
              "[source0]\n"
              "source=copy:///srv/one\n"
              "suite=master\n"
              "components=main\n"
              "noauth=true\n"
              "packages=p1 p2 \n"
              "\n"
              "[source1]\n"
              "source=copy:///srv/two\n"
              "suite=other\n"
              "components=extra\n"
              "noauth=true\n");
}

TEST_F(multistrap_config, edge_cases)
{
    multistrap m(target());
    // arch, unpack and cleanup are strings written verbatim into [general].
    m.arch = "arm64";
    m.unpack = "false";
    m.cleanup = "false";
    const std::string head =
        "[general]\narch=arm64\nnoauth=true\nunpack=false\ncleanup=false\nomitrequired=true\n"
        "markauto=true\nignorenativearch=true\naptsources=\nbootstrap=";
    // With no sources the bootstrap line is empty and no source section follows.
    EXPECT_EQ(config_of(m), head + "\n");

    // No packages: the line is still there. Only the first component is written.
    m.sources = {apt::source("http://mirror/debian,stable,main")};
    // Only the first component is written; contrib is dropped.
    m.sources[0].components.push_back("contrib");
    EXPECT_EQ(config_of(m), head +
                                "source0 \n\n[source0]\nsource=http://mirror/debian\nsuite=stable\n"
                                "components=main\nnoauth=true\npackages=\n");

    apt::source file;
    file.scheme = scheme_type::file;
    file.path = "/f";
    file.components = {"c"};
    m.sources = {apt::source("copy:///a,s,c"), apt::source("copy://h/b,s,c"), file};
    m.packages = {"x"};
    const std::string text = config_of(m);
    EXPECT_NE(text.find("\nbootstrap=source0 source1 source2 \n"), std::string::npos);
    // A copy URL with a host keeps the host.
    EXPECT_NE(text.find("\nsource=copy://h/b\n"), std::string::npos);
    EXPECT_NE(text.find("\n[source2]\nsource=file:///f\nsuite=\ncomponents=c\nnoauth=true\n"),
              std::string::npos);
    // find equals rfind only for a single packages line, and it sits in source0, before source1.
    EXPECT_EQ(text.find("packages="), text.rfind("packages="));
    EXPECT_LT(text.find("packages=x \n"), text.find("[source1]"));
}

TEST_F(multistrap_config, refuses_an_invalid_scheme_after_writing_what_comes_before)
{
    multistrap m(target());
    // ftp is rejected only when its section is reached, so source0 has already been streamed.
    m.sources = {apt::source("copy:///a,s,c"), apt::source("ftp:///b,s,c")};
    std::ostringstream out;
    EXPECT_THAT([&] { m.write_config(out); },
                ThrowsMessage<std::invalid_argument>(StrEq("using invalid scheme_type")));
    EXPECT_NE(out.str().find("[source0]\nsource=copy:///a\n"), std::string::npos);
    EXPECT_EQ(out.str().find("///b"), std::string::npos);
    // args() goes through the same writer and throws too.
    EXPECT_THROW(m.args(), std::invalid_argument);

    m.sources = {apt::source("copy:///a,s,c")};
    // A source with no components fails when its first component is read.
    m.sources[0].components.clear();
    EXPECT_THROW(config_of(m), std::out_of_range);
}

TEST_F(multistrap_config, args_write_the_file_and_return_the_vector)
{
    bfs::path config;
    {
        multistrap m(target());
        m.sources = {apt::source("copy:///srv/one,master,main")};
        // The path is known before args() runs, but the file does not exist yet.
        config = m.config_path();
        EXPECT_EQ(config.parent_path().parent_path(), s.tmp());
        EXPECT_EQ(config.parent_path().filename().string().substr(0, 11), "multistrap-");
        EXPECT_EQ(config.filename(), "multistrap.conf");
        EXPECT_FALSE(bfs::exists(config));

        const strings first = m.args();
        EXPECT_EQ(first, (strings{"/usr/sbin/multistrap", "--file", config.string(), "--dir",
                                  target().string()}));
        EXPECT_EQ(support::read_file(config), config_of(m));
        // Longer garbage shows that the second args() truncates the file instead of overwriting it
        // in place.
        support::write_file(config,
                            "garbage that is longer than the configuration itself, "
                            "to show the file is truncated\n" +
                                config_of(m));
        // Repeated calls return the same vector.
        EXPECT_EQ(m.args(), first);
        EXPECT_EQ(support::read_file(config), config_of(m));
    }
    // The configuration file goes with the object.
    EXPECT_FALSE(bfs::exists(config));
    s.expect_clean();
}

TEST_F(multistrap_config, constructor_wants_a_directory)
{
    support::write_file(s.work() / "file", "");
    // A regular file and a missing path are both refused, with the exact message text checked.
    for (const bfs::path& p : {s.work() / "file", s.work() / "missing"}) {
        EXPECT_THAT([&] { multistrap m(p); }, ThrowsMessage<std::invalid_argument>(StrEq(
                                                  "path " + p.string() + "must be a directory")))
            << p;
    }
    s.expect_clean();
}

// The apt setting that lets noauth=true reach unsigned repositories.
TEST_F(multistrap_config, apt_setting_lives_as_long_as_the_object)
{
    {
        // Construction writes nothing; the first args() adds exactly one file and the second adds
        // none.
        multistrap m(target());
        EXPECT_TRUE(apt_conf_files(target()).empty());
        m.args();
        auto files = apt_conf_files(target());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(support::read_file(files[0]), insecure_setting);
        m.args();
        EXPECT_EQ(apt_conf_files(target()), files);  // written once
    }
    // Everything it created is gone again.
    EXPECT_TRUE(bfs::is_empty(target()));

    // Directories that were there, or that gained content, stay; other files are untouched.
    bfs::create_directories(target() / "etc/apt/apt.conf.d");
    // A pre-existing directory holding someone's file: while the object lives both files are
    // there; afterwards only the foreign one remains, unchanged.
    support::write_file(target() / "etc/apt/apt.conf.d/70debconf", "mine");
    {
        multistrap m(target());
        m.args();
        EXPECT_EQ(apt_conf_files(target()).size(), 2u);
    }
    EXPECT_EQ(apt_conf_files(target()),
              std::vector<bfs::path>{target() / "etc/apt/apt.conf.d/70debconf"});
    EXPECT_EQ(support::read_file(target() / "etc/apt/apt.conf.d/70debconf"), "mine");

    // Directories the object created stay when they gained content; here etc keeps hostname, while
    // the apt directories it made are removed.
    bfs::remove_all(target() / "etc");
    {
        multistrap m(target());
        m.args();
        support::write_file(target() / "etc/hostname", "h");
    }
    EXPECT_EQ(support::list_tree(target()), (strings{"etc", "etc/hostname"}));

    // A file put in its place is not the object's to remove.
    bfs::remove_all(target() / "etc");
    {
        multistrap m(target());
        m.args();
        auto files = apt_conf_files(target());
        ASSERT_EQ(files.size(), 1u);
        // Removing and recreating puts a different file at the same path, and the destructor
        // leaves that replacement in place.
        bfs::remove(files[0]);
        support::write_file(files[0], "someone else's");
    }
    EXPECT_EQ(apt_conf_files(target()).size(), 1u);
}

TEST_F(multistrap_config, apt_setting_never_goes_through_a_symbolic_link)
{
    const bfs::path outside = s.work() / "outside";
    bfs::create_directories(outside / "apt/apt.conf.d");
    // Links at each level of the apt path, absolute and relative, must each make args() fail with
    // a runtime_error naming the link.
    struct row {
        const char* link;
        bfs::path to;
    } table[] = {
        {"etc", outside},
        {"etc/apt", outside / "apt"},
        {"etc/apt/apt.conf.d", outside / "apt/apt.conf.d"},
        {"etc/apt/apt.conf.d", "../../../outside/apt/apt.conf.d"},
    };
    for (const row& r : table) {
        SCOPED_TRACE(r.link);
        bfs::remove_all(target());
        // Creates the link's parent so the link sits exactly at its level of the path.
        bfs::create_directories((target() / r.link).parent_path());
        bfs::create_symlink(r.to, target() / r.link);
        multistrap m(target());
        EXPECT_THAT([&] { m.args(); },
                    ThrowsMessage<std::runtime_error>(HasSubstr((target() / r.link).string())));
        // The directory the links point to stays as it was.
        EXPECT_EQ(support::list_tree(outside), (strings{"apt", "apt/apt.conf.d"}));
    }
    // Something else than a directory in the way.
    bfs::remove_all(target());
    bfs::create_directories(target());
    // A regular file where etc should be also makes args() throw.
    support::write_file(target() / "etc", "");
    multistrap m(target());
    EXPECT_THROW(m.args(), std::runtime_error);
}

TEST(multistrap, composes_from_an_unsigned_local_repository_and_leaves_no_apt_setting)
{
    // The full run needs the real program.
    if (!bfs::exists("/usr/sbin/multistrap"))
        GTEST_SKIP() << "multistrap is not installed";
    support::scratch s;
    support::scoped_tmpdir tmp(s.tmp());
    support::package_contents contents;
    contents.name = "zarn-fixture";
    contents.files = {{"usr/share/zarn-fixture/hello", "hello\n"}};
    const bfs::path deb = support::build_deb(s.work() / "debs", contents);
    // The returned line serves directly as an apt::source.
    const std::string line = support::make_repository(s.work() / "repo", {deb});
    const bfs::path target = s.work() / "target";
    bfs::create_directories(target);
    {
        cmds::fakeroot fakeroot;
        multistrap m(target);
        m.sources = {apt::source(line)};
        m.packages = {"zarn-fixture"};
        // fakeroot wraps the multistrap argument vector.
        fakeroot.command = m.args();
        // multistrap puts its per-package scratch directories under $TMPDIR but then looks
        // for them relative to the target, which loses the package records and leaves the
        // directories behind; so the child runs without TMPDIR (our files are named already).
        const support::run_result r = support::run(fakeroot.args(), {{"TMPDIR", ""}});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    // The package is unpacked and recorded in dpkg's status file.
    EXPECT_EQ(support::read_file(target / "usr/share/zarn-fixture/hello"), "hello\n");
    EXPECT_NE(support::read_file(target / "var/lib/dpkg/status").find("Package: zarn-fixture\n"),
              std::string::npos);
    // No apt configuration file left in the target mentions the setting.
    for (const bfs::path& f : apt_conf_files(target))
        EXPECT_EQ(support::read_file(f).find("AllowInsecureRepositories"), std::string::npos) << f;
    // The shell negation makes the command fail if any file anywhere under the target still
    // contains the setting.
    support::sh("! grep -rl AllowInsecureRepositories " + target.string());
    s.expect_clean();
}

}  // namespace
