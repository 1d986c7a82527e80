/*
 * Checks the control-file reader and the Packages index built on it. parse_control_file splits a
 * stream into control_paragraph maps at blank lines. package_less orders paragraphs by Package,
 * then Version, as plain byte strings. fetch_packages_index reads
 * dists/<suite>/<component>/binary-amd64/Packages below a copy or file source's path into that
 * order. hold_packages_index pins the index a source reads so later renames at its path do not
 * change it. is_deb_file is checked on names alone.
 */
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/control.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

// Wraps the text in a stream, since parse_control_file reads from an istream.
std::vector<control_paragraph> parse(const std::string& text)
{
    std::istringstream in(text);
    return parse_control_file(in);
}

TEST(parse_control_file, splits_paragraphs_at_blank_lines)
{
    EXPECT_EQ(
        parse("Package: a\nVersion: 1\n\nPackage: b"),
        (std::vector<control_paragraph>{{{"Package", "a"}, {"Version", "1"}}, {{"Package", "b"}}}));
    // Lines of blanks or a lone carriage return separate too; runs of them, and separators
    // at either end, add no empty paragraph.
    EXPECT_EQ(parse("\n \n\r\nA: 1\n  \t\n\r\n\nB: 2\n\n\n"),
              (std::vector<control_paragraph>{{{"A", "1"}}, {{"B", "2"}}}));
    // Empty input and input of only separator lines both give an empty vector.
    EXPECT_TRUE(parse("").empty());
    EXPECT_TRUE(parse("\n\n \n").empty());
}

TEST(parse_control_file, joins_continuation_lines)
{
    // Each continuation line loses its leading space or tab and is appended after a newline. A
    // lone "." is kept as is and trailing blanks stay, giving "text", "\nline one", "\n." and
    // "\nline two  ".
    const auto result = parse("Description: text\n line one\n .\n\tline two  \nPackage: p\n");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].at("Description"), "text\nline one\n.\nline two  ");
    EXPECT_EQ(result[0].at("Package"), "p");
}

TEST(parse_control_file, keeps_values_as_written)
{
    const auto result = parse(
        "Package: a\r\n"     // a carriage return stays in the value
        "Empty:\n"           // a field without a value
        "Spaced:   x  y \n"  // white space after the name skipped, trailing kept
        "Twice: first\n"
        "Twice: second\n"   // the later value wins
        "package: lower\n"  // names are case-sensitive
        "Blank:\t \n");
    ASSERT_EQ(result.size(), 1u);
    // The paragraph compares as a whole map, so any extra or missing field fails the check.
    EXPECT_EQ(result[0], (control_paragraph{{"Package", "a\r"},
                                            {"Empty", ""},
                                            {"Spaced", "x  y "},
                                            {"Twice", "second"},
                                            {"package", "lower"},
                                            {"Blank", ""}}));
}

TEST(parse_control_file, ignores_lines_it_cannot_use)
{
    const auto result = parse(
        " orphan continuation\n"  // no field yet: dropped
        "A: 1\n"
        "# comment\n"  // not a field: ends A, and its continuation is dropped
        " dropped\n"
        "Name:value\n"    // one word not ending in ':'
        ": colon only\n"  // empty name: no field
        " dropped too\n"
        "B: 2\n"
        " more\n");
    ASSERT_EQ(result.size(), 1u);
    // B's continuation "more" follows a valid field, so it is joined to B's value with a newline.
    EXPECT_EQ(result[0], (control_paragraph{{"A", "1"}, {"B", "2\nmore"}}));

    // A paragraph of nothing but ignored lines is no paragraph.
    EXPECT_EQ(parse("# x\n\nA: 1\n").size(), 1u);
}

TEST(parse_control_file, an_empty_field_replaces_an_earlier_value)
{
    // The later empty value replaces "old" instead of being skipped.
    const auto result = parse("F: old\nF:\n");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].at("F"), "");
}

TEST(package_less, orders_by_name_then_version_as_plain_strings)
{
    const control_paragraph a10{{"Package", "a"}, {"Version", "10"}};
    const control_paragraph a9{{"Package", "a"}, {"Version", "9"}};
    const control_paragraph b1{{"Package", "b"}, {"Version", "1"}};
    const control_paragraph unnamed{{"Version", "0"}};
    const control_paragraph high{{"Package", "\xc3\xa9"}};
    // Versions compare as strings, so "10" sorts before "9" because '1' is below '9'.
    EXPECT_TRUE(package_less(a10, a9));
    EXPECT_FALSE(package_less(a9, a10));
    EXPECT_TRUE(package_less(a9, b1));
    // A missing Package reads as the empty name, which sorts before "a".
    EXPECT_TRUE(package_less(unnamed, a10));
    EXPECT_TRUE(package_less(b1, high));  // bytes compare unsigned
    EXPECT_FALSE(package_less(a9, a9));
    EXPECT_EQ(package_name(unnamed), "");
    EXPECT_EQ(package_version(b1), "1");
    // A missing Version also reads as "".
    EXPECT_EQ(package_version(high), "");
}

class packages_index : public ::testing::Test {
protected:
    support::scratch s;

    bfs::path write_index(const std::string& suite, const std::string& component,
                          const std::string& text)
    {
        // Builds the layout repo/dists/<suite>/<component>/binary-amd64/Packages that
        // fetch_packages_index reads.
        const bfs::path dir = s.work() / "repo" / "dists" / suite / component / "binary-amd64";
        bfs::create_directories(dir);
        support::write_file(dir / "Packages", text);
        return dir / "Packages";
    }
};

