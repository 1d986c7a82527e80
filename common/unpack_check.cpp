#include "common/unpack_check.hpp"

#include <cstring>
#include <string_view>
#include <vector>

namespace {

// multistrap's own lines; the programs run it in the C locale.
constexpr std::string_view extracting = "I: Extracting ";
constexpr std::string_view extracting_end = "...";
constexpr std::string_view extract_failed = "dpkg -X failed with error code ";

// dpkg-deb ends every failure with its "error:" line, whatever failed below it (tar, a
// decompressor). A mktemp that fails leaves dpkg -e without its directory.
constexpr std::string_view failure_prefixes[] = {
    "dpkg-deb: error: ", "dpkg-deb (subprocess): ", "mktemp: "};
// tar's error lines name the member (and mostly the system's reason); dpkg-deb's line after
// them does not. tar's warnings are none of these.
constexpr std::string_view tar_prefix = "tar: ";
constexpr std::string_view tar_errors[] = {": Cannot ", ": Wrote only "};

// Packages named in full; a whole system failing after the first is summed up.
constexpr std::size_t named_packages = 5;

bool starts_with(std::string_view line, std::string_view prefix)
{
    return line.compare(0, prefix.size(), prefix) == 0;
}

template <typename Visit>
void for_each_line(std::string_view text, Visit visit)
{
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        visit(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

bool is_failure(std::string_view line)
{
    for (std::string_view prefix : failure_prefixes)
        if (starts_with(line, prefix))
            return true;
    return false;
}

bool is_tar_error(std::string_view line)
{
    if (!starts_with(line, tar_prefix))
        return false;
    for (std::string_view error : tar_errors)
        if (line.find(error) != std::string_view::npos)
            return true;
    return false;
}

// The system's error text that `line` ends with ("...: No space left on device"), or empty.
std::string_view system_reason(std::string_view line)
{
    const std::size_t colon = line.rfind(": ");
    if (colon == std::string_view::npos)
        return {};
    const std::string_view tail = line.substr(colon + 2);
    for (int error = 1; error < 256; ++error)
        if (tail == std::strerror(error))
            return tail;
    return {};
}

std::string package_list(const std::vector<std::string_view>& packages)
{
    std::string list;
    for (std::size_t i = 0; i < packages.size() && i < named_packages; ++i) {
        if (i > 0)
            list += ", ";
        list += packages[i];
    }
    if (packages.size() > named_packages)
        list += " and " + std::to_string(packages.size() - named_packages) + " more";
    return list;
}

}  // namespace

void check_unpack(const std::string& out, const std::string& err)
{
    std::vector<std::string_view> failed;
    std::string_view current;
    std::string_view failed_line;
    for_each_line(out, [&](std::string_view line) {
        if (starts_with(line, extracting)) {
            current = line.substr(extracting.size());
            if (current.size() >= extracting_end.size() &&
                current.substr(current.size() - extracting_end.size()) == extracting_end)
                current.remove_suffix(extracting_end.size());
        } else if (starts_with(line, extract_failed)) {
            failed.push_back(current);
            if (failed_line.empty())
                failed_line = line;
        }
    });

    bool failure = !failed.empty();
    std::string_view first_error;
    std::string_view reason;
    for_each_line(err, [&](std::string_view line) {
        const bool ends_a_run = is_failure(line);
        if (!ends_a_run && !is_tar_error(line))
            return;
        failure = failure || ends_a_run;
        if (first_error.empty())
            first_error = line;
        if (reason.empty())
            reason = system_reason(line);
    });
    if (!failure)
        return;

    std::string message = "multistrap could not unpack ";
    message += failed.empty() ? std::string("every package") : package_list(failed);
    message += " in full: ";
    if (first_error.empty()) {
        message += failed_line;
    } else if (reason.empty()) {
        message += first_error;
    } else {
        message += reason;
        message += " (";
        message += first_error;
        message += ")";
    }
    throw unpack_error(message);
}
