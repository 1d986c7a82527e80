/*
 * Parses an APT source line into scheme, host, path, suite and one component, and refuses lines
 * that cannot be used. The constructor walks the line left to right with find, and calls check
 * after each step, so an index that is npos or past the end throws before substr uses it.
 */
#include "common/apt/source.hpp"

#include <algorithm>
#include <stdexcept>

std::string default_architecture()
{
    return "amd64";
}

namespace apt {

namespace {

[[noreturn]] void refuse()
{
    throw std::invalid_argument("can't parse given apt::source");
}

// Every step of the scan must leave something of the line to read.
void check(const std::string& line, std::string::size_type pos)
{
    if (pos == std::string::npos || pos >= line.size())
        refuse();
}

}  // namespace

source::source(const std::string& line)
{
    static const char separators[] = ", ";

    auto colon = line.find(':');
    check(line, colon);
    const std::string word = line.substr(0, colon);
    // An unknown scheme word is kept as invalid, not refused; only the layout of the line is
    // checked here.
    if (word == "copy")
        scheme = scheme_type::copy;
    else if (word == "http")
        scheme = scheme_type::http;
    else
        scheme = scheme_type::invalid;

    // Skips the "//" after the ':' without looking at it.
    auto pos = line.find('/', colon);
    check(line, pos);
    check(line, ++pos);
    check(line, ++pos);

    const auto host_begin = pos;
    const auto path_begin = line.find('/', host_begin);
    check(line, path_begin);
    host = line.substr(host_begin, path_begin - host_begin);

    const auto path_end = line.find_first_of(separators, path_begin);
    check(line, path_end);
    path = line.substr(path_begin, path_end - path_begin);

    const auto suite_begin = path_end + 1;
    check(line, suite_begin);
    const auto suite_end = line.find_first_of(separators, suite_begin);
    check(line, suite_end);
    suite = line.substr(suite_begin, suite_end - suite_begin);

    const auto component_begin = suite_end + 1;
    check(line, component_begin);
    components.assign(1, line.substr(component_begin));
}

namespace {

bool control_character(char c)
{
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

}  // namespace

void refuse_unusable_source(const source& source, const std::string& line)
{
    for (const char c : source.path)
        if (c >= '\t' && c <= '\r')
            throw std::invalid_argument(
                "source holds a blank in its path, which APT cannot take: \"" + line + "\"");
    if (std::any_of(line.begin(), line.end(), control_character))
        throw std::invalid_argument(
            "source holds a control character, which multistrap's configuration cannot take: \"" +
            line + "\"");
}

}  // namespace apt
