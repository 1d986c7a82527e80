/*
 * Looks the user up with getpwuid_r in a 4096-byte buffer; any failure or absence gives "user
 * <number>".
 */
#include "common/fs/user_name.hpp"

#include <pwd.h>

#include <vector>

namespace fs {

std::string user_name(uid_t uid)
{
    std::vector<char> buffer(4096);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return "user " + std::to_string(uid);
}

}  // namespace fs
