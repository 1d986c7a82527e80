/*
 * Strips the leading elements p shares with base and joins the rest: /a/b/c against /a/x gives
 * b/c.
 */
#include "common/fs/relative_to.hpp"

namespace bfs = boost::filesystem;

namespace fs {

bfs::path relative_to(const bfs::path& p, const bfs::path& base)
{
    auto it = p.begin();
    for (auto b = base.begin(); it != p.end() && b != base.end() && *it == *b; ++it, ++b) {}
    bfs::path result;
    for (; it != p.end(); ++it)
        result /= *it;
    return result;
}

}  // namespace fs
