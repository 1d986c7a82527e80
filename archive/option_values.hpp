#pragma once

#include <string>

// Checks of the values that pravel writes into reprepro's configuration or hands to it, made
// before anything changes: a value that slips a line into conf/overrides, or a distribution
// name that reprepro cannot read back from conf/distributions, would break every later run.
// A refusal is std::invalid_argument naming `option` and the value.

// A tag or a section: no control character (a line feed among them), not blanks alone. The
// empty value means none and passes.
void check_field_value(const std::string& option, const std::string& value);

// A distribution (codename): letters, digits and ". _ + ~ -", starting with a letter or digit.
void check_distribution(const std::string& option, const std::string& value);
