#include "common/argument_batches.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "common/exec2/run.hpp"

extern char** environ;

namespace {

// Linux's own bounds: never less than 128 KiB, never more than 6 MiB (three quarters of its
// default stack limit), whatever sysconf derives from an unlimited stack.
const std::size_t least_limit = 128 * 1024;
const std::size_t most_limit = 6 * 1024 * 1024;
// For what the runner or a wrapper script may add on the way.
const std::size_t margin = 16 * 1024;

// What one string takes of the new program's stack: its bytes, the terminating NUL and the
// pointer to it.
std::size_t cost(std::size_t length)
{
    return length + 1 + sizeof(char*);
}

std::size_t room_for_operands(const std::vector<std::string>& fixed)
{
    const long limit = ::sysconf(_SC_ARG_MAX);
    std::size_t room = limit <= 0 ? least_limit : static_cast<std::size_t>(limit);
    if (room > most_limit)
        room = most_limit;
    std::size_t used = margin + 2 * sizeof(char*);  // the null pointers ending argv and envp
    for (char** variable = environ; *variable; ++variable)
        used += cost(std::strlen(*variable));
    for (const std::string& arg : fixed)
        used += cost(arg.size());
    return used < room ? room - used : 0;
}

// `operands` in order, split into batches that each fit one command line beside `fixed`.
std::vector<std::vector<std::string>> argument_batches(const std::vector<std::string>& fixed,
                                                       const std::vector<std::string>& operands)
{
    const std::size_t room = room_for_operands(fixed);
    std::vector<std::vector<std::string>> batches(1);
    std::size_t left = room;
    for (const std::string& operand : operands) {
        const std::size_t needed = cost(operand.size());
        // An operand too long for any command line goes alone: its exec reports it.
        if (needed > left && !batches.back().empty()) {
            batches.emplace_back();
            left = room;
        }
        batches.back().push_back(operand);
        left -= needed < left ? needed : left;
    }
    return batches;
}

}  // namespace

void run_in_batches(const boost::filesystem::path& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& operands)
{
    std::vector<std::string> fixed{program.string()};
    fixed.insert(fixed.end(), args.begin(), args.end());
    for (const std::vector<std::string>& batch : argument_batches(fixed, operands))
        exec2::run(program, args, batch);
}
