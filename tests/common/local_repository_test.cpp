/*
 * Tests reprepro_repository and local_repository against a real reprepro run. Each test builds
 * .deb files in a scratch tree, points a repository at a base directory and calls includedeb. It
 * then checks conf/distributions, conf/overrides, the argument lists that
 * support::recording_reprepro logs and the Packages index reprepro writes. The constructor only
 * reads codenames. includedeb writes configuration only for a codename it does not know.
 * local_repository made from a string owns a temporary repodir, one made from a path reuses that
 * path, and a long file list is split over several reprepro calls.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/exec2/run.hpp"
#include "common/local_repository.hpp"
#include "tests/support/recording_reprepro.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Ne;
using ::testing::StartsWith;
using ::testing::Throws;

namespace {

// One distributions stanza ending in a blank line; whole files are compared against concatenations
// of these, so this text is exactly what reprepro_repository must write for a new codename.
std::string stanza(const std::string& codename)
{
    return "Codename: " + codename +
           "\nComponents: main\nArchitectures: source armhf armel amd64 x86 mips\n"
           "DebOverride: overrides\nDscOverride: overrides\n\n";
}

// Only the amd64 index of the main component is read; every check on package contents goes through
// it.
std::string packages_index(const bfs::path& basedir, const std::string& codename)
{
    return support::read_file(basedir / "dists" / codename / "main" / "binary-amd64" / "Packages");
}

TEST(reprepro_repository, loads_codenames_by_the_codename_rule)
{
    struct case_t {
        std::string distributions;
        std::set<std::string> codenames;
    };
    // Rules these cases pin down: the key is case-sensitive and needs whitespace after the colon,
    // an empty or blank value yields nothing, leading blanks are allowed, only the first word
    // counts, a trailing \r is dropped, a missing final newline is fine and other keys are
    // ignored.
    const std::vector<case_t> cases = {
        {stanza("master") + stanza("alpha"), {"alpha", "master"}},
        {"Codename:master\n", {}},
        {"codename: master\n", {}},
        {"Codename:\n", {}},
        {"Codename:   \n", {}},
        {" \tCodename: one two three\n", {"one"}},
        {"Suite: x\nCodename: a\r\nCodename: b", {"a", "b"}},
    };
    support::scratch s;
    // The same scratch tree serves every case; the file is overwritten and a fresh repository
    // constructed, so each result comes from the constructor's own read.
    for (const case_t& c : cases) {
        support::write_file(s.work() / "conf" / "distributions", c.distributions);
        reprepro_repository repo(s.work());
        EXPECT_EQ(repo.codenames, c.codenames) << c.distributions;
    }
}

// A base directory that does not exist is not an error: defaults are relative paths, the section
// is empty, and construction makes no directories.
TEST(reprepro_repository, a_missing_configuration_gives_no_codenames_and_creates_nothing)
{
    support::scratch s;
    reprepro_repository repo(s.work() / "repo");
    EXPECT_TRUE(repo.codenames.empty());
    EXPECT_EQ(repo.basedir, s.work() / "repo");
    EXPECT_EQ(repo.distributions, bfs::path("conf/distributions"));
    EXPECT_EQ(repo.overrides, bfs::path("conf/overrides"));
    EXPECT_TRUE(repo.section.empty());
    EXPECT_FALSE(bfs::exists(s.work() / "repo"));
}

TEST(reprepro_repository, includedeb_into_a_new_directory_configures_it_and_adds_the_packages)
{
    support::scratch s;
    support::package_contents beta = support::package("beta-pkg");
    // A non-default version shows that each package's own control data reaches the index.
    beta.version = "2.0";
    const bfs::path a = support::build_deb(s.root(), support::package("alpha-pkg"));
    const bfs::path b = support::build_deb(s.root(), beta);
    const bfs::path basedir = s.work() / "new" / "repo";
    support::recording_reprepro reprepro(s.root());

    reprepro_repository repo(basedir);
    // Both files go to a single reprepro call, after conf/ is created with one stanza and an empty
    // overrides file.
    repo.includedeb("master", {a, b});

    EXPECT_EQ(support::read_file(basedir / "conf" / "distributions"), stanza("master"));
    EXPECT_EQ(support::read_file(basedir / "conf" / "overrides"), "");
    EXPECT_EQ(reprepro.last_call(),
              (std::vector<std::string>{"--basedir", basedir.string(), "includedeb", "master",
                                        a.string(), b.string()}));
    const std::string index = packages_index(basedir, "master");
    EXPECT_THAT(index, HasSubstr("Package: alpha-pkg\n"));
    EXPECT_THAT(index, HasSubstr("Package: beta-pkg\n"));
    EXPECT_THAT(index, HasSubstr("Version: 2.0\n"));
}

TEST(reprepro_repository, a_section_comes_right_after_the_base_directory)
{
    support::scratch s;
    // A directory with a blank in its name shows that the path reaches reprepro as one argument.
    const bfs::path dir = s.root() / "with blank";
    bfs::create_directories(dir);
    const bfs::path deb = support::build_deb(dir, support::package("spaced"));
    support::recording_reprepro reprepro(s.root());

    reprepro_repository repo(s.work());
    // The section is set after construction; includedeb puts it as --section between --basedir and
    // the command.
    repo.section = "admin";
    repo.includedeb("master", {deb});

    EXPECT_EQ(reprepro.last_call(),
              (std::vector<std::string>{"--basedir", s.work().string(), "--section", "admin",
                                        "includedeb", "master", deb.string()}));
    EXPECT_THAT(packages_index(s.work(), "master"), HasSubstr("Section: admin\n"));
}

TEST(reprepro_repository, a_new_codename_rewrites_every_stanza_in_order_and_keeps_the_overrides)
{
    support::scratch s;
    const bfs::path deb = support::build_deb(s.root(), support::package("pkg"));
    support::write_file(s.work() / "conf" / "distributions", stanza("master") + stanza("alpha"));
    const std::string overrides = "* Tag quilo::kept\n";
    support::write_file(s.work() / "conf" / "overrides", overrides);

    reprepro_repository repo(s.work());
    // beta is unknown, so the file is rewritten with all codenames in sorted set order, not
    // appended to. The overrides file is left as it was, and its wildcard Tag line still applies
    // to the new codename.
    repo.includedeb("beta", {deb});

    EXPECT_EQ(support::read_file(s.work() / "conf" / "distributions"),
              stanza("alpha") + stanza("beta") + stanza("master"));
    EXPECT_EQ(support::read_file(s.work() / "conf" / "overrides"), overrides);
    EXPECT_THAT(packages_index(s.work(), "beta"), HasSubstr("Tag: quilo::kept\n"));
}

TEST(reprepro_repository, a_known_codename_writes_no_configuration)
{
    support::scratch s;
    const bfs::path deb = support::build_deb(s.root(), support::package("pkg"));
    // Written by someone else: a rewrite would drop the comment.
    const std::string distributions = "# kept\n" + stanza("master");
    support::write_file(s.work() / "conf" / "distributions", distributions);
    support::write_file(s.work() / "conf" / "overrides", "");

    reprepro_repository repo(s.work());
    repo.includedeb("master", {deb});

    // A byte-for-byte match shows the file was not touched at all.
    EXPECT_EQ(support::read_file(s.work() / "conf" / "distributions"), distributions);
    EXPECT_THAT(packages_index(s.work(), "master"), HasSubstr("Package: pkg\n"));
}

TEST(reprepro_repository, a_reprepro_failure_carries_its_output_and_keeps_the_new_stanza)
{
    support::scratch s;
    // Text that is not a package makes reprepro itself fail.
    support::write_file(s.root() / "broken.deb", "not a package");
    reprepro_repository repo(s.work());
    // The thrown exec2::error carries both captured streams, labelled, plus a nonzero exit code.
    EXPECT_THAT([&] { repo.includedeb("master", {s.root() / "broken.deb"}); },
                Throws<exec2::error>(
                    AllOf(support::what(AllOf(StartsWith("stdout:\n"), HasSubstr("stderr:\n"),
                                              HasSubstr("broken.deb"))),
                          support::code_value(Ne(0)))));
    // The stanza written before the failing run is not rolled back.
    EXPECT_EQ(support::read_file(s.work() / "conf" / "distributions"), stanza("master"));
}

TEST(local_repository, zarn_efi_form_lives_in_a_repodir_that_goes_with_it)
{
    support::scratch s;
    // With the temporary directory set to s.tmp(), the repodir must appear directly inside it.
    support::scoped_tmpdir env(s.tmp());
    const bfs::path deb = support::build_deb(s.root(), support::package("pkg"));
    bfs::path basedir;
    {
        local_repository repository(std::string("master"));
        basedir = repository.repo.basedir;
        EXPECT_EQ(repository.dist, "master");
        EXPECT_EQ(basedir.parent_path(), s.tmp());
        EXPECT_EQ(basedir.filename().string().rfind("repodir-", 0), 0u) << basedir;
        EXPECT_TRUE(bfs::is_directory(basedir));
        // Construction only makes the directory; configuration comes with the first includedeb.
        EXPECT_TRUE(bfs::is_empty(basedir));
        repository.repo.includedeb(repository.dist, {deb});
        EXPECT_THAT(packages_index(basedir, "master"), HasSubstr("Package: pkg\n"));
    }
    // Leaving the scope removes the repodir, and expect_clean checks nothing else was left in the
    // scratch tree.
    EXPECT_FALSE(bfs::exists(basedir));
    s.expect_clean();
}

TEST(local_repository, pravel_form_uses_the_given_directory_and_leaves_it)
{
    support::scratch s;
    support::scoped_tmpdir env(s.tmp());
    const bfs::path deb = support::build_deb(s.root(), support::package("pkg"));
    const bfs::path archive = s.work() / ".pravel" / "archive";
    support::write_file(archive / "conf" / "distributions", stanza("master") + stanza("other"));
    support::write_file(archive / "conf" / "overrides", "");
    {
        // The given path is used as the base directory and its existing codenames are read; dist
        // comes out as master here.
        local_repository repository(archive);
        EXPECT_EQ(repository.repo.basedir, archive);
        EXPECT_EQ(repository.dist, "master");
        EXPECT_EQ(repository.repo.codenames, (std::set<std::string>{"master", "other"}));
        repository.repo.includedeb(repository.dist, {deb});
    }
    // The directory and the added package outlive the object.
    EXPECT_THAT(packages_index(archive, "master"), HasSubstr("Package: pkg\n"));
    s.expect_clean();
}

TEST(local_repository, any_number_of_package_files_is_added_by_batches_that_fit)
{
    support::scratch s;
    support::scoped_tmpdir env(s.tmp());
    const bfs::path deb = support::build_deb(s.root(), support::package("small"));
    // Copies under paths of 200 characters, more together than one command line holds.
    const std::size_t path_length = 200;
    // sysconf returns long, hence min<long>; the cap is 6 MiB. For an ARG_MAX of 2097152, count =
    // 2097152 / 200 * 11 / 10 = 11533 paths of 200 characters, 2306600 in all, which is above the
    // limit.
    const std::size_t limit = std::min<long>(sysconf(_SC_ARG_MAX), 6 << 20);
    const std::size_t count = limit / path_length * 11 / 10;
    // A 120-character directory leaves room for the padded names.
    const bfs::path dir = s.root() / std::string(120, 'd');
    bfs::create_directories(dir);
    std::vector<bfs::path> files;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = std::to_string(i) + ".deb";
        // Pads with 'p' in front so that directory, slash and name come to exactly 200 characters,
        // e.g. 120 + 1 + 73 'p' + "5.deb".
        name.insert(0, path_length - dir.string().size() - 1 - name.size(), 'p');
        files.push_back(dir / name);
        names.push_back(files.back().string());
        // Hard links make every name the same package without copying its contents.
        bfs::create_hard_link(deb, files.back());
    }
    ASSERT_EQ(names.back().size(), path_length);
    support::recording_reprepro reprepro(s.root());
    {
        local_repository repository(std::string("master"));
        const std::string basedir = repository.repo.basedir.string();
        repository.repo.includedeb(repository.dist, files);
        // The packages index is made anew by each batch: the package is there once.
        const std::string index = packages_index(repository.repo.basedir, "master");
        // The first and last matches are equal only if there is at most one; the next line proves
        // there is one.
        EXPECT_EQ(index.find("Package: small\n"), index.rfind("Package: small\n"));
        EXPECT_THAT(index, HasSubstr("Package: small\n"));

        // Every file once, in order, over several runs of the same command.
        const std::vector<std::string> command{"--basedir", basedir, "includedeb", "master"};
        std::vector<std::string> given;
        std::size_t calls = 0;
        // The log holds one argument per line, with a line "--" closing each call.
        std::istringstream log(reprepro.log());
        std::vector<std::string> call;
        for (std::string line; std::getline(log, line);) {
            if (line != "--") {
                call.push_back(line);
                continue;
            }
            ++calls;
            // Every call has to carry at least one file after the fixed command.
            ASSERT_GT(call.size(), command.size());
            EXPECT_TRUE(std::equal(command.begin(), command.end(), call.begin()));
            given.insert(given.end(), call.begin() + command.size(), call.end());
            call.clear();
        }
        EXPECT_GT(calls, 1u);
        // The files of all calls concatenated must equal the input in order, so none is dropped,
        // repeated or reordered.
        EXPECT_EQ(given, names);
    }
    s.expect_clean();
}

// An override file of several lines, which pravel's own command line never writes.
TEST(reprepro_repository, write_overrides_replaces_the_file_by_its_lines)
{
    support::scratch s;
    // The base directory does not exist yet; write_overrides creates the path to conf/overrides.
    reprepro_repository repo(s.work() / "new" / "repo");
    repo.write_overrides({{"*", "Tag", "t"}, {"pkg", "Section", "admin"}});
    bfs::path file = s.work() / "new" / "repo" / "conf" / "overrides";
    // Each entry becomes one line of its three fields joined by single spaces.
    EXPECT_EQ(support::read_file(file), "* Tag t\npkg Section admin\n");
    repo.write_overrides({});
    // An empty list truncates the file to zero bytes.
    EXPECT_EQ(bfs::file_size(file), 0u);
}

}  // namespace
