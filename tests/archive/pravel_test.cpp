// pravel as a program: the build context, adding, sections and tags, fetching with multistrap
// and the ISO image, with the real reprepro, multistrap and genisoimage.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/control.hpp"
#include "common/fs/unique_fd.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/support.hpp"
#include "tests/support/temp_listing.hpp"

namespace bfs = boost::filesystem;
using support::run_result;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

class pravel_test : public testing::Test {
protected:
    void SetUp() override
    {
        if (!support::is_root())
            GTEST_SKIP() << "needs root (reprepro and multistrap run as root here)";
        debs = s.root() / "debs";
        bfs::create_directories(debs);
    }

    // Runs pravel in the working directory with its own TMPDIR, plus `env`.
    run_result pravel(std::vector<std::string> args, std::map<std::string, std::string> env = {})
    {
        args.insert(args.begin(), PRAVEL_BIN);
        auto all = s.env();
        all.insert(env.begin(), env.end());
        return support::run(args, all, s.work());
    }

    // A run that must succeed and say nothing.
    void ok(const std::vector<std::string>& args, std::map<std::string, std::string> env = {})
    {
        run_result r = pravel(args, env);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << "\n" << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        s.expect_clean();
    }

    bfs::path deb(const std::string& name, const std::string& depends = {})
    {
        support::package_contents contents;
        contents.name = name;
        contents.depends = depends;
        return support::build_deb(debs, contents);
    }

    bfs::path archive() const { return s.work() / ".pravel" / "archive"; }

    // What .pravel holds beside the repository: nothing once a run has ended.
    std::vector<std::string> beside_archive() const
    {
        std::vector<std::string> names;
        for (const bfs::directory_entry& entry : bfs::directory_iterator(s.work() / ".pravel"))
            if (entry.path().filename() != "archive")
                names.push_back(entry.path().filename().string());
        return names;
    }

    // The Packages index of a distribution of the context, by package name.
    std::map<std::string, control_paragraph> index(const std::string& dist = "master") const
    {
        std::map<std::string, control_paragraph> result;
        bfs::path file = archive() / "dists" / dist / "main" / "binary-amd64" / "Packages";
        if (!bfs::exists(file))
            return result;
        std::istringstream in(support::read_file(file));
        for (const auto& p : parse_control_file(in))
            result[package_name(p)] = p;
        return result;
    }

    std::vector<std::string> names(const std::string& dist = "master") const
    {
        std::vector<std::string> result;
        for (const auto& [name, p] : index(dist))
            result.push_back(name);
        return result;
    }

    std::string field(const std::string& package, const std::string& name) const
    {
        auto all = index();
        if (!all.count(package))
            return "<no package " + package + ">";
        auto it = all[package].find(name);
        return it == all[package].end() ? "<none>" : it->second;
    }

    std::string overrides() const { return support::read_file(archive() / "conf" / "overrides"); }

    // Both files of conf/ that pravel writes, to compare byte for byte.
    std::vector<std::string> conf_files() const
    {
        std::vector<std::string> files;
        for (const char* name : {"distributions", "overrides"}) {
            const bfs::path file = archive() / "conf" / name;
            files.push_back(bfs::exists(file) ? support::read_file(file) : "<missing>");
        }
        return files;
    }

    // A directory with a script `name` that logs its arguments (one a line, then "--") into
    // `log` and then runs `then`; for the PATH of a child.
    bfs::path wrapper(const std::string& name, const std::string& then)
    {
        bfs::path bin = s.root() / "bin";
        support::write_file(bin / name,
                            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " +
                                (s.root() / "log").string() + "\necho -- >> " +
                                (s.root() / "log").string() + "\n" + then + "\n",
                            0755);
        return bin;
    }
    std::map<std::string, std::string> path_first(const bfs::path& bin) const
    {
        return {{"PATH", support::path_before({bin})}};
    }
    std::string log() const { return support::read_file(s.root() / "log"); }

    // The fault wrapper (tests/support/faults/wrapper) as reprepro, acting at its call `call`
    // as `how` says; its count starts again at each fresh_counts().
    std::map<std::string, std::string> reprepro_fault(int call, const std::string& how)
    {
        const bfs::path bin = s.root() / "faults";
        if (!bfs::exists(bin / "reprepro")) {
            bfs::create_directories(bin);
            bfs::create_symlink(bfs::path(ZARN_TESTS_DIR) / "support/faults/wrapper",
                                bin / "reprepro");
        }
        return {{"PATH", support::path_before({bin})},
                {"FAULT_COUNTS", counts().string()},
                {"FAULT_PROGRAM", "reprepro"},
                {"FAULT_CALL", std::to_string(call)},
                {"FAULT_HOW", how}};
    }
    bfs::path counts() const { return s.root() / "counts"; }
    void fresh_counts() const
    {
        bfs::remove_all(counts());
        bfs::create_directories(counts());
    }

    // pravel raises SIGTERM right after a rename to a file named `name`, from the one after
    // the first `after` on.
    static std::map<std::string, std::string> rename_signal(const std::string& name, int after = 0)
    {
        return {{"LD_PRELOAD", FAULT_PRELOAD},
                {"FAULT_EXE", "pravel"},
                {"FAULT_RENAME_SIGNAL", name},
                {"FAULT_AFTER", std::to_string(after)}};
    }

    // So much environment that no command line has room for a second package file beside it:
    // pravel then runs reprepro once for each package file.
    static std::map<std::string, std::string> one_file_a_batch()
    {
        // The limit pravel takes and what it keeps spare on a command line
        // (common/argument_batches.cpp).
        const long limit = std::clamp(::sysconf(_SC_ARG_MAX), 128L * 1024, 6L * 1024 * 1024);
        const long spare = 16 * 1024;
        std::map<std::string, std::string> env;
        // No one string may be longer than 32 pages.
        for (long left = limit - spare; left > 0; left -= 64 * 1024)
            env["PADDING_" + std::to_string(env.size())] =
                std::string(static_cast<std::size_t>(std::min(left, 64L * 1024)), 'x');
        return env;
    }

    // The Packages index of a distribution byte for byte, "<missing>" when there is none.
    std::string packages_file(const std::string& dist = "master") const
    {
        const bfs::path file = archive() / "dists" / dist / "main" / "binary-amd64" / "Packages";
        return bfs::exists(file) ? support::read_file(file) : "<missing>";
    }

