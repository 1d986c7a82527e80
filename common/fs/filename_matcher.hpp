#pragma once

#include <functional>
#include <regex>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/iterator/filter_iterator.hpp>

namespace fs {

// True for a directory entry whose file name matches the expression as a whole.
class filename_matcher {
public:
    explicit filename_matcher(std::regex expression);
    bool operator()(const boost::filesystem::directory_entry& entry) const;

private:
    std::regex expression;
};

using match_predicate = std::function<bool(const boost::filesystem::directory_entry&)>;
// Single pass; a default-constructed match_iterator is the end.
using match_iterator =
    boost::iterators::filter_iterator<match_predicate, boost::filesystem::directory_iterator>;

// The entries of the pattern's parent directory (one level, listing order) whose names match
// the pattern's last element, an ECMAScript regular expression.
match_iterator match_files(const boost::filesystem::path& pattern);

}  // namespace fs
