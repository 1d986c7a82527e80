#pragma once

// The configuration program's run inside a freshly composed system.

#include <boost/filesystem/path.hpp>

// Runs /usr/bin/talvane through chroot inside `root`, with /proc, /dev and /sys bound in and
// a policy-rc.d script in place that forbids every service action. A policy-rc.d of the
// composed system is set aside for that time and put back afterwards. Every process left in
// the tree once it has ended, or when a signal interrupts it, is ended before the unmounts.
void configure_in_chroot(const boost::filesystem::path& root);
