/*
 * Checks write_file_list, which writes the names in a tree one per line, relative to the tree, to
 * an ostream; list_of captures that output as a string. The tests require that the root itself is
 * not listed, that each directory comes before its entries, that symbolic links are listed but not
 * followed, and that a name containing a line feed makes the call throw std::runtime_error.
 */
#include "composer/file_list.hpp"

#include <algorithm>
#include <set>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;

namespace {

std::string list_of(const bfs::path& tree)
{
    std::ostringstream out;
    write_file_list(out, tree);
    return out.str();
}

TEST(file_list, relative_names_without_root)
{
    support::scratch s;
    support::write_file(s.work() / "etc/hostname", "box\n");
    // The intermediate directory "etc" is listed on its own line before the file in it, and
    // s.work() itself gives no line.
    EXPECT_EQ(list_of(s.work()), "etc\netc/hostname\n");
}

TEST(file_list, directories_before_their_entries_and_links_not_descended)
{
    support::scratch s;
    const bfs::path t = s.work();
    support::write_file(t / "usr/bin/tool", "x");
    support::write_file(t / "usr/lib/a/b", "y");
    bfs::create_directory(t / "empty");
    bfs::create_symlink("usr", t / "linked");
    bfs::create_symlink("/etc", t / "host");

    std::istringstream lines(list_of(t));
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);)
        names.push_back(line);

    const std::set<std::string> expected = {"usr",     "usr/bin",   "usr/bin/tool",
                                            "usr/lib", "usr/lib/a", "usr/lib/a/b",
                                            "empty",   "linked",    "host"};
    // Set equality alone would accept repeated names; the size check beside it rejects them.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    EXPECT_EQ(names.size(), expected.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Top-level names such as "usr" or "host" have an empty parent and need no check.
        const bfs::path parent = bfs::path(names[i]).parent_path();
        if (parent.empty())
            continue;
        auto at = std::find(names.begin(), names.end(), parent.string());
        // An unlisted parent makes find return end, whose index is names.size() and so never below
        // i; the check then fails.
        EXPECT_LT(at - names.begin(), static_cast<long>(i)) << names[i] << " before its directory";
    }
}

TEST(file_list, name_with_line_feed_is_refused)
{
    // cpio would read "x" and "/etc/shadow", a host file.
    support::scratch s;
    support::write_file(s.work() / "x\n/etc/shadow", "");
    EXPECT_THROW(list_of(s.work()), std::runtime_error);
}

}  // namespace
