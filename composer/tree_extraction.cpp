#include "composer/tree_extraction.hpp"

#include <cerrno>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "common/fs/filename_matcher.hpp"
#include "common/fs/relative_to.hpp"
#include "common/fs/copy_file.hpp"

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
std::vector<bfs::path> walk(const bfs::path& tree, std::vector<bfs::path> base, const bfs::path& rel,
                            int& links)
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
        // The directory part may hold links too.
        const bfs::path dir = resolve_in_tree(tree, joined.parent_path());
        for (fs::match_iterator it = fs::match_files(dir / joined.filename()), end; it != end; ++it)
            copy_out_of_tree(tree, it->path(), destination, 64);
    }
}
