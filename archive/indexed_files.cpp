/*
 * Scans the Packages index of each binary-* directory under dists/<dist>/main line by line and
 * keeps each whole text in `texts`. `entries` holds the (Package, Filename) pairs as views into
 * those texts; a std::list keeps every text at a fixed address as more are appended. files_of then
 * filters those pairs by package name.
 */
#include "archive/indexed_files.hpp"

#include <optional>
#include <string_view>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/fs/tree_access.hpp"

namespace bfs = boost::filesystem;

namespace {

// The value of a "<field>: " line, which in an index reprepro wrote never goes on to a
// continuation line.
std::optional<std::string_view> value_of(std::string_view line, std::string_view field)
{
    // The line must start with the field name followed at once by a colon and at least one more
    // character: "Package:" alone and "Packages: x" (for "Package") both give nothing.
    if (line.size() <= field.size() + 1 || line.compare(0, field.size(), field) != 0 ||
        line[field.size()] != ':')
        return std::nullopt;
    std::string_view value = line.substr(field.size() + 1);
    // Blanks around the value, and the carriage return of a CRLF line, are dropped: "Package:  foo
    // \r" gives "foo".
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
        value.remove_suffix(1);
    return value;
}

}  // namespace

// Line by line rather than through the control file parser: the index of a large distribution
// is read on every add, and only two fields count.
indexed_files::indexed_files(const bfs::path& basedir, const std::string& dist)
{
    const bfs::path component = basedir / "dists" / dist / "main";
    boost::system::error_code ec;
    // With no main component, or an error while checking for it, nothing is read and files_of
    // returns an empty set.
    if (!bfs::is_directory(component, ec))
        return;
    for (const bfs::directory_entry& arch : bfs::directory_iterator(component)) {
        if (!boost::starts_with(arch.path().filename().string(), "binary-"))
            continue;
        std::optional<std::string> text = fs::read_file_if_there(arch.path() / "Packages");
        if (!text || text->empty())
            continue;
        texts.push_back(std::move(*text));
        std::string_view rest = texts.back(), package, filename;
        // A paragraph counts only if it named a file, even when it named no package; both views
        // are cleared for the next paragraph.
        const auto paragraph_ends = [&] {
            if (!filename.empty())
                entries.emplace_back(package, filename);
            package = filename = {};
        };
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            // Without a final newline, the last line is the whole rest of the text and `rest`
            // becomes empty.
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            if (line.empty() || line == "\r")
                paragraph_ends();
            else if (const auto name = value_of(line, "Package"))
                package = *name;
            else if (const auto file = value_of(line, "Filename"))
                filename = *file;
        }
        // Closes the last paragraph when the index does not end with a blank line.
        paragraph_ends();
    }
}

std::set<std::string> indexed_files::files_of(const std::set<std::string>& packages) const
{
    std::set<std::string> files;
    // Runs over every entry of every architecture; a file listed under several architectures
    // appears once in the set.
    for (const auto& [package, filename] : entries)
        if (packages.count(std::string(package)))
            files.emplace(filename);
    return files;
}