    // The packages of a distribution as reprepro's database lists them.
    std::vector<std::string> listed(const std::string& dist = "master") const
    {
        const run_result r =
            support::run({"/usr/bin/reprepro", "--basedir", archive().string(), "list", dist});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> result;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line.substr(line.find(": ") + 2));
            std::string name;
            words >> name;
            result.push_back(name);
        }
        return result;
    }

    // The runs `pravel <args>` started at once in the working directory while the test holds
    // the context's lock, which it lets go once each of them says that it waits, and the first
    // `terminated` of them have been sent SIGTERM and have ended.
    std::vector<run_result> at_once(const std::vector<std::vector<std::string>>& runs,
                                    std::size_t terminated = 0)
    {
        const bfs::path dir = s.root() / "at-once";
        bfs::create_directories(dir);
        const auto file = [&](std::size_t i, const char* kind) {
            return dir / (std::to_string(i) + kind);
        };
        std::string script, waits_for;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            script += std::string("'") + PRAVEL_BIN + "'";
            for (const std::string& arg : runs[i])
                script += " '" + arg + "'";
            script += " >'" + file(i, ".out").string() + "' 2>'" + file(i, ".err").string() +
                      "' & echo $! >'" + file(i, ".pid").string() + "'\n";
            waits_for += "wait $(cat '" + file(i, ".pid").string() + "'); echo $? >'" +
                         file(i, ".rc").string() + "'\n";
        }
        fs::unique_fd held(
            ::open((s.work() / ".pravel").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_EQ(::flock(held.get(), LOCK_EX), 0);
        std::thread started([&] {
            support::run({"/bin/bash", "-c", script + waits_for}, s.env(), s.work());
        });
        const auto text = [&](std::size_t i, const char* kind) {
            return bfs::exists(file(i, kind)) ? support::read_file(file(i, kind)) : std::string();
        };
        // Bounded, so that a run that does not wait fails the test instead of stalling it.
        const auto until = [](const std::function<bool()>& done) {
            for (int tries = 0; tries < 1200 && !done(); ++tries)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        };
        until([&] {
            for (std::size_t i = 0; i < runs.size(); ++i)
                if (text(i, ".err").find(waits) == std::string::npos)
                    return false;
            return true;
        });
        for (std::size_t i = 0; i < terminated; ++i)
            ::kill(std::stoi(text(i, ".pid")), SIGTERM);
        until([&] { return terminated == 0 || !text(terminated - 1, ".rc").empty(); });
        held.reset();
        started.join();
        std::vector<run_result> results;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            run_result r;
            r.status = std::stoi(text(i, ".rc"));
            r.out = text(i, ".out");
            r.err = text(i, ".err");
            results.push_back(r);
        }
        return results;
    }
    static constexpr const char* waits =
        "the build context .pravel is in use by another pravel run: waiting for it to end\n";

    support::scratch s;
    bfs::path debs;
};

TEST_F(pravel_test, begin_makes_an_empty_context_once_and_end_removes_it)
{
    ok({"begin"});
    EXPECT_EQ(support::list_tree(s.work()),
              (std::vector<std::string>{".pravel", ".pravel/archive"}));

    run_result again = pravel({"begin"});
    EXPECT_NE(again.status, 0);
    EXPECT_EQ(again.err, "path .pravel/archive already exists\n");
    EXPECT_EQ(support::list_tree(s.work()),
              (std::vector<std::string>{".pravel", ".pravel/archive"}));

    ok({"end"});
    EXPECT_FALSE(bfs::exists(s.work() / ".pravel"));
    ok({"end"});  // nothing to remove

    // "archive" as a regular file counts as existing too.
    support::write_file(archive(), "x");
    run_result file = pravel({"begin"});
    EXPECT_NE(file.status, 0);
    EXPECT_EQ(file.err, "path .pravel/archive already exists\n");
    s.expect_clean();
}

TEST_F(pravel_test, help_and_unmatched_command_lines)
{
    run_result help = pravel({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, StartsWith("usage:\n   pravel begin\n"));
    EXPECT_THAT(help.out, HasSubstr("   --section=<s>   override section in which to add\n"));

    const std::vector<std::vector<std::string>> refused = {
        {}, {"frobnicate"}, {"add"}, {"write"}, {"set-tag", "t"}, {"begin", "extra"}};
    for (const auto& args : refused) {
        run_result r = pravel(args);
        EXPECT_EQ(r.status, 255) << testing::PrintToString(args);
        EXPECT_THAT(r.out, HasSubstr("usage:")) << testing::PrintToString(args);
    }
    EXPECT_EQ(support::list_tree(s.work()), std::vector<std::string>{});
    s.expect_clean();
}

TEST_F(pravel_test, add_takes_package_files_and_the_package_files_of_directories)
{
    deb("a");
    bfs::path dir = s.work() / "d.deb";  // a directory, whatever its name
    bfs::create_directories(dir);
    bfs::rename(deb("c"), dir / "c_1.0_amd64.deb");
    support::write_file(dir / "notes.txt", "not a package");
    bfs::create_symlink(debs / "a_1.0_amd64.deb", s.work() / "link.deb");

    ok({"begin"});
    // Relative arguments stay relative to the working directory.
    ok({"add", "d.deb", "link.deb"});
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(field("a", "Section"), "misc");
    EXPECT_EQ(overrides(), "");

    ok({"add", "--dist=other", deb("b").string()});
    EXPECT_EQ(names("other"), std::vector<std::string>{"b"});
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "c"}));
    std::string distributions = support::read_file(archive() / "conf" / "distributions");
    EXPECT_THAT(distributions, HasSubstr("Codename: master\n"));
    EXPECT_THAT(distributions, HasSubstr("Codename: other\n"));

    // A newer version takes the old one's place, in the pool too; a file that no package
    // refers to, but that this add did not leave, stays.
    bfs::create_directories(s.root() / "newer");
    support::package_contents newer = support::package("a");
    newer.version = "2.0";
    const bfs::path a2 = support::build_deb(s.root() / "newer", newer);
    newer.name = "c";
    const run_result kept = support::run({"/usr/bin/reprepro", "--basedir", archive().string(),
                                          "--keepunreferencedfiles", "includedeb", "master",
                                          support::build_deb(s.root() / "newer", newer).string()});
    ASSERT_EQ(kept.status, 0) << kept.err;
    ok({"add", a2.string()});
    EXPECT_EQ(field("a", "Version"), "2.0");
    EXPECT_EQ(support::list_tree(archive() / "pool" / "main" / "a"),
              (std::vector<std::string>{"a", "a/a_2.0_amd64.deb"}));
    EXPECT_EQ(beside_archive(), std::vector<std::string>{});
    EXPECT_EQ(support::list_tree(archive() / "pool" / "main" / "c"),
              (std::vector<std::string>{"c", "c/c_1.0_amd64.deb", "c/c_2.0_amd64.deb"}));
}

TEST_F(pravel_test, add_takes_more_package_files_than_the_soft_limit_on_open_files)
{
    // Each file is held open from its resolution until reprepro has read it.
    constexpr int packages = 40;
    for (int i = 0; i < packages; ++i)
        deb("p" + std::to_string(i));
    ok({"begin"});
    const run_result r = support::run(
        {"/bin/sh", "-c", "ulimit -Sn 32 && exec \"$0\" add \"$1\"", PRAVEL_BIN, debs.string()},
        s.env(), s.work());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names().size(), static_cast<std::size_t>(packages));
    s.expect_clean();
}

