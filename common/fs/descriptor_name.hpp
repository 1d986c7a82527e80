#pragma once

#include <string>

namespace fs {

// The name by which a child reaches what `fd` of this process is open on, while this process
// lives: /proc/<pid>/fd/<fd> (an O_PATH descriptor serves as well). Opened as it is, the name
// leads to that very file, device or pipe, whatever is at its path by then. It promises no
// more than that: a child that reads the name back to a path and opens the path again (parted
// and genisoimage do) reaches whatever is at that path then. A staged output handed over this
// way is therefore the caller's and 0600 until complete (fs::staged_file).
std::string descriptor_name(int fd);

}  // namespace fs
