#pragma once

#include <string>

namespace fs {

// A hidden temporary name beside the entry `name`: ".<name>-xxxx-xxxx-xxxx-xxxx", random on
// each call. A long name is cut, on a byte boundary, so the whole fits in one directory entry
// (NAME_MAX bytes) wherever `name` itself does.
std::string hidden_name(const std::string& name);

}  // namespace fs
