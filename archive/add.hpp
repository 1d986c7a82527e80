#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

class build_context;

// `pravel add`: puts the package files named (or found directly inside the directories named)
// into the distribution `dist` of the build context's repository, each path resolved once and
// each file read through what that resolution holds (package_files). An empty section or tag
// means none; a tag replaces the context's tag override before anything is added. A failed or
// interrupted add leaves the context as it was: conf/, the packages with their tags and
// sections, the pool and the indices (see context_rollback).
void add_command(const build_context& context, const std::string& dist, const std::string& section,
                 const std::string& tag, std::vector<boost::filesystem::path> packages);
