#include "composer/sources.hpp"

#include <sys/stat.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include <boost/algorithm/string/join.hpp>
#include <boost/filesystem/exception.hpp>

#include "common/control.hpp"
#include "common/fs/resolved_path.hpp"
#include "common/package_files.hpp"

namespace bfs = boost::filesystem;

namespace {

const char* const default_tags[] = {"quilo::installer-root", "quilo::device-root"};

std::string tag_of(const control_paragraph& paragraph)
{
    auto it = paragraph.find("Tag");
    return it == paragraph.end() ? std::string() : it->second;
}

apt::source parse_source_line(const std::string& line)
{
    apt::source source;
    try {
        source = apt::source(line);
    } catch (const std::invalid_argument&) {
        throw std::runtime_error(line + " is not a path or valid APT source");
    }
    if (source.scheme != scheme_type::copy && source.scheme != scheme_type::http)
        throw std::runtime_error("only the copy: and http: schemes are currently supported");
    apt::refuse_unusable_source(source, line);
    hold_packages_index(source, line);
    return source;
}

// What stands at `given`, when something does; an argument that names nothing (a source line,
// whose "copy:" names no directory) is none. What another user could have chosen on the way
// is refused.
std::optional<fs::resolved_path> existing_path(const std::string& given)
{
    try {
        fs::resolved_path path = fs::resolve_path(given, fs::path_use::read);
        if (path.exists())
            return path;
    } catch (const bfs::filesystem_error&) {
    }
    return std::nullopt;
}

// By identity, not by spelling: a link or another path to the same file is the same file.
void refuse_output_among(const package_files& packages, const bfs::path& out)
{
    struct stat st {};
    if (out.empty() || ::stat(out.c_str(), &st) != 0)
        return;
    for (std::size_t i = 0; i < packages.size(); ++i) {
        const struct stat& package = packages.status(i);
        if (package.st_dev == st.st_dev && package.st_ino == st.st_ino)
            throw std::invalid_argument("<out> is one of the package files drawn from: " +
                                        packages.given(i).string());
    }
}

}  // namespace

std::vector<apt::source> gather_sources(const std::vector<std::string>& sources,
                                        local_repository& repository, const bfs::path& out)
{
    std::vector<apt::source> result;
    // Held from the start: each path, then each of its package files, by one descriptor.
    package_files packages;
    std::vector<fs::resolved_path> paths;
    for (const std::string& s : sources) {
        std::optional<fs::resolved_path> path = existing_path(s);
        if (path)
            paths.push_back(std::move(*path));
        else
            result.push_back(parse_source_line(s));
    }
    if (paths.empty())
        return result;

    // Every source line has been checked by now, so a bad one never costs a reprepro run.
    std::vector<std::string> given;
    for (const fs::resolved_path& path : paths) {
        packages.add(path);
        given.push_back(path.given().string());
    }
    paths.clear();
    // Only directories can give no package file: each is named as the user gave it.
    if (packages.empty())
        throw std::invalid_argument("no package files in " + boost::algorithm::join(given, ", "));
    refuse_output_among(packages, out);
    repository.repo.includedeb(repository.dist, packages.child_names());

    apt::source local;
    local.scheme = scheme_type::copy;
    local.path = repository.repo.basedir.string();
    local.suite = repository.dist;
    local.components = {"main"};
    result.push_back(std::move(local));
    return result;
}

std::vector<std::string> select_roots(const std::vector<std::string>& values,
                                      const std::vector<apt::source>& sources)
{
    std::vector<std::string> roots;
    std::set<std::string> tags;
    for (const std::string& value : values) {
        if (value.find("::") != std::string::npos)
            tags.insert(value);
        else
            roots.push_back(value);
    }
    if (tags.empty())
        return roots;

    for (const apt::source& source : sources) {
        for (const control_paragraph& paragraph : fetch_packages_index(source)) {
            const std::string tag = tag_of(paragraph);
            if (tag.find(", ") != std::string::npos)
                throw std::invalid_argument("unimplemented: parsing a package with multiple tags");
            if (tags.count(tag))
                roots.push_back(package_name(paragraph));
        }
    }
    return roots;
}

std::vector<std::string> select_default_roots(const std::vector<apt::source>& sources)
{
    std::vector<package_index> indexes;
    for (const apt::source& source : sources)
        indexes.push_back(fetch_packages_index(source));

    std::vector<std::string> roots;
    for (const char* tag : default_tags) {
        bool found = false;
        for (const package_index& index : indexes) {
            for (const control_paragraph& paragraph : index) {
                if (tag_of(paragraph) == tag) {
                    roots.push_back(package_name(paragraph));
                    found = true;
                    break;
                }
            }
            if (found)
                break;
        }
    }
    return roots;
}
