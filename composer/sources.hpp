#pragma once

#include <string>
#include <vector>

#include "common/apt/source.hpp"
#include "common/local_repository.hpp"

// The APT sources of a run: the source lines in order, then, when any argument is an existing
// path, the local repository into which the package files of those paths were added.
std::vector<apt::source> gather_sources(const std::vector<std::string>& sources,
                                        local_repository& repository);

// Package names given as they are, then the packages whose "Tag" is one of the given tags
// (a value holding "::" is a tag), source by source.
std::vector<std::string> select_roots(const std::vector<std::string>& values,
                                      const std::vector<apt::source>& sources);

// The first package tagged "quilo::installer-root", then the first tagged
// "quilo::device-root", each from the first source that has one.
std::vector<std::string> select_default_roots(const std::vector<apt::source>& sources);
