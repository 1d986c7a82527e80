/*
 * Builds a hidden name from a cut prefix of `name` and a template for random_name.
 */
#include "common/fs/hidden_name.hpp"

#include <climits>

#include "common/tempdir.hpp"

namespace fs {

std::string hidden_name(const std::string& name)
{
    static constexpr char random_part[] = "-%%%%-%%%%-%%%%-%%%%";
    // With NAME_MAX 255: 255 - 1 for the dot - 20 for the random part = 234 bytes kept, and 1 +
    // 234 + 20 = 255.
    static constexpr std::size_t kept = NAME_MAX - 1 - (sizeof random_part - 1);
    return random_name("." + name.substr(0, kept) + random_part).string();
}

}  // namespace fs
