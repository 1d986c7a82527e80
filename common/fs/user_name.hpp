#pragma once

#include <sys/types.h>

#include <string>

namespace fs {

// A user's name, or "user <number>" when the system knows none: for messages that name who
// owns a file.
std::string user_name(uid_t uid);

}  // namespace fs
