#pragma once

#include <string>

namespace fs {

// The name by which a child opens what `fd` of this process is open on, while this process
// lives: /proc/<pid>/fd/<fd>. Opening it leads to that very file, device or pipe, whatever is
// at its path by then; an O_PATH descriptor serves as well.
std::string descriptor_name(int fd);

}  // namespace fs
