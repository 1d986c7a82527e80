// parse_control_file raises nothing and never yields an empty paragraph or field name; the
// paragraphs it gives go into a package index whole.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "common/control.hpp"

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "parse_control_file: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
    // Called outside any try, so any exception escaping the parser ends the run as a crash.
    const auto paragraphs = parse_control_file(input);

    for (const auto& paragraph : paragraphs) {
        if (paragraph.empty())
            fail("empty paragraph");
        for (const auto& field : paragraph) {
            const std::string& name = field.first;
            if (name.empty())
                fail("empty field name");
            // A name holding any of the six ASCII white-space characters fails the run.
            if (name.find_first_of(" \t\v\f\r\n") != std::string::npos)
                fail("white space in a field name");
            // A value can hold at most every byte of the input; anything longer is reported.
            if (field.second.size() > size)
                fail("value longer than the input");
        }
    }

    // Each paragraph is inserted at the end, one by one; an index holding fewer than were parsed
    // means some were dropped on the way in.
    package_index index;
    for (const auto& paragraph : paragraphs)
        index.insert(index.end(), paragraph);
    if (index.size() != paragraphs.size())
        fail("the index lost paragraphs");
    return 0;
}
