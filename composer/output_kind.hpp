#pragma once

#include <boost/filesystem/path.hpp>

enum class output_kind { image, block_device, directory };

// Chooses the output form from what `out` is; a block device needs root.
output_kind classify_output(const boost::filesystem::path& out);
