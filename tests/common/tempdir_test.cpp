/*
 * Tests the temporary-name and temporary-entry helpers. random_name turns each '%' of a pattern
 * into a letter from a to f. unique_temp_path names a fresh path under the temporary directory
 * without creating it. tempdir and tempfile create entries there and remove them, contents
 * included, when destroyed. Each test points the temporary directory at its own scratch area and
 * ends with expect_clean, so a leftover entry fails it. The settle_temp_directory tests check
 * which of the four temporary-directory variables is chosen, how it is made absolute, and which
 * characters in it are refused.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/tempdir.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;

namespace {

// Matches what a generated name adds after its prefix: a dash and four letters from a to f, four
// times over, 20 characters in all.
const std::regex name_rule("-[a-f]{4}-[a-f]{4}-[a-f]{4}-[a-f]{4}");

TEST(random_name, replaces_every_percent_and_nothing_else)
{
    // In "a%b%%-x.%" the percent signs sit at indexes 1, 3, 4 and 8. The other characters must
    // come through unchanged at 0, 2 and 5 to 7, and the length stays 9.
    const std::string name = random_name("a%b%%-x.%").string();
    ASSERT_EQ(name.size(), 9u);
    EXPECT_EQ(name[0], 'a');
    EXPECT_EQ(name[2], 'b');
    EXPECT_EQ(name.substr(5, 3), "-x.");
    for (size_t i : {1u, 3u, 4u, 8u})
        EXPECT_TRUE(name[i] >= 'a' && name[i] <= 'f') << name;
}

TEST(unique_temp_path, names_a_path_under_the_temporary_directory_and_creates_nothing)
{
    support::scratch s;
    // From here on, the helpers must put their entries directly in s.tmp(), as the parent_path
    // checks require.
    support::scoped_tmpdir env(s.tmp());
    const bfs::path p = unique_temp_path("tempfile");
    EXPECT_EQ(p.parent_path(), s.tmp());
    const std::string name = p.filename().string();
    // "tempfile" is 8 characters long, so the generated suffix starts at index 8.
    EXPECT_EQ(name.substr(0, 8), "tempfile");
    EXPECT_TRUE(std::regex_match(name.substr(8), name_rule)) << name;
    // Only a name is produced: nothing exists at the path.
    EXPECT_FALSE(bfs::exists(p));
}

TEST(tempdir, made_with_a_prefix_is_created_at_once_and_removed_with_its_contents)
{
    support::scratch s;
    support::scoped_tmpdir env(s.tmp());
    bfs::path dir;
    {
        tempdir t("repodir");
        dir = t.path();
        EXPECT_EQ(dir.parent_path(), s.tmp());
        // "repodir" is 7 characters long, so the suffix starts at index 7.
        EXPECT_TRUE(std::regex_match(dir.filename().string().substr(7), name_rule));
        EXPECT_TRUE(bfs::is_directory(dir));
        // A file two directories down makes the removal descend below the top level.
        support::write_file(dir / "a" / "b" / "file", "x");
        bfs::create_symlink(s.work(), dir / "link");  // removed, never followed
        // A file at the link's target, outside the directory: it must survive, which shows the
        // link itself was removed.
        support::write_file(s.work() / "kept", "y");
    }
    // Leaving the block destroyed t, so the directory and everything under it must be gone.
    EXPECT_FALSE(bfs::exists(dir));
    EXPECT_TRUE(bfs::exists(s.work() / "kept"));
    s.expect_clean();
}

TEST(tempdir, made_without_a_prefix_is_created_on_first_use_only)
{
    support::scratch s;
    support::scoped_tmpdir env(s.tmp());
    {
        // A tempdir without a prefix that is never asked for its path creates nothing, so s.tmp()
        // stays empty.
        tempdir unused;
    }
    EXPECT_TRUE(support::list_tree(s.tmp()).empty());
    {
        tempdir lazy;
        EXPECT_TRUE(support::list_tree(s.tmp()).empty());
        // The first path() call creates the directory; with no prefix, its name is the suffix
        // alone.
        const bfs::path first = lazy.path();
        EXPECT_TRUE(std::regex_match(first.filename().string(), name_rule));
        EXPECT_TRUE(bfs::is_directory(first));
        // Later calls return the same path rather than making another directory.
        EXPECT_EQ(lazy.path(), first);
    }
    s.expect_clean();
}

TEST(tempdir, moving_hands_over_the_directory_to_exactly_one_owner)
{
    support::scratch s;
    support::scoped_tmpdir env(s.tmp());
    bfs::path dir;
    {
        tempdir outer;
        {
            tempdir source("zarn-builddir");
            dir = source.path();
            // Move assignment into outer, which never created a directory of its own. The
            // directory must outlive source's destruction at the closing brace, so the moved-from
            // source does not remove it.
            outer = std::move(source);
        }
        EXPECT_TRUE(bfs::is_directory(dir));
        // Handed on once more by move construction; only moved removes it, when this block ends.
        tempdir moved(std::move(outer));
        EXPECT_EQ(moved.path(), dir);
    }
    EXPECT_FALSE(bfs::exists(dir));
    s.expect_clean();
}

TEST(tempdir, an_unusable_temporary_directory_is_reported_and_nothing_is_created)
{
    support::scratch s;
    // The temporary directory is pointed at a regular file, so creating anything under it fails
    // with ENOTDIR.
    support::write_file(s.tmp() / "file", "");
    support::scoped_tmpdir env(s.tmp() / "file");
    // A tempdir with a prefix creates its directory in the constructor, so the constructor is what
    // throws, and the error must carry ENOTDIR.
    EXPECT_THAT([] { tempdir t("repodir"); },
                testing::Throws<bfs::filesystem_error>(
                    support::code_value<bfs::filesystem_error>(ENOTDIR)));
    // Nothing beside the file was made in s.tmp().
    EXPECT_EQ(support::list_tree(s.tmp()), std::vector<std::string>{"file"});
}

TEST(tempdir, a_failed_removal_does_not_throw)
{
    if (!support::is_root())
        GTEST_SKIP() << "needs root to make an immutable file";
    support::scratch s;
    support::scoped_tmpdir env(s.tmp());
    bfs::path dir;
    std::string warning;
    {
        tempdir t("repodir");
        dir = t.path();
        // An immutable file cannot be unlinked, so the destructor's recursive removal is bound to
        // fail on it.
        support::write_file(dir / "stuck", "");
        // Where the filesystem lacks the immutable flag, the test is skipped; t's destructor then
        // removes the directory normally.
        if (support::run({"chattr", "+i", (dir / "stuck").string()}).status != 0)
            GTEST_SKIP() << "chattr +i is not supported here";
        // Capture starts just before t is destroyed at the closing brace, so the captured text is
        // what the destructor wrote.
        testing::internal::CaptureStderr();
    }
    warning = testing::internal::GetCapturedStderr();
    // Clears the flag again so the leftover file can be deleted later.
    support::run({"chattr", "-i", (dir / "stuck").string()});
    // The removal was tried, failed on the file, and said so instead of throwing.
    EXPECT_THAT(warning, testing::HasSubstr("warning: could not remove \"" + dir.string() + "\""));
    EXPECT_THAT(warning, testing::HasSubstr("Operation not permitted"));
    // The file outlived the failed removal.
    EXPECT_TRUE(bfs::exists(dir / "stuck"));
}

TEST(tempfile, is_made_empty_at_once_and_removed_with_what_was_written)
{
    support::scratch s;
    support::scoped_tmpdir env(s.tmp());
    bfs::path written;
    {
        // Unlike tempdir, tempfile takes no prefix here; its name starts with "tempfile".
        tempfile f;
        written = f.path();
        EXPECT_EQ(written.parent_path(), s.tmp());
        EXPECT_EQ(written.filename().string().substr(0, 8), "tempfile");
        EXPECT_TRUE(std::regex_match(written.filename().string().substr(8), name_rule));
        // The file exists and is empty before anything is written to it.
        EXPECT_EQ(support::read_file(written), "");
        support::write_file(written, "state");
    }
    EXPECT_FALSE(bfs::exists(written));
    s.expect_clean();
}

TEST(temporary_entries, are_the_caller_s_alone_from_their_creation_whatever_the_umask)
{
    support::scratch s;
    support::scoped_tmpdir env(s.tmp());
    // A umask that lets everything through: the modes come from the creation alone.
    struct umask_guard {
        // umask(0) returns the previous mask, and the guard's destructor puts it back at the end
        // of the test. With the mask at 0, modes of 0700 and 0600 can only come from the modes
        // given at creation.
        mode_t old = ::umask(0);
        ~umask_guard() { ::umask(old); }
    } open_umask;
    // lstat reads the entry itself and not a link's target. The & 07777 keeps the permission,
    // setuid, setgid and sticky bits and drops the file type.
    const auto mode_of = [](const bfs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    // Covers each way of getting an entry: a prefix, lazy creation (on the path() call below), and
    // a prefix with an explicit parent, s.work().
    tempdir named("repodir"), lazy, staged("stage", s.work());
    tempfile file;
    const std::vector<std::pair<bfs::path, mode_t>> made = {
        {named.path(), 0700}, {lazy.path(), 0700}, {staged.path(), 0700}, {file.path(), 0600}};
    // Directories must be 0700 and the file 0600.
    for (const auto& [path, mode] : made)
        EXPECT_EQ(mode_of(path), mode) << path;
}

TEST(tempdir, a_released_directory_is_left_in_place)
{
    support::scratch s;
    support::scoped_tmpdir env(s.tmp());
    bfs::path kept;
    {
        tempdir t("repodir");
        const bfs::path dir = t.path();
        // release returns the path and leaves the directory to the caller, so the destructor at
        // the closing brace does not remove it.
        kept = t.release();
        EXPECT_EQ(kept, dir);
    }
    EXPECT_TRUE(bfs::is_directory(kept));
    // The test removes the kept directory itself, since nothing else will.
    bfs::remove(kept);
}

// Runs settle_temp_directory with the four variables as `env` has them (a missing name is
// unset, "" is set and empty) and restores them afterwards; returns what it threw, or "".
std::string settle_with(const std::map<std::string, std::string>& env)
{
    // The four names are the ones Boost's temp_directory_path reads on POSIX, in this order.
    // Setting each to "" here leaves all of them unset, so only the names given in env count.
    const support::scoped_env unset({{"TMPDIR", ""}, {"TMP", ""}, {"TEMP", ""}, {"TEMPDIR", ""}});
    for (const auto& [name, value] : env)
        ::setenv(name.c_str(), value.c_str(), 1);
    try {
        // Only runtime_error is turned into a string; any other exception leaves this function and
        // fails the calling test.
        settle_temp_directory();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(settle_temp_directory, makes_the_chosen_variable_absolute_and_takes_an_empty_one_as_unset)
{
    // Relative values are expected to come back joined to this directory.
    const std::string cwd = bfs::current_path().string();
    struct case_t {
        std::map<std::string, std::string> env;    // set as given, "" too
        std::map<std::string, std::string> after;  // "": unset
    };
    // Traced: TMPDIR wins, so "rel/tmp" becomes cwd + "/rel/tmp" while TMP, not chosen, keeps
    // "other". An absolute value is kept exactly as written, ".." included. With only TEMP set,
    // TEMP is the one made absolute and TMPDIR stays unset.
    const std::vector<case_t> cases = {
        {{{"TMPDIR", "rel/tmp"}, {"TMP", "other"}},
         {{"TMPDIR", cwd + "/rel/tmp"}, {"TMP", "other"}}},
        {{{"TMPDIR", "/abs/../tmp"}}, {{"TMPDIR", "/abs/../tmp"}}},
        {{{"TEMP", "t"}}, {{"TEMP", cwd + "/t"}, {"TMPDIR", ""}}},
        // The C library takes an empty TMPDIR as unset; the next variable is the one.
        {{{"TMPDIR", ""}, {"TMP", ""}, {"TEMP", "t"}},
         {{"TMPDIR", ""}, {"TMP", ""}, {"TEMP", cwd + "/t"}}},
    };
    for (const case_t& c : cases) {
        const support::scoped_env unset(
            {{"TMPDIR", ""}, {"TMP", ""}, {"TEMP", ""}, {"TEMPDIR", ""}});
        for (const auto& [name, value] : c.env)
            ::setenv(name.c_str(), value.c_str(), 1);
        settle_temp_directory();
        // For each name in after, "" requires it to be unset, and any other value must equal the
        // variable's new text.
        for (const auto& [name, value] : c.after) {
            const char* now = std::getenv(name.c_str());
            if (value.empty())
                EXPECT_EQ(now, nullptr) << name << " is \"" << now << "\"";
            else
                EXPECT_EQ(now ? now : "(unset)", value) << name;
        }
    }
    // An empty TMPDIR and nothing else: the directory is /tmp, not "Not a directory".
    const support::scoped_env unset({{"TMPDIR", ""}, {"TMP", ""}, {"TEMP", ""}, {"TEMPDIR", ""}});
    ::setenv("TMPDIR", "", 1);
    settle_temp_directory();
    // temp_directory_path reads the environment itself, so this shows the empty TMPDIR no longer
    // stands in its way.
    EXPECT_EQ(bfs::temp_directory_path(), "/tmp");
}

TEST(settle_temp_directory, refuses_a_path_that_fakeroot_or_apt_would_take_apart)
{
    // fakeroot hands its state file's path to eval; APT's source list reads '#' as a comment,
    // '[' as options, "%41" as 'A', and any blank or control character as a break.
    for (const char c : std::string("\"#$%&'()*;<>?[\\`|")) {
        // Each character is placed inside an absolute path, for example "/tmp/a#b". The message
        // must name the variable, the character and the whole path.
        const std::string dir = std::string("/tmp/a") + c + "b";
        EXPECT_EQ(settle_with({{"TMPDIR", dir}}), std::string("TMPDIR holds '") + c +
                                                      "', which fakeroot and APT cannot take: \"" +
                                                      dir + "\"");
    }
    struct case_t {
        std::map<std::string, std::string> env;
        std::string error;
    };
    // Blanks (space, tab, newline, carriage return) and control characters (0x01, 0x7f) are
    // reported by their class, not by the character itself. An empty error means settle_with must
    // return without a throw. Bytes above 0x7f and the punctuation in the long path pass.
    const std::vector<case_t> cases = {
        {{{"TMPDIR", "/tmp/a b"}}, "TMPDIR holds a blank"},
        {{{"TMP", "a\tb"}}, "TMP holds a blank"},
        {{{"TEMP", "/tmp/a\nb"}}, "TEMP holds a blank"},
        {{{"TMPDIR", "/tmp/a\rb"}}, "TMPDIR holds a blank"},
        {{{"TEMPDIR", "/tmp/a\x01b"}}, "TEMPDIR holds a control character"},
        {{{"TMPDIR", "/tmp/a\x7f"}}, "TMPDIR holds a control character"},
        // Relative, it is taken with the current directory.
        {{{"TMPDIR", "#x"}}, "TMPDIR holds '#'"},
        // Only the variable the directory comes from counts.
        {{{"TMPDIR", ""}, {"TMP", "/tmp/#x"}}, "TMP holds '#'"},
        {{{"TMPDIR", "/tmp/x"}, {"TMP", "/tmp/#x"}}, ""},
        // Characters that both take as they are.
        {{{"TMPDIR", "/tmp/a,b]c~d@e+f=g:h!i{j}k^l-m_n.o"}}, ""},
        {{{"TMPDIR", "/tmp/caf\xc3\xa9"}}, ""},
    };
    for (const case_t& c : cases) {
        const std::string thrown = settle_with(c.env);
        if (c.error.empty())
            EXPECT_EQ(thrown, "") << c.env.begin()->second;
        else
            EXPECT_THAT(thrown, testing::StartsWith(c.error + ", which fakeroot and APT"))
                << c.env.begin()->second;
    }
}

TEST(settle_temp_directory, a_program_refuses_such_a_tmpdir_before_any_work)
{
    support::scratch s;
    // A pool holding one package, so the program has input it could start working on.
    support::build_deb(s.work() / "pool", support::package("plain", "quilo::installer-root"));
    bfs::create_directories(s.work() / "#x");
    std::map<std::string, std::string> env = s.env();
    // Relative: the message shows the value joined to the run's working directory, s.work().
    env["TMPDIR"] = "#x";
    // Runs the program under test with the arguments esp and pool, in s.work().
    const support::run_result r = support::run({ZARN_EFI_BIN, "esp", "pool"}, env, s.work());
    // Exit status 1 and the one-line message alone. Nothing was written into #x and no esp was
    // made, so the refusal came before any work.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "TMPDIR holds '#', which fakeroot and APT cannot take: \"" +
                         (s.work() / "#x").string() + "\"\n");
    EXPECT_EQ(support::list_tree(s.work() / "#x"), std::vector<std::string>{});
    EXPECT_FALSE(bfs::exists(s.work() / "esp"));
    s.expect_clean();
}

}  // namespace
