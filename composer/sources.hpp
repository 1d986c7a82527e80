#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "common/apt/source.hpp"
#include "common/local_repository.hpp"

// The APT sources of a run: the source lines in order (a copy source's Packages index held,
// and refused when it is not there: hold_packages_index), then, when any argument is an
// existing path, the local repository into which the package files of those paths were added,
// each path resolved once and each file read through what that resolution holds
// (package_files). Paths that give no package file at all are refused, and so is a package file
// that is `out` itself (the same file, however it is named), which the output would overwrite.
std::vector<apt::source> gather_sources(const std::vector<std::string>& sources,
                                        local_repository& repository,
                                        const boost::filesystem::path& out = {});

// Package names given as they are, then the packages whose "Tag" is one of the given tags
// (a value holding "::" is a tag), source by source.
std::vector<std::string> select_roots(const std::vector<std::string>& values,
                                      const std::vector<apt::source>& sources);

// The first package tagged "quilo::installer-root", then the first tagged
// "quilo::device-root", each from the first source that has one.
std::vector<std::string> select_default_roots(const std::vector<apt::source>& sources);
