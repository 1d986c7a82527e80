#pragma once

#include "common/fs/resolved_path.hpp"

enum class output_kind { image, block_device, directory };

// Chooses the output form from what `out` resolved to (fs::resolve_path, for writing): nothing
// there or a regular file is an image, a block device needs root, a directory is a directory;
// anything else (a FIFO, a socket, a character device) is std::invalid_argument "invalid <out>".
output_kind classify_output(const fs::resolved_path& out);
