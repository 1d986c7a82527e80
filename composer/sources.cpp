#include "composer/sources.hpp"

#include <set>
#include <stdexcept>
#include <utility>

#include <boost/algorithm/string/join.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/range/adaptor/map.hpp>

#include "common/control.hpp"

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
    return source;
}

// The package files that one existing path stands for.
void collect_packages(const std::string& given, const bfs::file_status& status,
                      std::vector<bfs::path>& packages)
{
    const bfs::path path(given);
    if (bfs::is_regular_file(status) && path.extension() == ".deb") {
        packages.push_back(path);
    } else if (bfs::is_directory(status)) {
        for (const bfs::directory_entry& entry : bfs::directory_iterator(path)) {
            if (is_deb_file(entry))
                packages.push_back(path / entry.path().filename());
        }
    } else {
        throw std::invalid_argument("invalid path: " + given);
    }
}

using given_paths = std::vector<std::pair<std::string, bfs::file_status>>;

// Only directories can give no package file: each is named as the user gave it.
std::string joined(const given_paths& paths)
{
    return boost::algorithm::join(paths | boost::adaptors::map_keys, ", ");
}

// By identity, not by spelling: a link or another path to the same file is the same file.
void refuse_output_among(const std::vector<bfs::path>& packages, const bfs::path& out)
{
    if (out.empty())
        return;
    for (const bfs::path& package : packages) {
        boost::system::error_code unknown;
        if (bfs::equivalent(package, out, unknown))
            throw std::invalid_argument("<out> is one of the package files drawn from: " +
                                        package.string());
    }
}

}  // namespace

std::vector<apt::source> gather_sources(const std::vector<std::string>& sources,
                                        local_repository& repository, const bfs::path& out)
{
    std::vector<apt::source> result;
    given_paths paths;
    for (const std::string& s : sources) {
        const bfs::file_status status = bfs::status(bfs::path(s));
        if (bfs::exists(status))
            paths.emplace_back(s, status);
        else
            result.push_back(parse_source_line(s));
    }
    if (paths.empty())
        return result;

    // Every source line has been checked by now, so a bad one never costs a reprepro run.
    std::vector<bfs::path> packages;
    for (const auto& [given, status] : paths)
        collect_packages(given, status, packages);
    if (packages.empty())
        throw std::invalid_argument("no package files in " + joined(paths));
    refuse_output_among(packages, out);
    repository.repo.includedeb(repository.dist, packages);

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
