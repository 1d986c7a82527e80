/*
 * Reads Debian control text into paragraphs that map field names to values, orders paragraphs by
 * package name and then version, and reads a local source's Packages index into a sorted multiset.
 * parse_control_file keeps the field being built in name and value until a new field line, a blank
 * line or the end of input stores it. hold_packages_index resolves the index once, and
 * fetch_packages_index later reads that resolved file instead of resolving the path again.
 */
#include "common/control.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/exception.hpp>

#include "common/fs/resolved_path.hpp"
#include "common/fs/tree_access.hpp"

namespace bfs = boost::filesystem;

namespace {

// Newline is left out because getline already strips it; a line made only of these characters
// counts as blank and ends the paragraph.
const char white_space[] = " \t\v\f\r";

std::string field_or_empty(const control_paragraph& paragraph, const std::string& name)
{
    auto it = paragraph.find(name);
    return it == paragraph.end() ? std::string() : it->second;
}

}  // namespace

std::vector<control_paragraph> parse_control_file(std::istream& input)
{
    std::vector<control_paragraph> result;
    control_paragraph paragraph;
    bool have_field = false;
    std::string name;
    std::string value;

    auto store_field = [&] {
        // A field named twice in one paragraph keeps its last value, because storing assigns over
        // the earlier one.
        if (have_field)
            paragraph[name] = value;
        have_field = false;
    };
    auto end_paragraph = [&] {
        store_field();
        if (!paragraph.empty()) {
            result.push_back(std::move(paragraph));
            paragraph.clear();
        }
    };

    std::string line;
    while (std::getline(input, line)) {
        const auto first = line.find_first_not_of(white_space);
        if (first == std::string::npos) {
            end_paragraph();
            continue;
        }
        if (first > 0) {
            // A continuation; without a field to continue it is dropped.
            if (have_field) {
                value += '\n';
                // "Description: a" followed by " more" gives the value "a\nmore"; leading blanks
                // are stripped from each continuation.
                value.append(line, first, std::string::npos);
            }
            continue;
        }
        // The previous field is stored even when this line turns out not to name one, so
        // continuation lines after such a line are dropped.
        store_field();
        const auto word_end = line.find_first_of(white_space);
        // A field needs white space after its colon: "Package:foo" is one word that does not end
        // in ':', so it is skipped.
        const std::string word = line.substr(0, word_end);
        // A lone ':' names nothing.
        if (word.size() < 2 || word.back() != ':')
            continue;
        name = word.substr(0, word.size() - 1);
        const auto value_begin = word_end == std::string::npos
                                     ? word_end
                                     : line.find_first_not_of(white_space, word_end);
        value = value_begin == std::string::npos ? std::string() : line.substr(value_begin);
        have_field = true;
    }
    end_paragraph();
    return result;
}

std::string package_name(const control_paragraph& paragraph)
{
    return field_or_empty(paragraph, "Package");
}

std::string package_version(const control_paragraph& paragraph)
{
    return field_or_empty(paragraph, "Version");
}

bool package_less(const control_paragraph& a, const control_paragraph& b)
{
    const std::string name_a = package_name(a);
    const std::string name_b = package_name(b);
    if (name_a != name_b)
        return name_a < name_b;
    return package_version(a) < package_version(b);
}

bfs::path packages_index_path(const apt::source& source)
{
    return bfs::path(source.path) / "dists" / source.suite / source.components.front() /
           ("binary-" + default_architecture()) / "Packages";
}

package_index fetch_packages_index(const apt::source& source)
{
    // Relies on the enum order: copy and file pass, and http and invalid are refused.
    if (source.scheme > scheme_type::file)
        throw std::invalid_argument("can't fetch given source scheme");
    if (source.components.size() != 1)
        throw std::invalid_argument("can't fetch from multiple components");

    const bfs::path index_path = packages_index_path(source);
    std::optional<fs::resolved_path> resolved;
    // A held index is read as it is; otherwise the path is resolved now, and any resolution
    // failure becomes the same "can't open" error.
    if (!source.index) {
        try {
            resolved = fs::resolve_path(index_path, fs::path_use::read);
        } catch (const bfs::filesystem_error&) {
            throw std::runtime_error("can't open " + index_path.string());
        }
    }
    const fs::resolved_path& file = source.index ? *source.index : *resolved;
    // A resolved path that does not exist is treated like a failed open, so both give one message.
    const fs::unique_fd in(file.exists() ? ::open(file.node_name().c_str(), O_RDONLY | O_CLOEXEC)
                                         : -1);
    std::string text;
    if (in.get() < 0 || !fs::read_all(in.get(), text))
        throw std::runtime_error("can't open " + index_path.string());

    std::istringstream lines(text);
    package_index index;
    for (auto& paragraph : parse_control_file(lines))
        index.insert(index.end(), std::move(paragraph));  // equal ones stay in file order
    return index;
}

void hold_packages_index(apt::source& source, const std::string& line)
{
    // A copy source with other than one component is left without an index; fetch_packages_index
    // refuses it later.
    if (source.scheme != scheme_type::copy || source.components.size() != 1)
        return;
    const bfs::path index_path = packages_index_path(source);
    std::string reason;
    try {
        auto index =
            std::make_shared<fs::resolved_path>(fs::resolve_path(index_path, fs::path_use::read));
        // Only an existing regular file is held; a directory at the path reports "not a regular
        // file", and a missing file reports the ENOENT text.
        if (index->exists() && S_ISREG(index->status().st_mode)) {
            source.index = std::move(index);
            return;
        }
        reason = index->exists() ? "not a regular file" : std::strerror(ENOENT);
    } catch (const bfs::filesystem_error& e) {
        reason = e.code().message();
    }
    std::string message = "no Packages index for the source \"" + line + "\": can't read " +
                          index_path.string() + ": " + reason;
    if (line.find(' ') != std::string::npos)
        message += "; a blank ends the path as a comma does: this line's path is " + source.path +
                   ", its suite " + source.suite + ", its component " + source.components.front();
    throw std::invalid_argument(message);
}

bool is_deb_file(const bfs::directory_entry& entry)
{
    const std::string name = entry.path().filename().string();
    // For "x.deb.bak", rfind finds ".bak" and the entry is rejected; "x.deb", and also ".deb"
    // alone, match.
    const auto dot = name.rfind('.');
    return dot != std::string::npos && name.compare(dot, std::string::npos, ".deb") == 0;
}
