/*
 * Checks how apt::source parses a source line into scheme, host, path, suite and components, which
 * lines it refuses with one shared message, and how apt::refuse_unusable_source refuses blanks and
 * control characters. Each test feeds a table of lines through the constructor under SCOPED_TRACE,
 * so a failure names its line.
 */
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/apt/source.hpp"

namespace {

// One expected parse: the input line and the fields apt::source should yield from it; component is
// the single entry expected in components, because whatever follows the suite is not split
// further.
struct parsed_line {
    std::string line;
    scheme_type scheme;
    std::string host;
    std::string path;
    std::string suite;
    std::string component;
};

TEST(apt_source, splits_lines_at_commas_and_blanks_with_the_rest_as_component)
{
    const parsed_line table[] = {
        {"copy:///srv/repo,master,main", scheme_type::copy, "", "/srv/repo", "master", "main"},
        {"copy://path/to/repo,dist,main", scheme_type::copy, "path", "/to/repo", "dist", "main"},
        {"copy://mirror/debian stable main", scheme_type::copy, "mirror", "/debian", "stable",
         "main"},
        {"copy:///srv/repo,dist,main,contrib", scheme_type::copy, "", "/srv/repo", "dist",
         "main,contrib"},
        {"copy:///srv/repo dist main contrib", scheme_type::copy, "", "/srv/repo", "dist",
         "main contrib"},
        {"copy:///srv/repo,,main", scheme_type::copy, "", "/srv/repo", "", "main"},
        {"copy:///srv/repo, dist, main", scheme_type::copy, "", "/srv/repo", "", "dist, main"},
        {"file:///srv/repo,dist,main", scheme_type::invalid, "", "/srv/repo", "dist", "main"},
        {"COPY:///srv/repo,dist,main", scheme_type::invalid, "", "/srv/repo", "dist", "main"},
        {"://srv/repo,dist,main", scheme_type::invalid, "srv", "/repo", "dist", "main"},
        {"http://deb.example.org/debian,bookworm,main", scheme_type::http, "deb.example.org",
         "/debian", "bookworm", "main"},
        // A separator inside the host belongs to it; the characters up to the first '/' after
        // the ':' are not examined.
        {"http://a,b c/x,s,m", scheme_type::http, "a,b c", "/x", "s", "m"},
        {"copy:xx/yzhost/p,s,m", scheme_type::copy, "zhost", "/p", "s", "m"},
        {"copy://h/p\t,s,m ", scheme_type::copy, "h", "/p\t", "s", "m "},
    };
    for (const parsed_line& row : table) {
        SCOPED_TRACE(row.line);
        const apt::source source(row.line);
        EXPECT_EQ(source.scheme, row.scheme);
        EXPECT_EQ(source.host, row.host);
        EXPECT_EQ(source.path, row.path);
        EXPECT_EQ(source.suite, row.suite);
        // ASSERT stops the row before components[0] is read when the count is off; even "main
        // contrib" stays one component.
        ASSERT_EQ(source.components.size(), 1u);
        EXPECT_EQ(source.components[0], row.component);
    }
}

TEST(apt_source, refuses_lines_that_end_early_with_one_message)
{
    // Every early end, whether at a missing separator, an empty component, a host with no '/' or a
    // missing ':', gets the same message, so the message never tells where parsing stopped.
    const char* refused[] = {
        "copy:///srv/repo,dist",   // no separator after the suite
        "copy:///srv/repo,dist,",  // empty component
        "copy:///srv/repo dist ",  // empty component after a blank
        "copy:///srv/repo",        // no separator after the path
        "copy:///srv/repo,",       // nothing after the path's separator
        "copy:/",
        "copy://",
        "copy:/x",
        "copy://host",  // no '/' ends the host
        "copy:srv,dist,main",
        "/srv/repo,dist,main",  // no ':'
        "",
    };
    for (const char* line : refused) {
        SCOPED_TRACE(line);
        // The source is built inside the lambda because the constructor itself is what throws.
        EXPECT_THAT([&] { apt::source source(line); },
                    testing::ThrowsMessage<std::invalid_argument>(
                        testing::StrEq("can't parse given apt::source")));
    }
}

TEST(apt_source, a_blank_in_the_path_or_a_control_character_is_refused_naming_the_line)
{
    // Both texts are prefixes; the refused line and a closing quote follow them in the expected
    // message.
    const std::string blank = "source holds a blank in its path, which APT cannot take: \"";
    const std::string control =
        "source holds a control character, which multistrap's configuration cannot take: \"";
    const struct {
        std::string line;
        std::string refusal;  // empty: taken
    } rows[] = {
        {"copy://h/p\t,s,m", blank},
        {"copy:///srv/my\nrepo,bookworm,main", blank},
        {"copy:///srv/a\vb\fc\rd,s,m", blank},
        {"http://deb.example.org/deb\tian,bookworm,main", blank},
        // A line break elsewhere would start a setting of its own in multistrap's configuration.
        {"copy:///srv/repo,bookworm,main\npackages=foo", control},
        {"copy:///srv/repo,book\nworm,main", control},
        {"copy:///srv/repo,s\tx,main", control},
        {"copy:///srv/re\x01po,s,m", control},
        {"copy://h\x7f/srv/repo,s,m", control},
        // Blanks elsewhere are separators, or part of the component or the host.
        {"copy:///srv/repo dist main contrib", ""},
        {"copy:///srv/repo,dist,main contrib", ""},
        {"http://a b/x,s,m", ""},
        {"copy:///srv/caf\xc3\xa9,s,m", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        const apt::source source(row.line);
        // Parsing succeeds for every row, so only the separate check refuses; an empty refusal
        // means the line must pass that check without throwing.
        if (!row.refusal.empty())
            EXPECT_THAT([&] { apt::refuse_unusable_source(source, row.line); },
                        testing::ThrowsMessage<std::invalid_argument>(
                            testing::StrEq(row.refusal + row.line + "\"")));
        else
            EXPECT_NO_THROW(apt::refuse_unusable_source(source, row.line));
    }
}

TEST(apt_source, is_a_value_type)
{
    // A copy leaves a's path untouched and a move carries the changed path along; the last checks
    // pin the enumerators' value order as copy, file, http, invalid.
    apt::source a("copy:///srv/repo,dist,main");
    apt::source b = a;
    b.path = "/other";
    EXPECT_EQ(a.path, "/srv/repo");
    apt::source c = std::move(b);
    EXPECT_EQ(c.path, "/other");
    EXPECT_EQ(default_architecture(), "amd64");
    EXPECT_LT(scheme_type::copy, scheme_type::file);
    EXPECT_LT(scheme_type::file, scheme_type::http);
    EXPECT_LT(scheme_type::http, scheme_type::invalid);
}

}  // namespace