TEST_F(pravel_test, add_refuses_anything_but_package_files_and_directories)
{
    deb("a");
    support::write_file(s.work() / "pkg.DEB", "x");
    support::write_file(s.work() / "pkg.deb.txt", "x");
    for (const std::string bad : {"pkg.DEB", "pkg.deb.txt", "missing.deb"}) {
        run_result r = pravel({"add", (debs / "a_1.0_amd64.deb").string(), bad});
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.err, "invalid path: " + bad + "\n");
        EXPECT_EQ(names(), std::vector<std::string>{}) << bad;
        s.expect_clean();
    }
}

TEST_F(pravel_test, sections_given_when_adding_and_changed_afterwards)
{
    deb("a");
    deb("b");
    ok({"begin"});
    ok({"add", "--section=utils", debs.string()});
    EXPECT_EQ(field("a", "Section"), "utils");
    EXPECT_EQ(field("b", "Section"), "utils");

    ok({"set-section", "admin", "a"});
    EXPECT_EQ(field("a", "Section"), "admin");
    EXPECT_EQ(field("b", "Section"), "utils");

    // An empty section re-adds without one: the package's own section comes back.
    ok({"set-section", "", "a", "b"});
    EXPECT_EQ(field("a", "Section"), "misc");
    EXPECT_EQ(field("b", "Section"), "misc");
    ok({"add", "--section=", debs.string()});
    EXPECT_EQ(field("a", "Section"), "misc");
}

TEST_F(pravel_test, tags_through_the_override_file)
{
    deb("a");
    deb("b");
    deb("c");
    ok({"begin"});
    // Right after begin there is no conf/ yet: the override is in force for this very add.
    ok({"add", "--tag=first", (debs / "a_1.0_amd64.deb").string()});
    EXPECT_EQ(overrides(), "* Tag first\n");
    EXPECT_EQ(field("a", "Tag"), "first");

    // Without a tag the override stays and applies to new packages.
    ok({"add", "--tag=", (debs / "b_1.0_amd64.deb").string()});
    EXPECT_EQ(overrides(), "* Tag first\n");
    EXPECT_EQ(field("b", "Tag"), "first");

    ok({"set-tag", "second", "a"});
    EXPECT_EQ(overrides(), "* Tag second\n");
    EXPECT_EQ(field("a", "Tag"), "second");
    EXPECT_EQ(field("b", "Tag"), "first");

    ok({"set-tag", "", "a", "b"});
    EXPECT_EQ(overrides(), "");
    EXPECT_EQ(field("a", "Tag"), "<none>");
    EXPECT_EQ(field("b", "Tag"), "<none>");
    ok({"add", (debs / "c_1.0_amd64.deb").string()});
    EXPECT_EQ(field("c", "Tag"), "<none>");
}

TEST_F(pravel_test, reprepro_and_genisoimage_command_lines)
{
    deb("a");
    deb("b");
    // Each also lists what the run keeps in TMPDIR at that moment.
    const std::string listing = support::temp_listing_command(s.tmp(), s.root() / "listing");
    bfs::path bin = wrapper("reprepro", listing + "\nexec /usr/bin/reprepro \"$@\"");
    wrapper("genisoimage", listing + "\nexec /usr/bin/genisoimage \"$@\"");
    support::package_contents newer = support::package("a");
    newer.version = "2.0";
    bfs::create_directories(s.root() / "newer");
    const bfs::path a2 = support::build_deb(s.root() / "newer", newer);
    ok({"begin"}, path_first(bin));
    ok({"add", "--section=utils", debs.string()}, path_first(bin));
    ok({"add", a2.string()}, path_first(bin));
    ok({"set-section", "--dist=master", "admin", "b", "a"}, path_first(bin));
    ok({"write", "my image.iso"}, path_first(bin));

    std::vector<std::string> calls;
    std::istringstream in(log());
    std::string line, call;
    while (std::getline(in, line)) {
        if (line == "--") {
            calls.push_back(call);
            call.clear();
        } else {
            call += (call.empty() ? "" : " ") + line;
        }
    }
    ASSERT_EQ(calls.size(), 5u) << log();
    // The context is handed over as the directory that was checked, by its descriptor.
    const std::string held = "/proc/[0-9]+/fd/[0-9]+";
    const std::string basedir = "--basedir " + held + "/archive ";
    for (std::string& logged : calls) {
        std::smatch found;
        if (std::regex_search(logged, found, std::regex("^" + basedir)))
            logged = "--basedir <held>/archive " + found.suffix().str();
    }
    // reprepro itself deletes the file of a version that an add replaces: nothing runs after.
    // Each package file goes by a link of its own name in a directory of the run's, which
    // leads to the file held since its path was resolved.
    const std::string links = s.tmp().string() + "/packages-";
    const std::string section = "--basedir <held>/archive --section utils includedeb master ";
    EXPECT_THAT(calls[0], StartsWith(section + links));
    EXPECT_THAT(calls[0], HasSubstr("/a_1.0_amd64.deb"));
    EXPECT_THAT(calls[0], HasSubstr("/b_1.0_amd64.deb"));
    EXPECT_THAT(calls[1], StartsWith("--basedir <held>/archive includedeb master " + links));
    EXPECT_THAT(calls[1], testing::EndsWith("/" + a2.filename().string()));
    // The morgue is a fresh directory under TMPDIR, named on the command line before "remove".
    std::string morgue_prefix = "--basedir <held>/archive --morguedir " + s.tmp().string() + "/-";
    EXPECT_THAT(calls[2], StartsWith(morgue_prefix));
    EXPECT_THAT(calls[2], testing::EndsWith(" remove master b a"));
    bfs::path morgue = calls[2].substr(std::string("--basedir <held>/archive --morguedir ").size());
    morgue = morgue.string().substr(0, morgue.string().find(' '));
    // The files go back in from beside the morgue, where they were moved out of it.
    EXPECT_THAT(calls[3], StartsWith("--basedir <held>/archive --section admin includedeb master " +
                                     morgue.parent_path().string() + "/"));
    // Written under a hidden name next to the image, handed over by its descriptor, then
    // renamed over it.
    EXPECT_THAT(calls[4], testing::MatchesRegex("-o " + held + " -V APT Package Repository -r " +
                                                held + "/"));
    std::vector<std::string> top;
    for (const bfs::directory_entry& entry : bfs::directory_iterator(s.work()))
        top.push_back(entry.path().filename().string());
    EXPECT_THAT(top, testing::UnorderedElementsAre(".pravel", "my image.iso"));
    // The copy of reprepro's database, and the files of the re-add beside its morgue.
    support::expect_private_entries(s.root() / "listing", {"pravel-database-", "-"});
}

