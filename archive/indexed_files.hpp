#pragma once

#include <list>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

// The Packages indices of a distribution (every architecture) as they stand when read: where
// they say packages' files lie in the pool, relative to the base directory. Read once, and
// asked about any packages afterwards.
class indexed_files {
public:
    // Nothing when the distribution has no indices.
    indexed_files(const boost::filesystem::path& basedir, const std::string& dist);
    indexed_files(const indexed_files&) = delete;
    indexed_files& operator=(const indexed_files&) = delete;

    // The files of the named packages, each once.
    std::set<std::string> files_of(const std::set<std::string>& packages) const;

private:
    std::list<std::string> texts;  // the indices, which `entries` point into
    std::vector<std::pair<std::string_view, std::string_view>> entries;  // package, file
};
