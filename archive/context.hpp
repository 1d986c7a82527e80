#pragma once

#include <boost/filesystem/path.hpp>

class build_context;

// The build context's name in the current directory, as messages give it.
extern const boost::filesystem::path context_dir;

// `pravel begin`: the context, with its empty archive/, is made as it is taken.
void begin_command(const build_context& context);
// `pravel end`: the context goes with everything in it; none is nothing to do.
void end_command(build_context& context);
