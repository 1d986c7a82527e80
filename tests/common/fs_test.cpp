/*
 * Tests the filesystem helpers against real scratch directories. match_files and filename_matcher
 * pick entries by a regular expression that must match the whole name, relative_to drops the
 * leading part a path shares with a base, hidden_name builds a dot-prefixed name with a random
 * suffix, and write_new_file and replace_file write contents without going through an entry that
 * is already there. Expected match results are taken from the directory's own listing, so they
 * keep whatever order the filesystem lists entries in.
 */
#include <climits>
#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/fs/filename_matcher.hpp"
#include "common/fs/hidden_name.hpp"
#include "common/fs/relative_to.hpp"
#include "common/fs/write_file.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;

namespace {

using strings = std::vector<std::string>;

// Steps the iterator until it equals a default-constructed one and keeps bare file names; an
// iterator that starts at its end gives an empty list.
strings names(fs::match_iterator it)
{
    strings result;
    for (; it != fs::match_iterator(); ++it)
        result.push_back(it->path().filename().string());
    return result;
}

strings listing(const bfs::path& dir)
{
    strings result;
    for (const auto& entry : bfs::directory_iterator(dir))
        result.push_back(entry.path().filename().string());
    return result;
}

// The names of `dir` in listing order that pass `keep`.
template <class Keep>
strings listed(const bfs::path& dir, Keep keep)
{
    // Filtering the real listing, rather than writing the names out, keeps the expected order the
    // same as directory_iterator's.
    strings result;
    for (const std::string& name : listing(dir))
        if (keep(name))
            result.push_back(name);
    return result;
}

TEST(match_files, matches_whole_names_one_level_in_listing_order)
{
    support::scratch s;
    const bfs::path d = s.work() / "d";
    for (const char* name : {"a.deb", "b.deb.bak", ".deb", "x.deb~", "zdeb"})
        support::write_file(d / name, "");
    support::write_file(d / "sub" / "c.deb", "");
    // The expression must match the whole name: ".deb" matches because .* may be empty, while
    // "b.deb.bak", "x.deb~" and "zdeb" do not, and sub/c.deb is one level too deep.
    EXPECT_EQ(names(fs::match_files(d / ".*\\.deb")),
              listed(d, [](const std::string& n) { return n == "a.deb" || n == ".deb"; }));

    support::write_file(d / "vmlinuz", "");
    support::write_file(d / "vmlinuz-6.1.0", "");
    support::write_file(d / "initrd.img-vmlinuz", "");
    // A whole-name match also leaves out "initrd.img-vmlinuz", and "vmlinuz" itself matches with
    // an empty tail.
    EXPECT_EQ(names(fs::match_files(d / "vmlinuz.*")), listed(d, [](const std::string& n) {
                  return n == "vmlinuz" || n == "vmlinuz-6.1.0";
              }));
    // Directories are entries too; nothing matches: the iterator is at its end at once.
    EXPECT_EQ(names(fs::match_files(d / "sub")), strings{"sub"});
    EXPECT_TRUE(names(fs::match_files(d / "nothing")).empty());
}

TEST(match_files, fails_on_a_bad_expression_before_the_directory_and_on_a_missing_one)
{
    // The expression is compiled before the directory is read, so the bad one raises regex_error
    // even though the directory is missing.
    EXPECT_THROW(fs::match_files("/no/such/dir/[a-"), std::regex_error);
    EXPECT_THROW(fs::match_files("/no/such/dir/.*"), bfs::filesystem_error);
    EXPECT_THROW(fs::match_files(".*"), bfs::filesystem_error);  // empty parent
}

TEST(filename_matcher, examines_only_the_name)
{
    const fs::filename_matcher m(std::regex("a.c"));
    EXPECT_TRUE(m(bfs::directory_entry("/x/abc")));
    EXPECT_TRUE(m(bfs::directory_entry("abc")));
    // Only the last component is tried: "/abc/abcd" fails because its name is "abcd", four
    // characters against a three-character pattern.
    EXPECT_FALSE(m(bfs::directory_entry("/abc/abcd")));
    EXPECT_FALSE(m(bfs::directory_entry("/x/abc.d")));
    EXPECT_FALSE(m(bfs::directory_entry("/x/zabc")));
}

TEST(relative_to, keeps_what_follows_the_common_beginning)
{
    struct row {
        const char* p;
        const char* base;
        const char* result;
    } table[] = {
        {"/tmp/r/boot/vmlinuz", "/tmp/r", "boot/vmlinuz"},
        {"/tmp/r", "/tmp/r", ""},
        {"/tmp", "/tmp/r", ""},
        {"/a/b/c", "/a/x", "b/c"},
        {"/a/b", "c", "/a/b"},
        {"/tmp/r/", "/tmp/r", "."},
        {"a/b", "a", "b"},
        {"", "/x", ""},
        {"/x", "", "/x"},
    };
    // Example: "/a/b/c" against "/a/x" shares "/a" and leaves "b/c"; with nothing shared, as
    // "/a/b" against "c", the whole path comes back, and a trailing slash leaves ".".
    for (const row& r : table)
        EXPECT_EQ(fs::relative_to(r.p, r.base), bfs::path(r.result)) << r.p << " " << r.base;
}

TEST(hidden_name, holds_what_fits_of_the_name_and_fits_one_directory_entry)
{
    support::scratch s;
    const std::regex random_part("-[a-f]{4}-[a-f]{4}-[a-f]{4}-[a-f]{4}");
    // 234 bytes are the most that fit whole beside the dot and the random part.
    for (const std::size_t size : {1, 234, 235, NAME_MAX}) {
        SCOPED_TRACE(size);
        const std::string name(size, 'n');
        const std::string hidden = fs::hidden_name(name);
        // The random part is four groups of a dash and four letters, 20 bytes, so the longest
        // result is 1 + 234 + 20 = 255 bytes; a name of 235 bytes or more is cut to 234, and
        // writing the file checks that the result is accepted as one directory entry.
        const std::size_t kept = std::min<std::size_t>(size, 234);
        ASSERT_EQ(hidden.size(), 1 + kept + 20);
        EXPECT_EQ(hidden.substr(0, 1 + kept), "." + name.substr(0, kept));
        EXPECT_TRUE(std::regex_match(hidden.substr(1 + kept), random_part)) << hidden;
        support::write_file(s.work() / hidden, "");
    }
}

TEST(write_file, new_file_is_made_whole_and_never_through_or_over_an_entry)
{
    support::scratch s;
    const bfs::path file = s.work() / "conf";
    fs::write_new_file(file, "a\nb\n", 0600);
    EXPECT_EQ(support::read_file(file), "a\nb\n");
    EXPECT_EQ(bfs::status(file).permissions() & 0777, 0600);

    // An entry in the way stays as it was: a file, a link (dangling or not) and its target.
    support::write_file(s.work() / "target", "kept");
    bfs::create_symlink("target", s.work() / "link");
    bfs::create_symlink("nowhere", s.work() / "dangling");
    for (const char* name : {"conf", "link", "dangling"})
        EXPECT_THROW(fs::write_new_file(s.work() / name, "x"), bfs::filesystem_error) << name;
    EXPECT_EQ(support::read_file(file), "a\nb\n");
    EXPECT_EQ(support::read_file(s.work() / "target"), "kept");
    EXPECT_FALSE(bfs::exists(s.work() / "nowhere"));
}

TEST(write_file, replacing_leaves_the_new_content_only_and_never_writes_through_a_link)
{
    support::scratch s;
    const bfs::path dir = s.work() / "conf";
    bfs::create_directories(dir);
    fs::replace_file(dir / "overrides", "new\n");  // no file yet: made
    EXPECT_EQ(support::read_file(dir / "overrides"), "new\n");
    fs::replace_file(dir / "overrides", "");
    EXPECT_EQ(support::read_file(dir / "overrides"), "");

    // A link is replaced by the file; what it pointed at is not touched.
    support::write_file(s.work() / "target", "kept");
    bfs::create_symlink("../target", dir / "distributions");
    fs::replace_file(dir / "distributions", "Codename: master\n");
    EXPECT_FALSE(bfs::is_symlink(dir / "distributions"));
    EXPECT_EQ(support::read_file(s.work() / "target"), "kept");
    // Only these two names are listed, so no other entry is left behind in the directory by the
    // replacing.
    EXPECT_EQ(support::list_tree(dir), (strings{"distributions", "overrides"}));

    // A directory that cannot take the file: named in the message, nothing made.
    EXPECT_THAT([&] { fs::replace_file(s.work() / "missing" / "f", "x"); },
                testing::Throws<bfs::filesystem_error>(
                    support::what(testing::HasSubstr((s.work() / "missing" / "f").string()))));
}

}  // namespace
