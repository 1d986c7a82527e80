/*
 * Tests how command-line arguments become APT sources and how root package names are picked from
 * them. gather_sources takes source lines, .deb paths and directories of .deb files: lines become
 * sources as they stand, while every package path goes to reprepro in a single includedeb call,
 * and the local repository's copy source is added last. select_roots and select_default_roots turn
 * names and quilo:: tags into package names, reading the Packages indexes of the sources. The
 * fixtures write those indexes by hand, and recording_reprepro logs each reprepro call so the
 * tests can compare the exact arguments.
 */
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/control.hpp"
#include "common/exec2/run.hpp"
#include "common/local_repository.hpp"
#include "composer/sources.hpp"
#include "tests/support/recording_reprepro.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

// One stanza of a hand-written Packages index.
struct entry {
    std::string name;
    std::string version;
    std::string tag;  // no "Tag" field when empty
};

// A hand-written Packages index under `dir`, as the copy source that reads it.
apt::source fixture_index(const bfs::path& dir, const std::vector<entry>& entries,
                          const std::string& suite = "dist", const std::string& component = "main")
{
    // Each entry becomes a stanza closed by a blank line. For example, {"a-pkg", "1", ""} gives
    // "Package: a-pkg\nVersion: 1\nArchitecture: amd64\n\n". The index goes at
    // dists/<suite>/<component>/binary-amd64/Packages, where a copy source looks for it.
    std::string text;
    for (const entry& e : entries) {
        text += "Package: " + e.name + "\nVersion: " + e.version + "\n";
        if (!e.tag.empty())
            text += "Tag: " + e.tag + "\n";
        text += "Architecture: amd64\n\n";
    }
    support::write_file(dir / "dists" / suite / component / "binary-amd64" / "Packages", text);
    return apt::source("copy://" + dir.string() + "," + suite + "," + component);
}

// Each file reaches reprepro through a link in a private directory to the /proc name of the
// descriptor that holds it.
std::string call_log(const std::string& basedir, const std::vector<std::string>& files)
{
    // The expected recorder log: each argument on its own line (--basedir, the basedir, includedeb
    // and the suite master), then one line per file carrying the suffix the recorder writes for
    // such a link, then "--".
    std::string text = "--basedir\n" + basedir + "\nincludedeb\nmaster\n";
    for (const std::string& f : files)
        text += f + " <- 700 /proc\n";
    return text + "--\n";
}

// Member order matters here: the tmpdir and the recording reprepro come from `s` before the
// repository is made.
class gather : public ::testing::Test {
protected:
    support::scratch s;
    support::scoped_tmpdir env{s.tmp()};
    support::recording_reprepro reprepro{s.root()};
    local_repository repository{std::string("master")};
    std::string basedir = repository.repo.basedir.string();
};

TEST_F(gather, source_lines_alone_are_the_sources_and_run_no_reprepro)
{
    const std::string a = (s.root() / "a").string(), b = (s.root() / "b").string();
    fixture_index(a, {{"a-pkg", "1", ""}});
    fixture_index(b, {{"b-pkg", "1", ""}}, "two", "contrib");
    // The b line has host "h" in front of its path. Since b starts with "/", the host is h and the
    // path is b.
    const auto sources =
        gather_sources({"copy://" + a + ",dist,main", "http://mirror/debian stable main",
                        "copy://h" + b + ",two,contrib"},
                       repository);
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0].path, a);
    EXPECT_EQ(sources[1].scheme, scheme_type::http);
    EXPECT_EQ(sources[1].host, "mirror");
    EXPECT_EQ(sources[2].host, "h");
    EXPECT_EQ(sources[2].components, std::vector<std::string>{"contrib"});
    // With no package paths, reprepro never runs and the repository stays empty.
    EXPECT_EQ(reprepro.log(), "");
    EXPECT_TRUE(bfs::is_empty(repository.repo.basedir));
}

