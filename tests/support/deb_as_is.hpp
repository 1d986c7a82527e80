#pragma once

// Fixture packages whose members keep the owners of the tree they were built from.

#include <functional>

#include <boost/filesystem/path.hpp>

#include "tests/support/support.hpp"

namespace support {

// Like build_deb, without --root-owner-group: the package records each member's owner and
// group as they are in the tree. `adjust` runs on the tree before it is packed (to chown or
// chmod members, which needs root for other owners).
bfs::path build_deb_as_is(const bfs::path& dir, const deb_spec& spec,
                          const std::function<void(const bfs::path& tree)>& adjust);

}  // namespace support