TEST_F(pravel_test, a_failed_readd_keeps_the_removed_package_files)
{
    deb("a");
    deb("b");
    ok({"add", "--section=utils", debs.string()});
    // A reprepro that removes but refuses to add.
    bfs::path bin = wrapper(
        "reprepro",
        "for a in \"$@\"; do [ \"$a\" = includedeb ] && { echo refused >&2; exit 1; }; done\n"
        "exec /usr/bin/reprepro \"$@\"");
    run_result r = pravel({"set-section", "admin", "a", "b"}, path_first(bin));
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("stderr:\nrefused\n"));
    const std::string said = "the package files to re-add are kept in ";
    auto at = r.err.find(said);
    ASSERT_NE(at, std::string::npos) << r.err;
    bfs::path kept = r.err.substr(at + said.size());
    kept = kept.string().substr(0, kept.string().find('\n'));
    EXPECT_EQ(kept.parent_path(), s.tmp());
    EXPECT_EQ(support::list_tree(kept),
              (std::vector<std::string>{"a_1.0_amd64.deb", "b_1.0_amd64.deb"}));
    EXPECT_EQ(names(), std::vector<std::string>{});
    // Nothing else is left behind, and the kept files go back in with the real reprepro.
    EXPECT_EQ(support::list_tree(s.tmp()).size(), 3u);
    run_result again = pravel({"add", kept.string()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
    bfs::remove_all(kept);
    s.expect_clean();

    // A removal that cannot run adds nothing and keeps nothing.
    run_result missing = pravel({"set-tag", "t", "a"}, {{"PATH", "/nonexistent"}});
    EXPECT_NE(missing.status, 0);
    s.expect_clean();
}

// A run that fails or is interrupted leaves the context as it was, and usable: the conf files
// and the index byte for byte, the packages that were there listed and no other, no
// distribution or package file of its own, nothing under TMPDIR; the next add takes the old
// tag, and add and write work.
TEST_F(pravel_test, failures_and_signals_leave_the_context_as_it_was_and_usable)
{
    const std::string a = deb("a").string(), b = deb("b").string(), c = deb("c").string();
    const std::string broken = (s.root() / "broken.deb").string();
    support::write_file(broken, "not a package\n");
    support::package_contents newer = support::package("a");
    newer.version = "2.0";
    bfs::create_directories(s.root() / "newer");
    const std::string a2 = support::build_deb(s.root() / "newer", newer).string();
    // Filed in the pool under its source's name, a library's with "lib" and one letter.
    support::package_contents library = support::package("libzz-tools");
    library.extra = {{"Source", "libzz (0.9)"}};
    const std::string tools = support::build_deb(s.root() / "newer", library).string();
    const auto both = [](std::map<std::string, std::string> one,
                         const std::map<std::string, std::string>& other) {
        one.insert(other.begin(), other.end());
        return one;
    };
    enum class setting { context, locked, none };
    struct failure {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string said;
        setting before = setting::context;
    };
    const std::vector<failure> cases = {
        {"SIGTERM at includedeb",
         {"add", "--dist=newdist", "--tag=x::y", b},
         reprepro_fault(1, "TERM-TOOL"),
         128 + SIGTERM,
         "interrupted by SIGTERM\n"},
        {"includedeb failing",
         {"add", "--dist=newdist", "--tag=x::y", b},
         reprepro_fault(1, "exit"),
         1,
         "fault injected at call 1"},
        {"a broken file in a new distribution",
         {"add", "--dist=newdist", b, broken},
         {},
         1,
         "broken.deb"},
        {"remove failing", {"set-tag", "new", "a"}, reprepro_fault(1, "exit"), 1, "fault injected"},
        {"remove on the lock", {"set-tag", "new", "a"}, {}, 1, "lock file", setting::locked},
        {"includedeb on the lock",
         {"add", "--dist=newdist", "--tag=x::y", b},
         {},
         1,
         "lock file",
         setting::locked},
        {"SIGTERM before the re-add",
         {"set-tag", "new", "a"},
         rename_signal("overrides"),
         128 + SIGTERM,
         "interrupted by SIGTERM\n"},
        // The signal comes while conf/ is put back, after conf/distributions: conf/overrides
        // is put back all the same, and the signal is reported afterwards.
        {"SIGTERM while putting conf/ back",
         {"add", "--dist=newdist", "--tag=x::y", b},
         both(reprepro_fault(1, "exit"), rename_signal("distributions", 1)),
         128 + SIGTERM,
         "interrupted by SIGTERM\n"},
        // reprepro has added and exported what the first batch held when the second one is met:
        // a new package, with the new tag, and a version that replaces one the context has.
        {"SIGTERM between two batches into a distribution that exists",
         {"add", "--tag=x::y", "--section=utils", a2, b},
         both(one_file_a_batch(), reprepro_fault(2, "TERM-TOOL")),
         128 + SIGTERM,
         "interrupted by SIGTERM\n"},
        {"the third batch failing",
         {"add", "--tag=x::y", a2, tools, b},
         both(one_file_a_batch(), reprepro_fault(3, "exit")),
         1,
         "fault injected at call 3"},
        {"set-tag without a context",
         {"set-tag", "new", "a"},
         {},
         1,
         "no build context: .pravel/archive is not a directory",
         setting::none},
        {"add without a context, failing",
         {"add", "--tag=x::y", b},
         reprepro_fault(1, "exit"),
         1,
         "fault injected",
         setting::none},
    };
    const std::vector<std::string> only_a = {"main", "main/a", "main/a/a",
                                             "main/a/a/a_1.0_amd64.deb"};
    for (const failure& f : cases) {
        SCOPED_TRACE(f.name);
        ok({"end"});
        if (f.before != setting::none) {
            ok({"begin"});
            ok({"add", "--tag=old", a});
        }
        const std::vector<std::string> conf = conf_files();
        const std::string packages = packages_file();
        const bfs::path lock = archive() / "db" / "lockfile";
        if (f.before == setting::locked)
            support::write_file(lock, "");
        fresh_counts();
        const run_result r = pravel(f.args, f.env);
        bfs::remove(lock);
        EXPECT_EQ(r.status, f.status) << r.err;
        EXPECT_THAT(r.err, HasSubstr(f.said));
        EXPECT_THAT(r.err, testing::Not(HasSubstr("warning")));
        EXPECT_THAT(r.err, testing::Not(HasSubstr("kept in")));
        s.expect_clean();
        if (f.before == setting::none) {
            EXPECT_FALSE(bfs::exists(s.work() / ".pravel"));
        } else {
            EXPECT_EQ(conf_files(), conf);
            EXPECT_EQ(listed(), std::vector<std::string>{"a"});
            EXPECT_EQ(packages_file(), packages);
            EXPECT_EQ(field("a", "Tag"), "old");
            EXPECT_EQ(support::list_tree(archive() / "pool"), only_a);
            EXPECT_EQ(beside_archive(), std::vector<std::string>{});
            EXPECT_EQ(support::list_tree(archive() / "dists").front(), "master");
            EXPECT_FALSE(bfs::exists(archive() / "dists" / "newdist"));
        }

        ok({"add", c});
        ok({"write", "out.iso"});
        if (f.before != setting::none) {
            EXPECT_EQ(listed(), (std::vector<std::string>{"a", "c"}));
            EXPECT_EQ(field("c", "Tag"), "old");
        } else {
            EXPECT_EQ(listed(), std::vector<std::string>{"c"});
        }
    }
}

// The clean-up after a failure runs reprepro too; when that fails, it says so beside the
// failure that ended the run. An export that fails keeps the added files in the pool, since
// the indices may name them. A database that cannot be put back leaves its copy kept, and
// named.
TEST_F(pravel_test, a_clean_up_that_fails_is_a_warning_beside_the_failure)
{
    const std::string a = deb("a").string(), b = deb("b").string(), c = deb("c").string();
    support::package_contents newer = support::package("a");
    newer.version = "2.0";
    bfs::create_directories(s.root() / "newer");
    const std::string a2 = support::build_deb(s.root() / "newer", newer).string();
    ok({"add", a});
    // A reprepro whose export fails, and whose includedeb fails after its work when asked.
    const bfs::path bin =
        wrapper("reprepro",
                "for a in \"$@\"; do [ \"$a\" = export ] && { echo refused >&2; exit 3; }; done\n"
                "/usr/bin/reprepro \"$@\" || exit\n"
                "for a in \"$@\"; do [ \"$a\" = includedeb ] && [ -n \"$AFTER_ITS_WORK\" ] &&\n"
                "  { echo failed after its work >&2; exit 1; }; done\n"
                "exit 0");
    const std::map<std::string, std::string> crowded = one_file_a_batch();
    struct double_fault {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        bfs::path exporter;  // the reprepro that pravel runs
        std::string said;
    };
    // The first batch goes in through the real reprepro, the second fails.
    std::map<std::string, std::string> second_batch = reprepro_fault(2, "exit");
    second_batch.insert(crowded.begin(), crowded.end());
    second_batch["PATH"] = support::path_before({s.root() / "faults", bin});
    const std::vector<double_fault> cases = {
        {"the second batch into a new distribution",
         {"add", "--dist=newdist", b, c},
         second_batch,
         s.root() / "faults" / "reprepro",
         "fault injected at call 2"},
        // Its index names the new version and the new package, its database is put back.
        {"includedeb failing after its work",
         {"add", a2, b},
         {{"PATH", support::path_before({bin})}, {"AFTER_ITS_WORK", "1"}},
         bin / "reprepro",
         "failed after its work"},
    };
    for (const double_fault& f : cases) {
        SCOPED_TRACE(f.name);
        fresh_counts();
        const run_result refused = pravel(f.args, f.env);
        EXPECT_EQ(refused.status, 1);
        EXPECT_THAT(refused.err,
                    StartsWith("warning: could not export the indices of .pravel/archive: " +
                               f.exporter.string() + " failed with code 3\n"));
        EXPECT_THAT(refused.err, HasSubstr("refused\n"));
        EXPECT_THAT(refused.err,
                    HasSubstr("warning: the package files added stay in .pravel/archive/pool, as "
                              "the indices of .pravel/archive may still name them\n"));
        EXPECT_THAT(refused.err, HasSubstr(f.said));
        EXPECT_EQ(listed(), std::vector<std::string>{"a"});
        for (const auto& [name, p] : index())
            EXPECT_TRUE(bfs::exists(archive() / p.at("Filename"))) << p.at("Filename");
        // The database's own file too, which a replacing version had taken out.
        EXPECT_TRUE(bfs::exists(archive() / "pool/main/a/a/a_1.0_amd64.deb"));
        s.expect_clean();
    }

    // The staged copy of packages.db cannot be written.
    std::map<std::string, std::string> env = reprepro_fault(2, "exit");
    env.insert(crowded.begin(), crowded.end());
    env.insert({{"LD_PRELOAD", FAULT_PRELOAD},
                {"FAULT_EXE", "pravel"},
                {"FAULT_WRITE_FILE", ".packages.db-*"}});
    fresh_counts();
    const run_result lost = pravel({"add", "--tag=new", b, c}, env);
    EXPECT_EQ(lost.status, 1);
    EXPECT_THAT(lost.err, StartsWith("warning: could not restore reprepro's database "
                                     ".pravel/archive/db: "));
    EXPECT_THAT(lost.err, HasSubstr("No space left on device"));
    EXPECT_THAT(lost.err, HasSubstr("fault injected at call 2"));
    const std::string said = "warning: reprepro's database as it was is kept in ";
    const auto at = lost.err.find(said);
    ASSERT_NE(at, std::string::npos) << lost.err;
    bfs::path kept = lost.err.substr(at + said.size());
    kept = kept.string().substr(0, kept.string().find('\n'));
    EXPECT_EQ(kept.parent_path(), s.tmp());
    // It is the database as it was: reprepro reads it as the one that lists a alone.
    const run_result old = support::run({"/usr/bin/reprepro", "--basedir", archive().string(),
                                         "--dbdir", kept.string(), "list", "master"});
    EXPECT_EQ(old.out, "master|main|amd64: a 1.0\n") << old.err;
    bfs::remove_all(kept);
    s.expect_clean();
}

// A signal that meets set-tag or set-section once packages are being taken out lets the
// change finish, and the run reports it done; met before, nothing changes (above).
TEST_F(pravel_test, a_signal_during_the_readd_lets_the_change_finish)
{
    deb("a");
    deb("b");
    ok({"add", "--tag=old", debs.string()});
    struct moment {
        std::vector<std::string> args;
        int call;  // of reprepro: 1 removes, 2 adds again
        std::string how;
        std::string tag, section;  // of a afterwards
    };
    for (const moment& m :
         {moment{{"set-tag", "first", "a"}, 1, "TERM-TOOL", "first", "misc"},
          moment{{"set-tag", "second", "a"}, 2, "TERM-TOOL", "second", "misc"},
          moment{{"set-section", "admin", "a"}, 1, "INT-GROUP", "second", "admin"}}) {
        SCOPED_TRACE(testing::PrintToString(m.args) + " at call " + std::to_string(m.call));
        fresh_counts();
        const run_result r = pravel(m.args, reprepro_fault(m.call, m.how));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(overrides(), "* Tag " + m.tag + "\n");
        EXPECT_EQ(field("a", "Tag"), m.tag);
        EXPECT_EQ(field("a", "Section"), m.section);
        EXPECT_EQ(field("b", "Tag"), "old");
        EXPECT_EQ(listed(), (std::vector<std::string>{"a", "b"}));
        s.expect_clean();
    }
}

TEST_F(pravel_test, careless_runs_are_refused_and_change_nothing)
{
    deb("a");
    const std::string b = deb("b").string();
    bfs::create_directories(s.work() / "empty");
    // Package files whose name dpkg-deb reads no name from: no control file, or one without
    // Package.
    const bfs::path odd = s.root() / "odd";
    bfs::create_directories(odd);
    support::sh("cd '" + odd.string() +
                "' && mkdir -p c n && echo x > c/md5sums && echo 2.0 > debian-binary"
                " && printf 'Version: 1.0\\nArchitecture: amd64\\n' > n/control"
                " && tar -czf data.tar.gz -T /dev/null"
                " && tar -czf control.tar.gz -C c ./md5sums"
                " && ar rc nocontrol.deb debian-binary control.tar.gz data.tar.gz"
                " && tar -czf control.tar.gz -C n ./control"
                " && ar rc nameless.deb debian-binary control.tar.gz data.tar.gz");
    const std::string nocontrol = (odd / "nocontrol.deb").string();
    const std::string nameless = (odd / "nameless.deb").string();
    ok({"add", "--tag=old", (debs / "a_1.0_amd64.deb").string()});
    const std::vector<std::string> before = conf_files();
    const bfs::path refusing = wrapper(
        "reprepro",
        "for a in \"$@\"; do [ \"$a\" = includedeb ] && { echo refused >&2; exit 1; }; done\n"
        "exec /usr/bin/reprepro \"$@\"");
    const std::map<std::string, std::string> no_path = {{"PATH", "/nonexistent"}};
    struct careless {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::vector<std::string> said;
    };
    const std::vector<careless> cases = {
        {{"set-tag", "quilo::a\nfoo Essential yes", "a"},
         {},
         {"invalid <tag> \"quilo::a\\nfoo Essential yes\": it holds a control character"}},
        {{"add", "--tag=x\n* Priority required", b}, {}, {"invalid --tag \"x\\n* Priority"}},
        {{"add", "--section=s\tt", b}, {}, {"invalid --section \"s\\x09t\""}},
        {{"set-section", " ", "a"}, {}, {"invalid <section> \" \": it is blank"}},
        {{"add", "--dist=", b}, {}, {"invalid --dist \"\": a distribution name is letters"}},
        {{"add", "--dist=../x", b}, {}, {"invalid --dist \"../x\""}},
        {{"set-tag", "--dist=a b", "t", "a"}, {}, {"invalid --dist \"a b\""}},
        {{"set-tag", "--dist=nodist", "T", "a"},
         {},
         {"Cannot find definition of distribution 'nodist'"}},
        {{"set-tag", "T", "nosuch"}, {}, {"no package nosuch in distribution master"}},
        {{"add", "--tag=T", "--dist=new", "missing.deb"}, {}, {"invalid path: missing.deb"}},
        {{"add", "--tag=T", "--dist=new", "empty"}, {}, {"no package files (*.deb) in empty"}},
        {{"add", "--tag=T", b, nocontrol},
         {},
         {"refusing the package " + nocontrol + ": its control file cannot be read"}},
        {{"add", "--tag=T", "--dist=new", nameless, b},
         {},
         {"refusing the package " + nameless + ": its control file names no package"}},
        // Before multistrap, whose message would bury it.
        {{"add", "--dist=new", "--root=a", "copy:///srv/my\trepo,master,main"},
         {},
         {"source holds a blank in its path, which APT cannot take: \"copy:///srv/my\trepo,"}},
        {{"add", "--dist=new", "--root=a", "copy:///srv/none,master,main"},
         {},
         {"no Packages index for the source \"copy:///srv/none,master,main\": can't read "
          "/srv/none/dists/master/main/binary-amd64/Packages: No such file or directory\n"}},
        {{"add", "--dist=new", "--root=a", "copy:///srv/my repo,master,main"},
         {},
         {"no Packages index for the source \"copy:///srv/my repo,master,main\"",
          "; a blank ends the path as a comma does: this line's path is /srv/my, its suite "
          "repo, its component master,main\n"}},
        {{"add", "--tag=T", "--dist=new", b}, path_first(refusing), {"refused"}},
        {{"add", "--tag=T", b}, no_path, {"reprepro: not found on PATH"}},
        {{"set-section", "admin", "a"}, no_path, {"reprepro: not found on PATH"}},
        {{"write", "out.iso"}, no_path, {"genisoimage: not found on PATH"}},
    };
    for (const careless& c : cases) {
        const std::string name = testing::PrintToString(c.args);
        run_result r = pravel(c.args, c.env);
        EXPECT_NE(r.status, 0) << name;
        for (const std::string& text : c.said)
            EXPECT_THAT(r.err, HasSubstr(text)) << name;
        EXPECT_EQ(conf_files(), before) << name;
        EXPECT_EQ(field("a", "Tag"), "old") << name;
        EXPECT_EQ(names("new"), std::vector<std::string>{}) << name;
        s.expect_clean();
    }
    EXPECT_FALSE(bfs::exists(s.work() / "out.iso"));
}

TEST_F(pravel_test, a_conf_file_that_cannot_be_written_ends_the_run_as_it_was)
{
    deb("a");
    const std::string b = deb("b").string();
    ok({"add", "--tag=old", (debs / "a_1.0_amd64.deb").string()});
    const std::vector<std::string> before = conf_files();
    struct fault {
        const char* written;  // what the fault library sees: the staged copy beside the file
        std::vector<std::string> args;
        const char* named;
    };
    for (const fault& f :
         {fault{".overrides-*", {"set-tag", "new", "a"}, "conf/overrides"},
          fault{".overrides-*", {"add", "--tag=new", b}, "conf/overrides"},
          fault{".distributions-*", {"add", "--dist=other", b}, "conf/distributions"}}) {
        const std::string name = testing::PrintToString(f.args);
        run_result r = pravel(f.args, {{"LD_PRELOAD", FAULT_PRELOAD},
                                       {"FAULT_EXE", "pravel"},
                                       {"FAULT_WRITE_FILE", f.written}});
        EXPECT_NE(r.status, 0) << name;
        EXPECT_THAT(r.err, HasSubstr(f.named)) << name;
        EXPECT_THAT(r.err, HasSubstr("No space left on device")) << name;
        EXPECT_EQ(conf_files(), before) << name;
        EXPECT_EQ(names(), std::vector<std::string>{"a"}) << name;
        EXPECT_EQ(field("a", "Tag"), "old") << name;
        EXPECT_EQ(names("other"), std::vector<std::string>{}) << name;
        EXPECT_EQ(support::list_tree(archive() / "conf"),
                  (std::vector<std::string>{"distributions", "overrides"}))
            << name;
        s.expect_clean();
    }
}

TEST_F(pravel_test, add_root_fetches_the_root_and_its_dependencies)
{
    std::vector<bfs::path> pool = {deb("root", "dep"), deb("dep"), deb("other"), deb("second")};
    std::string source = support::make_repository(s.root() / "served/src", pool);
    // The same repository over http: apt downloads into a directory of the run's, out of reach
    // of its download user; it says so, downloads as root and goes on.
    const support::http_server server(s.root() / "served", s.root() / "http.log");
    // apt-get (multistrap's) and reprepro list what the run keeps in TMPDIR while they work.
    const bfs::path bin = s.root() / "listers", listing = s.root() / "listing";
    support::write_temp_listing_wrappers(bin, {"apt-get", "reprepro"}, s.tmp(), listing);
    for (const std::string& line : {source, server.url() + "/src,master,main"}) {
        SCOPED_TRACE(line);
        ok({"begin"});
        ok({"add", "--tag=fetched", "--section=base", "--root=root", "--root=second", line},
           path_first(bin));
        EXPECT_EQ(names(), (std::vector<std::string>{"dep", "root", "second"}));
        EXPECT_EQ(field("dep", "Tag"), "fetched");
        EXPECT_EQ(field("root", "Section"), "base");
        ok({"end"});
    }
    EXPECT_THAT(support::read_file(s.root() / "http.log"),
                HasSubstr("GET /src/pool/main/r/root/root_1.0_amd64.deb"));
    support::expect_private_entries(listing, {"pravel-fetch-", "multistrap-"});
}

TEST_F(pravel_test, add_root_failures_leave_nothing_behind)
{
    std::string source = support::make_repository(s.root() / "src", {deb("root")});
    // A bad line stops the run before multistrap: its message would be multistrap's.
    run_result bad = pravel({"add", "--root=root", source, "copy:///nowhere"});
    EXPECT_NE(bad.status, 0);
    EXPECT_EQ(bad.err, "can't parse given apt::source\n");
    EXPECT_EQ(support::list_tree(s.work()), std::vector<std::string>{});
    s.expect_clean();

    run_result unknown = pravel({"add", "--root=nosuchpackage", source});
    EXPECT_NE(unknown.status, 0);
    EXPECT_THAT(unknown.err,
                StartsWith("/usr/sbin/multistrap --file " + s.tmp().string() + "/multistrap-"));
    EXPECT_EQ(names(), std::vector<std::string>{});
    s.expect_clean();
}

TEST_F(pravel_test, write_puts_the_context_into_an_iso_image)
{
    std::vector<bfs::path> pool = {deb("root", "dep"), deb("dep")};
    ok({"begin"});
    ok({"add", debs.string()});
    ok({"write", "out.iso"});
    bfs::path iso = s.work() / "out.iso";

    std::string info = support::sh("isoinfo -d -i '" + iso.string() + "'");
    EXPECT_THAT(info, HasSubstr("Volume id: APT Package Repository\n"));
    std::string files = support::sh("isoinfo -R -f -i '" + iso.string() + "'");
    for (const std::string expected :
         {"/archive/conf/distributions", "/archive/dists/master/main/binary-amd64/Packages",
          "/archive/pool/main/r/root/root_1.0_amd64.deb",
          "/archive/pool/main/d/dep/dep_1.0_amd64.deb"})
        EXPECT_THAT(files, HasSubstr(expected + "\n"));

    // Unpacked, it is a repository that a copy source can read.
    bfs::path unpacked = s.root() / "unpacked";
    bfs::create_directories(unpacked);
    support::sh("bsdtar -xf '" + iso.string() + "' -C '" + unpacked.string() + "'");
    std::istringstream in(
        support::read_file(unpacked / "archive/dists/master/main/binary-amd64/Packages"));
    std::vector<std::string> listed;
    for (const auto& p : parse_control_file(in))
        listed.push_back(package_name(p) + " " + p.at("Filename"));
    EXPECT_EQ(listed, (std::vector<std::string>{"dep pool/main/d/dep/dep_1.0_amd64.deb",
                                                "root pool/main/r/root/root_1.0_amd64.deb"}));
    EXPECT_TRUE(bfs::exists(unpacked / "archive/pool/main/r/root/root_1.0_amd64.deb"));

    // With no context, refused before genisoimage runs, as a command that changes one is.
    ok({"end"});
    run_result none = pravel({"write", "again.iso"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err,
              "no build context: .pravel/archive is not a directory (pravel begin makes one)\n");
    EXPECT_EQ(support::list_tree(s.work()), std::vector<std::string>{"out.iso"});
    s.expect_clean();
}

// On a terminal, a host program that asks a question must read end of file and fail, not stop
// the run: in a process group of its own it would be stopped for reading the terminal.
TEST_F(pravel_test, a_host_program_asking_on_the_terminal_reads_end_of_file)
{
    ok({"begin"});
    const bfs::path bin = s.root() / "bin";
    support::write_file(bin / "genisoimage",
                        "#!/bin/sh\nprintf 'overwrite? ' >&2\n"
                        "read answer || { echo 'no answer' >&2; exit 3; }\n",
                        0755);
    const std::string command = "env PATH='" + support::path_before({bin}) + "' TMPDIR='" +
                                s.tmp().string() + "' '" + PRAVEL_BIN + "' write out.iso";
    // script gives pravel a terminal of its own; the bound ends a run that stopped.
    const run_result r = support::run(
        {"timeout", "-s", "KILL", "60", "script", "-qefc", command, "/dev/null"}, {}, s.work());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("no answer"));
    EXPECT_THAT(r.out, HasSubstr("genisoimage failed with code 3"));
    EXPECT_FALSE(bfs::exists(s.work() / "out.iso"));
    s.expect_clean();
}

}  // namespace