TEST_F(gather, paths_go_into_the_repository_in_one_call_and_its_source_comes_last)
{
    // a lies outside the pool directory. The pool holds b and c, a text file, and a package one
    // level down that must not be picked up, since directories are not searched recursively.
    const bfs::path a = support::build_deb(s.root(), support::package("a-pkg"));
    const bfs::path dir = s.work() / "pool";
    bfs::create_directories(dir);
    const bfs::path b = support::build_deb(dir, support::package("b-pkg", "quilo::x"));
    const bfs::path c = support::build_deb(dir, support::package("c-pkg"));
    support::write_file(dir / "notes.txt", "ignored");
    bfs::create_directories(dir / "below");
    support::build_deb(dir / "below", support::package("deep-pkg"));
    const bfs::path link = s.work() / "link.deb";
    bfs::create_symlink(a, link);

    const std::string x = (s.root() / "x").string();
    fixture_index(x, {});
    const auto sources = gather_sources(
        {a.string(), dir.string(), "copy://" + x + ",dist,main", link.string()}, repository);

    // Expected files: a first, then the pool's .deb files in directory-listing order, then a again
    // for the link. Source lines go in front of the local source whatever their place among the
    // arguments.
    std::vector<std::string> listed;  // the listing's own order
    for (const auto& e : bfs::directory_iterator(dir)) {
        if (e.path().extension() == ".deb")
            listed.push_back((dir / e.path().filename()).string());
    }
    std::vector<std::string> files{a.string()};
    files.insert(files.end(), listed.begin(), listed.end());
    files.push_back(a.string());  // the file the link leads to, held
    EXPECT_EQ(reprepro.log(), call_log(basedir, files));
    // reprepro copies what it reads: no link lands in the pool.
    for (const char* pool_dir : {"pool/main/a/a-pkg", "pool/main/b/b-pkg", "pool/main/c/c-pkg"})
        for (const bfs::directory_entry& e : bfs::directory_iterator(basedir + "/" + pool_dir))
            EXPECT_TRUE(bfs::is_regular_file(bfs::symlink_status(e.path()))) << e.path();

    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0].path, x);
    const apt::source& local = sources[1];
    EXPECT_EQ(local.scheme, scheme_type::copy);
    EXPECT_EQ(local.host, "");
    EXPECT_EQ(local.path, basedir);
    EXPECT_EQ(local.suite, "master");
    EXPECT_EQ(local.components, std::vector<std::string>{"main"});
    std::vector<std::string> names;
    for (const auto& p : fetch_packages_index(local))
        names.push_back(package_name(p));
    EXPECT_THAT(names, ElementsAre("a-pkg", "b-pkg", "c-pkg"));
    // b-pkg is the only package tagged quilo::x, so the tag selects it from the local index.
    EXPECT_EQ(select_roots({"quilo::x"}, {local}), std::vector<std::string>{"b-pkg"});
}

TEST_F(gather, a_directory_entry_named_like_a_package_is_handed_to_reprepro)
{
    const bfs::path dir = s.work() / "pool";
    bfs::create_directories(dir / "sub.deb");
    // Selection goes by the .deb name alone, so a directory named that way reaches reprepro, whose
    // failure is raised as exec2::error.
    EXPECT_THROW(gather_sources({dir.string()}, repository), exec2::error);
    EXPECT_EQ(reprepro.log(), call_log(basedir, {(dir / "sub.deb").string()}));
}

TEST_F(gather, directories_without_packages_are_named_before_reprepro_runs)
{
    const bfs::path empty = s.work() / "empty", other = s.work() / "other";
    bfs::create_directories(empty);
    support::write_file(other / "notes.txt", "");
    EXPECT_THAT(
        [&] {
            // Both empty directories are named in one message, before reprepro is run at all.
            gather_sources({empty.string(), other.string()}, repository);
        },
        ThrowsMessage<std::invalid_argument>(
            StrEq("no package files in " + empty.string() + ", " + other.string())));
    EXPECT_EQ(reprepro.log(), "");
}

TEST_F(gather, an_out_that_is_a_package_file_drawn_from_is_refused_by_identity)
{
    const bfs::path pool = s.work() / "pool";
    const bfs::path deb = support::build_deb(pool, support::package("a-pkg"));
    bfs::create_hard_link(deb, s.work() / "out.img");
    bfs::create_symlink(deb, s.work() / "link.img");
    support::write_file(s.work() / "other.img", "");
    // The deb itself, a path through ".", a hard link and a symlink all name the same file. Each
    // is refused whether the deb is given directly or through its directory.
    for (const bfs::path& out :
         {deb, pool / "." / deb.filename(), s.work() / "out.img", s.work() / "link.img"}) {
        for (const std::string& source : {deb.string(), pool.string()}) {
            EXPECT_THAT([&] { gather_sources({source}, repository, out); },
                        ThrowsMessage<std::invalid_argument>(HasSubstr("<out>")))
                << out << " " << source;
        }
    }
    EXPECT_EQ(reprepro.log(), "");
    // Neither a file of its own nor one that does not exist yet is refused.
    for (const bfs::path& out : {s.work() / "other.img", s.work() / "new.img"})
        gather_sources({deb.string()}, repository, out);
}

