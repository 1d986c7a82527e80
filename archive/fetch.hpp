#pragma once

#include <string>
#include <vector>

#include "common/apt/source.hpp"
#include "common/tempdir.hpp"

// Downloads the root packages and everything they depend on from the sources with multistrap,
// without unpacking, and returns the directory that holds the downloaded package files (no
// directory when nothing was downloaded). Nothing else of the download is left behind.
tempdir fetch_packages(const std::vector<std::string>& roots,
                       const std::vector<apt::source>& sources);
