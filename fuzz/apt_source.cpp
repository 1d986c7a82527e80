// Any line is either refused with the one documented error or gives a record whose fields
// keep the parser's promises.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/apt/source.hpp"

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "apt::source: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The bytes are taken as they are, NUL bytes included, since the length comes from `size` and
    // not from a terminator.
    const std::string line(reinterpret_cast<const char*>(data), size);
    try {
        // Constructing parses the whole line; a refused line throws std::invalid_argument and
        // skips every check below.
        const apt::source source(line);
        if (source.scheme == scheme_type::file)
            fail("the parser gave the scheme file");
        if (source.path.empty() || source.path.front() != '/')
            fail("path does not begin with '/'");
        if (source.components.size() != 1 || source.components.front().empty())
            fail("not exactly one non-empty component");
        // Taken together, the four fields may not hold more characters than the line they came
        // from.
        if (line.size() < source.host.size() + source.path.size() + source.suite.size() +
                              source.components.front().size())
            fail("fields longer than the line");
    } catch (const std::invalid_argument& refused) {
        // Any other exception type escapes the fuzzer and is reported as a crash; an
        // invalid_argument must also carry exactly this message.
        if (std::strcmp(refused.what(), "can't parse given apt::source") != 0)
            fail("refused with another message");
    }
    return 0;
}
