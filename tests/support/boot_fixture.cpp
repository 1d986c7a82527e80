/*
 * Wraps the repository's boot scripts for tests. make_boot_packages runs scripts/example-packages
 * and reads the three package paths it prints, and boot_image runs scripts/boot-image and sorts
 * its exit status into a result or an exception. Status 3 from either script becomes
 * `unavailable`, and other failures become runtime_error with the script's output attached.
 * find_marker then pulls the text that follows the marker out of the returned console.
 */
#include "tests/support/boot_fixture.hpp"

#include <sstream>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "tests/support/support.hpp"

namespace support {

namespace bfs = boost::filesystem;

const char example_root[] = "zarn-example-root";
const char example_marker[] = "zarn-example: reached /init; command line: ";

namespace {

// The scripts say "unavailable" with this status.
constexpr int status_unavailable = 3;

std::string script(const char* name)
{
    return (bfs::path(ZARN_SOURCE_DIR) / "scripts" / name).string();
}

}  // namespace

boot_packages make_boot_packages(const bfs::path& dir)
{
    bfs::create_directories(dir);
    run_result r = run({"bash", script("example-packages"), dir.string()});
    if (r.status == status_unavailable)
        throw unavailable("the example's Debian packages are missing: " + r.err);
    if (r.status != 0)
        throw std::runtime_error("scripts/example-packages failed: " + r.out + r.err);
    std::vector<bfs::path> files;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        files.emplace_back(line);
    // The script must print exactly three lines, read in order as root, kernel and busybox; any
    // other count means its output cannot be trusted positionally.
    if (files.size() != 3)
        throw std::runtime_error("scripts/example-packages printed: " + r.out);
    return {dir, files[0], files[1], files[2]};
}

void require_qemu()
{
    if (run({"bash", "-c", "command -v qemu-system-x86_64"}).status != 0)
        throw unavailable("qemu-system-x86_64 is not installed");
    for (const char* firmware :
         {"/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"}) {
        if (!bfs::exists(firmware))
            throw unavailable(std::string("the OVMF firmware is not installed: ") + firmware);
    }
}

boot_result boot_image(const bfs::path& image, int seconds)
{
    run_result r = run({"bash", script("boot-image"), image.string(), std::to_string(seconds)});
    if (r.status == status_unavailable)
        throw unavailable(r.err);
    // Status 124 is accepted as the time limit ending the boot, so powered_off is false but the
    // console is still returned for the test to inspect.
    if (r.status != 0 && r.status != 124)
        throw std::runtime_error("scripts/boot-image failed (" + std::to_string(r.status) +
                                 "): " + r.err + "\nconsole:\n" + r.out);
    return {r.status == 0, r.out};
}

bool find_marker(const std::string& console, std::string& command_line)
{
    const auto at = console.find(example_marker);
    if (at == std::string::npos)
        return false;
    // sizeof counts the terminating NUL, so subtracting one makes `from` the first character after
    // the marker.
    const auto from = at + sizeof example_marker - 1;
    // Without a following line end, find_first_of gives npos and substr clamps to the end of
    // console; for marker + "quiet\r\n", command_line becomes "quiet".
    command_line = console.substr(from, console.find_first_of("\r\n", from) - from);
    return true;
}

}  // namespace support