TEST_F(gather, refuses_what_is_neither_a_package_path_nor_a_usable_source_line)
{
    support::write_file(s.work() / "pkg.DEB", "");
    support::write_file(s.work() / "pkg.deb.txt", "");
    bfs::create_directories(s.work() / "pool");
    const std::string upper = (s.work() / "pkg.DEB").string();
    const std::string other = (s.work() / "pkg.deb.txt").string();
    const std::string pool = (s.work() / "pool").string();
    // The expected message for any scheme other than copy: and http:.
    const std::string only = "only the copy: and http: schemes are currently supported";

    struct case_t {
        std::vector<std::string> args;
        std::string message;
        bool runtime;  // std::runtime_error, else std::invalid_argument
    };
    // Malformed lines and unsupported schemes raise runtime_error. Blanks, missing indexes and bad
    // paths raise invalid_argument. No case may reach reprepro or write into the repository.
    const std::vector<case_t> cases = {
        {{"copy:///srv/repo,dist"},
         "copy:///srv/repo,dist is not a path or valid APT source",
         true},
        {{"no-such-thing"}, "no-such-thing is not a path or valid APT source", true},
        {{"file:///srv/repo,dist,main"}, only, true},
        {{"ftp://host/repo,dist,main"}, only, true},
        {{"COPY:///srv/repo,dist,main"}, only, true},
        {{"copy:///srv/my\trepo,dist,main"},
         "source holds a blank in its path, which APT cannot take: \"copy:///srv/my\trepo,dist,"
         "main\"",
         false},
        // A copy source's index is there, or the line is refused as given, before any path.
        {{pool, "copy:///srv/none,dist,main"},
         "no Packages index for the source \"copy:///srv/none,dist,main\": can't read "
         "/srv/none/dists/dist/main/binary-amd64/Packages: No such file or directory",
         false},
        {{"copy:///srv/my repo,bookworm,main"},
         "no Packages index for the source \"copy:///srv/my repo,bookworm,main\": can't read "
         "/srv/my/dists/repo/bookworm,main/binary-amd64/Packages: No such file or directory; a "
         "blank ends the path as a comma does: this line's path is /srv/my, its suite repo, its "
         "component bookworm,main",
         false},
        {{"copy://" + other + ",dist,main"},
         "no Packages index for the source \"copy://" + other + ",dist,main\": can't read " +
             other + "/dists/dist/main/binary-amd64/Packages: Not a directory",
         false},
        {{upper}, "invalid path: " + upper, false},
        {{pool, other}, "invalid path: " + other, false},
        {{"/dev/null"}, "invalid path: /dev/null", false},
        // Every line is checked before any path is looked into.
        {{upper, "file:///srv/repo,dist,main"}, only, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.message);
        auto call = [&] { gather_sources(c.args, repository); };
        if (c.runtime)
            EXPECT_THAT(call, ThrowsMessage<std::runtime_error>(StrEq(c.message)));
        else
            EXPECT_THAT(call, ThrowsMessage<std::invalid_argument>(StrEq(c.message)));
    }
    EXPECT_EQ(reprepro.log(), "");
    EXPECT_TRUE(bfs::is_empty(repository.repo.basedir));
}

class roots : public ::testing::Test {
protected:
    support::scratch s;
    apt::source http{"http://mirror/debian,stable,main"};
};

TEST_F(roots, names_alone_read_no_index)
{
    // Plain names come back as given, including the empty name and duplicates. The http source's
    // index is never read.
    EXPECT_EQ(select_roots({"b", "a", "", "b"}, {http}),
              (std::vector<std::string>{"b", "a", "", "b"}));
}

