// The genisoimage command line of an image, also the forms pravel's own command line never
// shows (no volume name, no Rock Ridge), and a failing genisoimage.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/iso_image.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;

namespace {

TEST(iso_image, without_volume_id_or_rock_ridge_only_the_output_and_the_directory)
{
    support::scratch s;
    bfs::path log = s.root() / "log";
    // This genisoimage script writes each argument it receives to the log on a line of its own, so
    // the log shows the exact argument list, with spaces kept inside each argument.
    support::write_file(s.root() / "bin" / "genisoimage",
                        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                            log.string() + "\n",
                        0755);
    // PATH puts the scratch bin directory first for this test only, so write() runs the script
    // above.
    const support::scoped_env path({{"PATH", support::path_before({s.root() / "bin"})}});
    // With an empty second argument and false, the log must hold just -o, the output and the
    // directory, each name with a space arriving as one argument.
    iso_image{"some dir", "", false}.write("out file.iso");
    EXPECT_EQ(support::read_file(log), "-o\nout file.iso\nsome dir\n");
}

TEST(iso_image, a_failing_genisoimage_carries_its_output)
{
    support::scratch s;
    // This genisoimage prints one line on stderr and exits with status 1.
    support::write_file(s.root() / "bin" / "genisoimage",
                        "#!/bin/sh\necho 'cannot write' >&2\nexit 1\n", 0755);
    const support::scoped_env path({{"PATH", support::path_before({s.root() / "bin"})}});
    const auto write = [] { iso_image{".pravel", "APT Package Repository", true}.write("x.iso"); };
    // The message must match exactly: the stdout section empty, then the stderr section with the
    // script's line.
    EXPECT_THAT(write, testing::ThrowsMessage<std::exception>(
                           testing::StrEq("stdout:\nstderr:\ncannot write\n")));
}

}  // namespace
