/*
 * Tests check_unpack, which reads multistrap's standard output and standard error and throws
 * unpack_error exactly when a package was left unpacked in part. Each check_case holds both
 * streams and the exact message expected, empty when there should be no error. One parameterised
 * test runs check_unpack on every case and compares what it threw. The messages name the packages
 * whose "I: Extracting" line is followed by "dpkg -X failed", or "every package" when none can be
 * named. After a colon comes the system error text with an error line in brackets, or else the
 * error line alone.
 */
#include "common/unpack_check.hpp"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace {

// What multistrap printed on a normal run of the fixtures (its standard error: apt's warnings
// about the unsigned repository and its own about the Multi-Arch field), with a warning of
// dpkg-deb and one of tar as real packages may give.
const std::string normal_out =
    "I: Extracting busybox-static_1%3a1.35.0-4+deb12u1+b1_amd64.deb...\n"
    "I: Extracting zarn-root_1.0_amd64.deb...\n"
    "I: Unpacking complete.\n";
// Only warnings and notices: apt's W: lines, the Multi-Arch notice, a dpkg-deb warning and a tar
// notice. None of them may count as a failure.
const std::string normal_err =
    "W: The repository 'copy:/srv/repo master Release' is not signed.\n"
    "W: Skipping acquire of configured file 'main/source/Sources' as repository "
    "'copy:/srv/repo master InRelease' does not seem to provide it (sources.list entry misspelt?)\n"
    "Warning: unrecognised value 'no' for Multi-Arch field in zarn-root_1.0_amd64.deb. "
    "(Expecting 'same', 'foreign' or 'allowed'.)\n"
    "dpkg-deb: warning: 'zarn-root_1.0_amd64.deb' contains user-defined field 'Tag'\n"
    "tar: Ignoring unknown extended header keyword 'LIBARCHIVE.xattr.security.selinux'\n";

// A disk that filled while the large package was extracted: every package after it fails too.
const std::string full_out =
    "I: Extracting busybox-static_1%3a1.35.0-4+deb12u1+b1_amd64.deb...\n"
    "I: Extracting zarn-data_1.0_amd64.deb...\n"
    "dpkg -X failed with error code 512\n"
    "Skipping...\n"
    "I: Extracting zarn-root_1.0_amd64.deb...\n"
    "dpkg -X failed with error code 512\n"
    "Skipping...\n"
    "I: Unpacking complete.\n";
// The errors of the two failed packages in order; the short-write line comes before the first line
// with a system error text.
const std::string full_err =
    "W: The repository 'copy:/srv/repo master Release' is not signed.\n"
    "tar: ./usr/share/zarn-data/blob: Wrote only 512 of 10240 bytes\n"
    "tar: ./usr/share/zarn-data/more: Cannot write: No space left on device\n"
    "tar: Exiting with failure status due to previous errors\n"
    "dpkg-deb: error: tar subprocess returned error exit status 2\n"
    "tar: ./control: Cannot write: No space left on device\n"
    "tar: Exiting with failure status due to previous errors\n"
    "dpkg-deb: error: tar subprocess returned error exit status 2\n";

struct check_case {
    // Also used as the test's name, so it may hold only letters, digits and underscores, as gtest
    // requires.
    const char* name;
    std::string out;
    std::string err;
    std::string message;  // empty: no error
};

// Test names say which case; gtest would print the bytes.
void PrintTo(const check_case& c, std::ostream* os)
{
    *os << c.name;
}

// Holds no state of its own; each test reads its case through GetParam.
class unpack_check : public testing::TestWithParam<check_case> {};

}  // namespace

TEST_P(unpack_check, fails_exactly_a_run_that_left_a_package_unpacked_in_part)
{
    const check_case& c = GetParam();
    try {
        // When check_unpack returns, the case must expect no message; when it throws unpack_error,
        // the text must match exactly. Any other exception fails the test.
        check_unpack(c.out, c.err);
        EXPECT_EQ(c.message, "") << "no error";
    } catch (const unpack_error& e) {
        EXPECT_EQ(e.what(), c.message);
    }
}

