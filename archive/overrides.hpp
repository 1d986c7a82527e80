#pragma once

#include <string>
#include <vector>

class build_context;

// Both need a begun build context. Until packages are taken out, a failure or a signal leaves
// the context as it was; from then on a signal lets the change finish, and it counts as done
// (a re-add that fails then keeps the package files and names the place).

// `pravel set-section`: re-adds the packages to `dist` with the given section (none when empty).
void set_section_command(const build_context& context, const std::string& dist,
                         const std::string& section, const std::vector<std::string>& packages);

// `pravel set-tag`: makes the tag the override of every package (none when empty) and re-adds
// the packages to `dist`.
void set_tag_command(const build_context& context, const std::string& dist, const std::string& tag,
                     const std::vector<std::string>& packages);
