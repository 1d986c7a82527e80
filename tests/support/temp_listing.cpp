/*
 * Writes shell wrappers that list a TMPDIR before running the real program, and checks the listing
 * they produce. Each wrapper appends one line per top-level entry of tmp to the listing file, then
 * execs the program's path as it was resolved when the wrapper was written. expect_private_entries
 * parses those lines and checks each entry's owner, type and permission bits, then checks that
 * every expected name prefix appears.
 */
#include "tests/support/temp_listing.hpp"

#include <pwd.h>
#include <unistd.h>

#include <sstream>

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace support {

std::string temp_listing_command(const bfs::path& tmp, const bfs::path& listing)
{
    // -mindepth 1 -maxdepth 1 lists only the direct entries, not tmp itself; %m is the octal mode,
    // %u the owner's name, %y the type letter and %f the base name.
    return "find '" + tmp.string() + "' -mindepth 1 -maxdepth 1 -printf '%m %u %y %f\\n' >> '" +
           listing.string() + "'";
}

void write_temp_listing_wrappers(const bfs::path& bin, const std::vector<std::string>& programs,
                                 const bfs::path& tmp, const bfs::path& listing)
{
    for (const std::string& program : programs) {
        // The program is resolved once, through command -v, when the wrapper is written; exec'ing
        // that absolute path keeps the wrapper from finding itself on PATH.
        const std::string real = boost::algorithm::trim_copy(sh("command -v " + program));
        write_file(bin / program,
                   "#!/bin/sh\n" + temp_listing_command(tmp, listing) + "\nexec '" + real +
                       "' \"$@\"\n",
                   0755);
    }
}

void expect_private_entries(const bfs::path& listing, const std::vector<std::string>& seen)
{
    const passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    ASSERT_TRUE(bfs::exists(listing)) << "no wrapper listed " << listing;
    const std::string text = read_file(listing);
    std::vector<std::string> names;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string mode, owner, type, name;
        words >> mode >> owner >> type >> name;
        names.push_back(name);
        EXPECT_EQ(owner, me->pw_name) << line;
        // The mode is parsed as octal, so "600" gives 0600. A file passes when no bit outside 0600
        // is set: 0400 passes and 0644 fails.
        const unsigned bits = static_cast<unsigned>(std::stoul(mode, nullptr, 8));
        if (type == "d")
            EXPECT_EQ(bits, 0700u) << line;
        else if (type == "f")
            EXPECT_EQ(bits & ~0600u, 0u) << line;
        else
            ADD_FAILURE() << "neither a directory nor a file: " << line;
    }
    for (const std::string& prefix : seen) {
        bool found = false;
        for (const std::string& name : names)
            found = found || name.rfind(prefix, 0) == 0;
        EXPECT_TRUE(found) << "no " << prefix << "... in\n" << text;
    }
}

}  // namespace support
