#pragma once

#include <boost/filesystem/path.hpp>

namespace fs {

// The elements of p after those it shares, from the start, with base. Never holds "..":
// empty when p lies in base or equals it.
boost::filesystem::path relative_to(const boost::filesystem::path& p,
                                    const boost::filesystem::path& base);

}  // namespace fs
