#include "composer/tree_extraction.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "common/fs/copy_file.hpp"
#include "common/fs/filename_matcher.hpp"
#include "common/fs/relative_to.hpp"

namespace bfs = boost::filesystem;

namespace {

// As many links as the kernel follows in one lookup.
const int max_links = 40;

bfs::path join(const bfs::path& tree, const std::vector<bfs::path>& elements)
{
    bfs::path p = tree;
    for (const auto& e : elements)
        p /= e;
    return p;
}

[[noreturn]] void unresolvable(const bfs::path& link, int error)
{
    throw bfs::filesystem_error("symbolic link does not resolve inside the composed tree", link,
                                boost::system::error_code(error, boost::system::system_category()));
}

// Walks `rel` from `base` (elements below the tree, none of them a link) and returns where it
// leads, again as link-free elements below the tree.
std::vector<bfs::path> walk(const bfs::path& tree, std::vector<bfs::path> base,
                            const bfs::path& rel, int& links)
{
    for (const auto& e : rel) {
        if (e.empty() || e == ".")
            continue;
        if (e == "/") {  // an absolute target starts at the tree's root
            base.clear();
            continue;
        }
        if (e == "..") {  // never above the tree's root
            if (!base.empty())
                base.pop_back();
            continue;
        }
        const bfs::path here = join(tree, base) / e;
        if (!bfs::is_symlink(bfs::symlink_status(here))) {
            base.push_back(e);
            continue;
        }
        if (++links > max_links)
            unresolvable(here, ELOOP);
        const bfs::path target = bfs::read_symlink(here);
        std::vector<bfs::path> reached =
            walk(tree, target.is_absolute() ? std::vector<bfs::path>{} : base, target, links);
        if (!bfs::exists(bfs::symlink_status(join(tree, reached))))
            unresolvable(here, ENOENT);
        base = std::move(reached);
    }
    return base;
}

// What a destination that is no directory receives: the one file that the pattern selected.
// Links to the same file are one candidate. Several files, or a directory, are refused before
// anything is copied, naming what the pattern found.
bfs::path single_file(const bfs::path& tree, const bfs::path& pattern,
                      const std::vector<bfs::path>& matches)
{
    const std::string refused =
        pattern.string() + " must select one regular file in the composed tree, not ";
    std::set<bfs::path> files;
    std::vector<std::string> names;
    for (const bfs::path& match : matches) {
        const bfs::path source = resolve_in_tree(tree, match);
        names.push_back(fs::relative_to(match, tree).string());
        if (bfs::is_directory(bfs::status(source)))
            throw std::runtime_error(refused + "the directory " + names.back());
        files.insert(source);
    }
    if (files.size() > 1) {
        std::sort(names.begin(), names.end());
        std::string found;
        for (const std::string& name : names)
            found += (found.empty() ? "" : ", ") + name;
        throw std::runtime_error(refused + "several: " + found);
    }
    return matches.front();
}

}  // namespace

bfs::path resolve_in_tree(const bfs::path& tree, const bfs::path& p)
{
    int links = 0;
    return join(tree, walk(tree, {}, fs::relative_to(p, tree), links));
}

void copy_out_of_tree(const bfs::path& tree, const bfs::path& from, const bfs::path& to, int depth)
{
    const bfs::path source = resolve_in_tree(tree, from);
    const bfs::file_status type = bfs::status(source);
    if (bfs::is_directory(type)) {
        if (!bfs::is_directory(bfs::status(to)))
            bfs::copy_directory(source, to);
        if (depth == 0)
            return;
        for (bfs::directory_iterator it(source), end; it != end; ++it)
            copy_out_of_tree(tree, it->path(), to / it->path().filename(), depth - 1);
        return;
    }
    // A device node made by a package (as root, with compose_root) is never opened: that could
    // read or act on a host device. Only regular files are copied.
    if (bfs::exists(type) && !bfs::is_regular_file(type))
        throw bfs::filesystem_error(
            "not a regular file", from,
            boost::system::error_code(ENOSYS, boost::system::system_category()));
    const bfs::path destination = bfs::is_directory(bfs::status(to)) ? to / from.filename() : to;
    copy_new_file(source, destination);
}

void extract_from_tree(const bfs::path& tree,
                       const std::vector<std::pair<bfs::path, bfs::path>>& pairs)
{
    for (const auto& [pattern, destination] : pairs) {
        const bfs::path joined = tree / pattern;
        // The directory part may hold links too. A tree without it (no etc/kernel in a busybox
        // system) has nothing to select.
        const bfs::path dir = resolve_in_tree(tree, joined.parent_path());
        if (!bfs::is_directory(bfs::status(dir)))
            continue;
        std::vector<bfs::path> matches;
        for (fs::match_iterator it = fs::match_files(dir / joined.filename()), end; it != end; ++it)
            matches.push_back(it->path());
        if (bfs::is_directory(bfs::status(destination))) {
            for (const bfs::path& match : matches)
                copy_out_of_tree(tree, match, destination, 64);
        } else if (!matches.empty()) {
            copy_out_of_tree(tree, single_file(tree, pattern, matches), destination, 64);
        }
    }
}
