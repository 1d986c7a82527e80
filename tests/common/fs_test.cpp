#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/fs/copy_tree.hpp"
#include "common/fs/filename_matcher.hpp"
#include "common/fs/relative_to.hpp"
#include "common/fs/write_file.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;

namespace {

using strings = std::vector<std::string>;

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
    EXPECT_EQ(names(fs::match_files(d / ".*\\.deb")),
              listed(d, [](const std::string& n) { return n == "a.deb" || n == ".deb"; }));

    support::write_file(d / "vmlinuz", "");
    support::write_file(d / "vmlinuz-6.1.0", "");
    support::write_file(d / "initrd.img-vmlinuz", "");
    EXPECT_EQ(names(fs::match_files(d / "vmlinuz.*")), listed(d, [](const std::string& n) {
                  return n == "vmlinuz" || n == "vmlinuz-6.1.0";
              }));
    // Directories are entries too; nothing matches: the iterator is at its end at once.
    EXPECT_EQ(names(fs::match_files(d / "sub")), strings{"sub"});
    EXPECT_TRUE(names(fs::match_files(d / "nothing")).empty());
}

TEST(match_files, fails_on_a_bad_expression_before_the_directory_and_on_a_missing_one)
{
    EXPECT_THROW(fs::match_files("/no/such/dir/[a-"), std::regex_error);
    EXPECT_THROW(fs::match_files("/no/such/dir/.*"), bfs::filesystem_error);
    EXPECT_THROW(fs::match_files(".*"), bfs::filesystem_error);  // empty parent
}

TEST(filename_matcher, examines_only_the_name)
{
    const fs::filename_matcher m(std::regex("a.c"));
    EXPECT_TRUE(m(bfs::directory_entry("/x/abc")));
    EXPECT_TRUE(m(bfs::directory_entry("abc")));
    EXPECT_FALSE(m(bfs::directory_entry("/abc/abcd")));
    EXPECT_FALSE(m(bfs::directory_entry("/x/abc.d")));
    EXPECT_FALSE(m(bfs::directory_entry("/x/zabc")));
}

TEST(copy_tree, copies_a_file_into_a_directory_or_onto_a_new_name_never_over_one)
{
    support::scratch s;
    const bfs::path f = s.work() / "f";
    support::write_file(f, "content", 0750);
    const bfs::path d = s.work() / "D";
    bfs::create_directories(d);

    copy_tree(f, d, 64);
    EXPECT_EQ(support::read_file(d / "f"), "content");
    copy_tree(f, s.work() / "Q", 1);
    EXPECT_EQ(support::read_file(s.work() / "Q"), "content");
    EXPECT_EQ(bfs::status(s.work() / "Q").permissions() & 0777,
              bfs::status(f).permissions() & 0777);

    support::write_file(f, "changed");
    EXPECT_THROW(copy_tree(f, d, 64), bfs::filesystem_error);
    EXPECT_THROW(copy_tree(f, s.work() / "Q", 64), bfs::filesystem_error);
    EXPECT_EQ(support::read_file(d / "f"), "content");
    EXPECT_THROW(copy_tree(s.work() / "missing", s.work() / "M", 64), bfs::filesystem_error);
}

TEST(copy_tree, copies_a_directory_down_to_the_depth_and_merges_into_an_existing_one)
{
    support::scratch s;
    const bfs::path a = s.work() / "A";
    support::write_file(a / "x", "x");
    support::write_file(a / "B" / "y", "y");
    support::write_file(a / "B" / "C" / "z", "z");

    copy_tree(a, s.work() / "T0", 0);
    EXPECT_TRUE(bfs::is_directory(s.work() / "T0"));
    EXPECT_TRUE(bfs::is_empty(s.work() / "T0"));

    copy_tree(a, s.work() / "T1", 1);
    EXPECT_EQ(support::list_tree(s.work() / "T1"), (strings{"B", "x"}));

    copy_tree(a, s.work() / "T2", 2);
    EXPECT_EQ(support::list_tree(s.work() / "T2"), (strings{"B", "B/C", "B/y", "x"}));

    copy_tree(a, s.work() / "T64", 64);
    EXPECT_EQ(support::list_tree(s.work() / "T64"), (strings{"B", "B/C", "B/C/z", "B/y", "x"}));

    // Into an existing directory: the entries of A, not A itself; what is there stays.
    const bfs::path t = s.work() / "T";
    support::write_file(t / "keep", "k");
    support::write_file(t / "B" / "other", "o");
    copy_tree(a, t, 64);
    EXPECT_EQ(support::list_tree(t), (strings{"B", "B/C", "B/C/z", "B/other", "B/y", "keep", "x"}));

    // A second copy onto the same tree meets an existing file.
    EXPECT_THROW(copy_tree(a, t, 64), bfs::filesystem_error);
    // A directory onto a file.
    EXPECT_THROW(copy_tree(a, t / "keep", 64), bfs::filesystem_error);
}

TEST(copy_tree, follows_symbolic_links)
{
    support::scratch s;
    const bfs::path a = s.work() / "A";
    support::write_file(s.work() / "outside" / "secret", "s");
    support::write_file(a / "file", "f");
    bfs::create_symlink("file", a / "to_file");
    bfs::create_symlink(s.work() / "outside", a / "to_dir");
    copy_tree(a, s.work() / "T", 64);
    EXPECT_FALSE(bfs::is_symlink(s.work() / "T" / "to_file"));
    EXPECT_EQ(support::read_file(s.work() / "T" / "to_file"), "f");
    EXPECT_FALSE(bfs::is_symlink(s.work() / "T" / "to_dir"));
    EXPECT_EQ(support::read_file(s.work() / "T" / "to_dir" / "secret"), "s");

    bfs::create_symlink("nowhere", a / "dangling");
    EXPECT_THROW(copy_tree(a, s.work() / "U", 64), bfs::filesystem_error);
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
    for (const row& r : table)
        EXPECT_EQ(fs::relative_to(r.p, r.base), bfs::path(r.result)) << r.p << " " << r.base;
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
    EXPECT_EQ(support::list_tree(dir), (strings{"distributions", "overrides"}));

    // A directory that cannot take the file: named in the message, nothing made.
    EXPECT_THAT([&] { fs::replace_file(s.work() / "missing" / "f", "x"); },
                testing::Throws<bfs::filesystem_error>(
                    support::what(testing::HasSubstr((s.work() / "missing" / "f").string()))));
}

}  // namespace
