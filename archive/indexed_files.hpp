#pragma once

#include <set>
#include <string>

#include <boost/filesystem/path.hpp>

// Where the Packages indices of `dist` (every architecture) say the named packages' files lie
// in the pool, relative to the base directory, each once. Nothing when the distribution has
// no indices.
std::set<std::string> indexed_files(const boost::filesystem::path& basedir, const std::string& dist,
                                    const std::set<std::string>& packages);
