/*
 * Validates option values given by the user, throwing std::invalid_argument with a message that
 * quotes the value and escapes its control characters, so a bad value cannot split the message
 * over lines.
 */
#include "archive/option_values.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>

namespace {

// The value as the user can read it in a one-line message: quoted, control characters escaped.
std::string shown(const std::string& value)
{
    std::string text = "\"";
    for (const char c : value) {
        if (c == '\n') {
            text += "\\n";
        } else if (boost::algorithm::is_cntrl()(c)) {
            char escaped[8];
            // The cast to unsigned char keeps the byte to two hex digits within the
            // eight-character buffer.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            text += escaped;
        } else {
            text += c;
        }
    }
    return text + "\"";
}

[[noreturn]] void refuse(const std::string& option, const std::string& value,
                         const std::string& why)
{
    throw std::invalid_argument("invalid " + option + " " + shown(value) + ": " + why);
}

}  // namespace

void check_field_value(const std::string& option, const std::string& value)
{
    if (std::any_of(value.begin(), value.end(), boost::algorithm::is_cntrl()))
        refuse(option, value, "it holds a control character");
    // The empty value passes as none; "  " is refused as blank, and a tab was already refused as a
    // control character.
    if (!value.empty() && boost::algorithm::all(value, boost::algorithm::is_space()))
        refuse(option, value, "it is blank");
}

void check_distribution(const std::string& option, const std::string& value)
{
    const auto name_char = boost::algorithm::is_alnum() || boost::algorithm::is_any_of("._+~-");
    // "bookworm-backports" passes; "-x" fails on its first character and "a/b" on the slash.
    if (value.empty() || !boost::algorithm::is_alnum()(value.front()) ||
        !boost::algorithm::all(value, name_char))
        refuse(option, value,
               "a distribution name is letters, digits and . _ + ~ -, starting with a letter or "
               "digit");
}
