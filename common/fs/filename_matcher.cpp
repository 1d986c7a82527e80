#include "common/fs/filename_matcher.hpp"

#include <utility>

namespace bfs = boost::filesystem;

namespace fs {

filename_matcher::filename_matcher(std::regex name_pattern) : expression(std::move(name_pattern)) {}

bool filename_matcher::operator()(const bfs::directory_entry& entry) const
{
    return std::regex_match(entry.path().filename().string(), expression);
}

match_iterator match_files(const bfs::path& pattern)
{
    // Compiled first, so a bad expression fails before any directory is opened.
    match_predicate matches =
        filename_matcher(std::regex(pattern.filename().string(), std::regex::ECMAScript));
    bfs::directory_iterator entries(pattern.parent_path());
    return match_iterator(std::move(matches), entries, bfs::directory_iterator());
}

}  // namespace fs