TEST_F(packages_index, holds_every_paragraph_in_name_and_version_order)
{
    write_index("dist", "main",
                "Package: b\nVersion: 1\nX: first\n\n"
                "Package: a\nVersion: 9\n\n"
                "Package: b\nVersion: 1\nX: second\n\n"
                "Package: a\nVersion: 10\n\n"
                "Package: b\nVersion: 1\nX: third\n");
    const package_index index =
        fetch_packages_index(apt::source("copy://" + (s.work() / "repo").string() + ",dist,main"));
    std::vector<std::string> order;
    for (const control_paragraph& p : index) {
        auto x = p.find("X");
        order.push_back(package_name(p) + "/" + package_version(p) +
                        (x == p.end() ? "" : "/" + x->second));
    }
    // Paragraphs with equal name and version are all kept, in the order they appear in the file.
    EXPECT_EQ(order,
              (std::vector<std::string>{"a/10", "a/9", "b/1/first", "b/1/second", "b/1/third"}));
}

TEST_F(packages_index, is_read_below_the_path_without_the_host)
{
    write_index("dist", "main", "Package: p\n");
    // The host names a directory that does not exist; only the path counts.
    apt::source source("copy://nohost" + (s.work() / "repo").string() + ",dist,main");
    ASSERT_EQ(source.host, "nohost");
    EXPECT_EQ(fetch_packages_index(source).size(), 1u);

    // A component with a blank is a directory of that very name.
    write_index("dist", "main contrib", "Package: q\n");
    const auto index = fetch_packages_index(
        apt::source("copy://" + (s.work() / "repo").string() + " dist main contrib"));
    // Only the "main contrib" directory holds a Packages file, so one paragraph shows that the
    // blank-separated line read that single component.
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(package_name(*index.begin()), "q");
}

// The scheme is checked before the component count, even with two components, and both are checked
// before any file is opened.
TEST_F(packages_index, refuses_in_order_scheme_components_then_the_file)
{
    // Read from `source`, for EXPECT_THAT.
    const auto fetch = [](const apt::source& source) {
        return [=] { fetch_packages_index(source); };
    };
    const auto scheme =
        ThrowsMessage<std::invalid_argument>(StrEq("can't fetch given source scheme"));
    apt::source http("http://h/nowhere,dist,main");
    EXPECT_THAT(fetch(http), scheme);
    http.components.push_back("contrib");
    EXPECT_THAT(fetch(http), scheme);

    EXPECT_THAT(fetch(apt::source("ftp:///nowhere,dist,main")), scheme);

    const auto components =
        ThrowsMessage<std::invalid_argument>(StrEq("can't fetch from multiple components"));
    apt::source two("copy:///nowhere,dist,main");
    two.components.push_back("contrib");
    EXPECT_THAT(fetch(two), components);
    two.components.clear();
    // Zero components are refused with the same message as two, so exactly one is required.
    EXPECT_THAT(fetch(two), components);

    // A file source is read like a copy source.
    apt::source file;
    file.scheme = scheme_type::file;
    file.path = (s.work() / "missing").string();
    file.suite = "dist";
    file.components = {"main"};
    EXPECT_THAT(fetch(file),
                ThrowsMessage<std::runtime_error>(
                    StrEq("can't open " +
                          (s.work() / "missing/dists/dist/main/binary-amd64/Packages").string())));

    // The path in the message shows the component is used verbatim as one directory name.
    EXPECT_THAT(fetch(apt::source("copy:///srv/repo,dist,main contrib")),
                ThrowsMessage<std::runtime_error>(
                    StrEq("can't open /srv/repo/dists/dist/main contrib/binary-amd64/Packages")));
}

TEST_F(packages_index, a_held_index_is_the_one_read_whatever_is_renamed_at_its_path)
{
    write_index("dist", "main", "Package: checked\n");
    const std::string line = "copy://" + (s.work() / "repo").string() + ",dist,main";
    apt::source source(line);
    hold_packages_index(source, line);
    ASSERT_TRUE(source.index);
    bfs::rename(s.work() / "repo", s.work() / "moved");
    write_index("dist", "main", "Package: planted\n");

    // A copy of the source keeps the held index, so it too reads what was there when it was held.
    const apt::source copied = source;
    const package_index index = fetch_packages_index(copied);
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(package_name(*index.begin()), "checked");
    // A source of another scheme holds nothing and is refused nothing here.
    apt::source http("http://h/nowhere,dist,main");
    hold_packages_index(http, "http://h/nowhere,dist,main");
    // For an http source, hold_packages_index neither throws nor sets index.
    EXPECT_FALSE(http.index);
}

TEST(is_deb_file, looks_at_the_extension_of_the_name_only)
{
    struct row {
        const char* path;
        bool deb;
    } table[] = {
        {"pkg_1.0_amd64.deb", true}, {"/srv/x/pkg.deb", true}, {".deb", true},
        {"pkg.DEB", false},          {"pkg.udeb", false},      {"pkg.deb.bak", false},
        {"dir.deb/", false},         {"deb", false},           {"pkg.deb ", false},
    };
    // Only a final lowercase ".deb" on the name passes. A trailing slash, trailing space, other
    // case, longer suffix or no dot all fail.
    for (const row& r : table)
        EXPECT_EQ(is_deb_file(bfs::directory_entry(r.path)), r.deb) << r.path;
}

}  // namespace
