#include "archive/context.hpp"

#include "archive/build_context.hpp"
#include "common/interrupt.hpp"

const boost::filesystem::path context_dir = ".pravel";

void begin_command(const build_context&)
{
    // Nothing here stops for a signal: the context is made, and the run says so.
    interrupt::result_committed();
}

void end_command(build_context& context)
{
    context.remove();
    // Likewise removed.
    interrupt::result_committed();
}