TEST_F(roots, names_come_first_then_tagged_packages_source_by_source)
{
    // "comma" has no blank after its comma, so its tag is taken as one string that matches neither
    // quilo::x nor quilo::y.
    const apt::source one = fixture_index(s.root() / "one", {
                                                                {"zeta", "1", "quilo::x"},
                                                                {"alpha", "1", "quilo::y"},
                                                                {"dup", "2", "quilo::x"},
                                                                {"dup", "2", "quilo::x"},
                                                                {"comma", "1", "quilo::x,quilo::y"},
                                                                {"untagged", "1", ""},
                                                            });
    const apt::source two = fixture_index(s.root() / "two", {
                                                                {"beta", "1", "quilo::x"},
                                                                {"other", "1", "quilo::z"},
                                                            });
    // Plain names come first, then the tagged packages of each source in turn. Within a source
    // they come in name order rather than index order (alpha, dup, dup, zeta). The duplicate
    // stanza gives dup twice, while repeating quilo::x adds nothing.
    EXPECT_EQ(select_roots({"a", "quilo::x", "b", "quilo::y", "quilo::x"}, {one, two}),
              (std::vector<std::string>{"a", "b", "alpha", "dup", "dup", "zeta", "beta"}));
}

TEST_F(roots, a_tag_list_in_any_index_stops_a_tag_selection)
{
    const apt::source one = fixture_index(s.root() / "one", {{"a", "1", "quilo::x"}});
    // The ", " form is a tag list, and any tag selection that reads this index throws.
    const apt::source two = fixture_index(s.root() / "two", {{"b", "1", "quilo::q, quilo::r"}});
    EXPECT_THAT(
        [&] {
            select_roots({"quilo::x"}, {one, two});
        },
        ThrowsMessage<std::invalid_argument>(
            StrEq("unimplemented: parsing a package with multiple tags")));
    // Selecting only by name reads no index, so the same sources give no error.
    EXPECT_EQ(select_roots({"name"}, {one, two}), std::vector<std::string>{"name"});
}

TEST_F(roots, a_tag_needs_readable_indexes)
{
    const auto unreadable =
        ThrowsMessage<std::invalid_argument>(StrEq("can't fetch given source scheme"));
    // An http source cannot be fetched, so any tag lookup fails on it.
    EXPECT_THAT([&] { select_roots({"quilo::x"}, {http}); }, unreadable);
    EXPECT_THAT([&] { select_default_roots({http}); }, unreadable);
}

TEST_F(roots, defaults_take_the_first_of_each_tag_installer_root_first)
{
    const apt::source one =
        fixture_index(s.root() / "one", {
                                            {"listed", "1", "quilo::installer-root, quilo::other"},
                                            {"setup-b", "1", "quilo::installer-root"},
                                            {"setup-a", "1", "quilo::installer-root"},
                                        });
    const apt::source two =
        fixture_index(s.root() / "two", {
                                            {"device-b", "1", "quilo::device-root"},
                                            {"device-a", "1", "quilo::device-root"},
                                            {"setup-c", "1", "quilo::installer-root"},
                                        });
    const apt::source three =
        fixture_index(s.root() / "three", {{"device-0", "1", "quilo::device-root"}});
    // For each tag, the first source that holds it wins, and within that source the lowest name
    // wins. That is why device-a from two beats device-0 from three. The listed package with a tag
    // list is passed over without error, and the installer root comes first.
    EXPECT_EQ(select_default_roots({one, two, three}),
              (std::vector<std::string>{"setup-a", "device-a"}));
    EXPECT_EQ(select_default_roots({three, one}),
              (std::vector<std::string>{"setup-a", "device-0"}));
    EXPECT_EQ(select_default_roots({three}), std::vector<std::string>{"device-0"});
}

TEST_F(roots, defaults_may_find_nothing)
{
    const apt::source one =
        fixture_index(s.root() / "one", {
                                            {"a", "1", ""},
                                            {"b", "1", "quilo::installer-root, quilo::device-root"},
                                            {"c", "1", "quilo::other"},
                                        });
    // Only a single tag per package counts here, so b's tag list matches neither role.
    EXPECT_EQ(select_default_roots({one}), std::vector<std::string>{});
    EXPECT_EQ(select_default_roots({}), std::vector<std::string>{});
}

}  // namespace