// With more than five failed packages, only the first five are named, followed by "and N more".
// For example, a to g gives "a.deb, b.deb, c.deb, d.deb, e.deb and 2 more". A failure seen only on
// standard error names no package and says "every package". With nothing on standard error, the
// "dpkg -X failed" line itself becomes the reason.
INSTANTIATE_TEST_SUITE_P(
    outputs, unpack_check,
    testing::Values(
        check_case{"a_normal_run", normal_out, normal_err, ""},
        check_case{"nothing_printed", "", "", ""},
        check_case{
            "a_full_disk", full_out, full_err,
            "multistrap could not unpack zarn-data_1.0_amd64.deb, zarn-root_1.0_amd64.deb in "
            "full: No space left on device (tar: ./usr/share/zarn-data/blob: Wrote only 512 "
            "of 10240 bytes)"},
        // zarn-efi's form once sent the standard output to the null device.
        check_case{"a_full_disk_without_the_standard_output", "", full_err,
                   "multistrap could not unpack every package in full: No space left on device "
                   "(tar: ./usr/share/zarn-data/blob: Wrote only 512 of 10240 bytes)"},
        // multistrap does not test dpkg -e: the package counts as unpacked.
        check_case{"maintainer_scripts_not_written", normal_out,
                   normal_err + "tar: ./postinst: Cannot write: No space left on device\n"
                                "tar: Exiting with failure status due to previous errors\n"
                                "dpkg-deb: error: tar subprocess returned error exit status 2\n",
                   "multistrap could not unpack every package in full: No space left on device "
                   "(tar: ./postinst: Cannot write: No space left on device)"},
        check_case{"no_scratch_directory", normal_out,
                   "mktemp: failed to create directory via template './tmp/multistrap.XXXXXX': "
                   "No space left on device\n",
                   "multistrap could not unpack every package in full: No space left on device "
                   "(mktemp: failed to create directory via template './tmp/multistrap.XXXXXX': "
                   "No space left on device)"},
        check_case{"a_failure_with_no_system_error_text", "",
                   "dpkg-deb: error: 'x.deb' is not a Debian format archive\n",
                   "multistrap could not unpack every package in full: dpkg-deb: error: 'x.deb' "
                   "is not a Debian format archive"},
        check_case{"dpkg_x_failed_with_nothing_on_standard_error",
                   "I: Extracting a_1_amd64.deb...\ndpkg -X failed with error code 512\n", "",
                   "multistrap could not unpack a_1_amd64.deb in full: dpkg -X failed with error "
                   "code 512"},
        check_case{"a_whole_system_after_the_first",
                   "I: Extracting a.deb...\ndpkg -X failed with error code 512\n"
                   "I: Extracting b.deb...\ndpkg -X failed with error code 512\n"
                   "I: Extracting c.deb...\ndpkg -X failed with error code 512\n"
                   "I: Extracting d.deb...\ndpkg -X failed with error code 512\n"
                   "I: Extracting e.deb...\ndpkg -X failed with error code 512\n"
                   "I: Extracting f.deb...\ndpkg -X failed with error code 512\n"
                   "I: Extracting g.deb...\ndpkg -X failed with error code 512",
                   "dpkg-deb: error: tar subprocess returned error exit status 2",
                   "multistrap could not unpack a.deb, b.deb, c.deb, d.deb, e.deb and 2 more in "
                   "full: dpkg-deb: error: tar subprocess returned error exit status 2"}),
    [](const testing::TestParamInfo<check_case>& tested) {
        // The case's name becomes the test's suffix, as in
        // outputs/unpack_check.fails_exactly_a_run_that_left_a_package_unpacked_in_part/a_full_disk.
        return std::string(tested.param.name);
    });
