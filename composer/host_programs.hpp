#pragma once

#include <boost/filesystem/path.hpp>

#include "composer/output_kind.hpp"

// Checks, before anything is made, that every host program the output form for `out` will
// run is there (`out` is where it lands, a device node for a block device): those found on PATH
// (also cpio, which fakeroot runs by name) and those run by their fixed path. A missing one is
// named; otherwise it would be found missing only after the whole composition.
void require_host_programs(output_kind kind, const boost::filesystem::path& out);