namespace {

// Several runs at once in one context go one after the other, and a signal stops one that
// waits: one that fails (reprepro refuses
// a package of a version the context holds, with other contents) puts back only what it
// changed, and every run that reported success keeps its packages.
TEST_F(pravel_test, runs_at_once_wait_for_each_other_and_keep_what_they_reported)
{
    ok({"add", deb("a").string()});
    support::package_contents other = support::package("a");
    other.files = {{"usr/share/a/notes", "other contents\n"}};
    bfs::create_directories(s.root() / "other");
    const std::string clash = support::build_deb(s.root() / "other", other).string();
    // The first one is stopped while it waits.
    std::vector<std::vector<std::string>> runs = {{"add", deb("pt").string()},
                                                  {"add", clash},
                                                  {"add", deb("pb").string(), deb("pc").string()}};
    std::vector<std::string> all = {"a", "pb", "pc"};
    for (const std::string name : {"p1", "p2", "p3", "p4"}) {
        runs.push_back({"add", "--tag=t" + name, deb(name).string()});
        all.push_back(name);
    }
    const std::vector<run_result> results = at_once(runs, 1);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(testing::PrintToString(runs[i]));
        EXPECT_THAT(results[i].err, StartsWith(waits));
        EXPECT_EQ(results[i].err.find(waits, 1), std::string::npos) << "said more than once";
        if (i == 0) {
            EXPECT_EQ(results[i].status, 128 + SIGTERM);
            EXPECT_EQ(results[i].err, std::string(waits) + "interrupted by SIGTERM\n");
        } else if (i == 1) {
            EXPECT_EQ(results[i].status, 1);
            EXPECT_THAT(results[i].err,
                        HasSubstr("Already existing files can only be included again"));
        } else {
            EXPECT_EQ(results[i].status, 0);
            EXPECT_EQ(results[i].err, waits);
        }
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(listed(), all);
    EXPECT_EQ(names(), all);
    EXPECT_EQ(field("p3", "Tag"), "tp3");
    EXPECT_EQ(beside_archive(), std::vector<std::string>{});
    s.expect_clean();
}

// Another user's context, or one that another user can change or swap, would run their
// reprepro configuration as root: every sub-command refuses it before anything runs.
TEST_F(pravel_test, a_context_that_is_not_the_callers_is_refused_with_nothing_run)
{
    const uid_t nobody = ::getpwnam("nobody")->pw_uid;
    // What another user puts into a context: a log hook that runs their script.
    const auto context_in = [&](const bfs::path& dir, uid_t owner, uid_t archive_owner,
                                mode_t mode) {
        const bfs::path archive_dir = dir / "archive";
        support::write_file(archive_dir / "conf" / "distributions",
                            "Codename: master\nComponents: main\nArchitectures: amd64\n"
                            "Log: log\n --type=dsc " +
                                (s.root() / "theirs.sh").string() + "\n");
        for (const bfs::path& p : {archive_dir / "conf" / "distributions", archive_dir / "conf"})
            EXPECT_EQ(::chown(p.c_str(), archive_owner, archive_owner), 0);
        EXPECT_EQ(::chown(archive_dir.c_str(), archive_owner, archive_owner), 0);
        EXPECT_EQ(::chown(dir.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
    };
    const auto directory = [&](const std::string& name, uid_t owner, mode_t mode) {
        const bfs::path dir = s.root() / name;
        bfs::create_directories(dir);
        EXPECT_EQ(::chown(dir.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
        return dir;
    };
    struct place {
        const char* name;
        bfs::path cwd;
        std::string said;
    };
    const bfs::path sticky = directory("sticky", 0, 01777);
    context_in(sticky / ".pravel", nobody, nobody, 0755);
    const bfs::path linked = directory("linked", 0, 01777);
    context_in(directory("theirs", nobody, 0755) / "ctx", nobody, nobody, 0755);
    bfs::create_symlink(s.root() / "theirs" / "ctx", linked / ".pravel");
    EXPECT_EQ(::lchown((linked / ".pravel").c_str(), nobody, nobody), 0);
    const bfs::path their_dir = directory("their-dir", nobody, 0755);
    context_in(their_dir / ".pravel", 0, 0, 0755);
    const bfs::path writable = directory("writable", 0, 0755);
    context_in(writable / ".pravel", 0, 0, 0775);
    const bfs::path their_archive = directory("their-archive", 0, 0755);
    context_in(their_archive / ".pravel", 0, nobody, 0755);
    const std::vector<place> places = {
        {"theirs in a sticky directory", sticky,
         "refusing the build context " + (sticky / ".pravel").string() +
             ": it belongs to nobody, not to root"},
        {"their link in a sticky directory", linked,
         "refusing to follow the symbolic link " + (linked / ".pravel").string() +
             ": it belongs to nobody"},
        {"in their directory", their_dir,
         "refusing the build context " + (their_dir / ".pravel").string() + ": the directory " +
             their_dir.string() + " that holds it belongs to nobody and it is not sticky"},
        {"writable by its group", writable,
         "refusing the build context " + (writable / ".pravel").string() +
             ": it belongs to root and its group or others can write it (mode 0775)"},
        {"their archive", their_archive,
         "refusing the build context .pravel/archive: it belongs to nobody, not to root"},
    };
    const bfs::path bin = wrapper("reprepro", "exec /usr/bin/reprepro \"$@\"");
    wrapper("genisoimage", "exec /usr/bin/genisoimage \"$@\"");
    auto env = s.env();
    env["PATH"] = support::path_before({bin});
    const std::string a = deb("a").string();
    const std::vector<std::string> before = support::list_tree(s.root());
    for (const place& p : places)
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"begin"}, {"add", a}, {"set-tag", "t", "a"}, {"write", "out.iso"}, {"end"}}) {
            SCOPED_TRACE(std::string(p.name) + ": " + testing::PrintToString(args));
            std::vector<std::string> argv = {PRAVEL_BIN};
            argv.insert(argv.end(), args.begin(), args.end());
            const run_result r = support::run(argv, env, p.cwd);
            EXPECT_EQ(r.status, 1);
            EXPECT_THAT(r.err, StartsWith(p.said));
        }
    EXPECT_FALSE(bfs::exists(s.root() / "log")) << log();
    EXPECT_EQ(support::list_tree(s.root()), before);
    s.expect_clean();
}

// An add killed outright leaves the pool files it set aside in the context; the next run
// that takes the context removes them, putting back first what reprepro's database needs
// from there, and the ISO holds the repository alone.
TEST_F(pravel_test, what_an_add_killed_outright_leaves_goes_at_the_next_run)
{
    ok({"add", deb("a").string()});
    support::package_contents newer = support::package("a");
    newer.version = "2.0";
    bfs::create_directories(s.root() / "newer");
    const std::string a2 = support::build_deb(s.root() / "newer", newer).string();
    fresh_counts();
    const run_result killed = pravel({"add", a2}, reprepro_fault(1, "KILL-TOOL"));
    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    const std::vector<std::string> left = beside_archive();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_THAT(left.front(), StartsWith(".pool-aside-"));
    // Its temporary directories stay too (the copy of reprepro's database).
    for (const bfs::directory_entry& entry : bfs::directory_iterator(s.tmp()))
        bfs::remove_all(entry.path());

    // As a rollback killed half-way leaves it: the database restored, its file not yet back
    // in the pool. And a leftover file that the database does not refer to.
    const bfs::path pool_file = archive() / "pool/main/a/a/a_1.0_amd64.deb";
    const std::string bytes = support::read_file(pool_file);
    bfs::remove(pool_file);
    support::write_file(s.work() / ".pravel" / (left.front() + "0") / "pool/main/z/z/z_1_all.deb",
                        "not referred to\n");
    ok({"write", "out.iso"});
    EXPECT_EQ(beside_archive(), std::vector<std::string>{});
    EXPECT_EQ(support::read_file(pool_file), bytes);
    EXPECT_FALSE(bfs::exists(archive() / "pool/main/z"));
    const std::string files =
        support::sh("isoinfo -R -f -i '" + (s.work() / "out.iso").string() + "'");
    EXPECT_THAT(files, HasSubstr("/archive/pool/main/a/a/a_1.0_amd64.deb\n"));
    EXPECT_THAT(files, testing::Not(HasSubstr("pool-aside")));

    ok({"add", a2});
    EXPECT_EQ(field("a", "Version"), "2.0");
    EXPECT_EQ(listed(), std::vector<std::string>{"a"});
}

}  // namespace
