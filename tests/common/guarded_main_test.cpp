/*
 * Runs bodies through guarded_main with std::cerr captured and checks the report and the status. A
 * host program's failure from either runner is reported with that runner's own message and then a
 * line naming the program, another exception with its message alone, and a body that returns
 * normally prints nothing and has its value, here 4, returned; every reported failure gives
 * EXIT_FAILURE.
 */
#include "common/guarded_main.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/exec/process.hpp"
#include "common/exec2/run.hpp"

namespace {

const boost::filesystem::path shell{"/bin/sh"};

}  // namespace

TEST(guarded_main, reports_the_failure_that_ended_the_run)
{
    struct row {
        std::function<int()> body;
        std::string report;
    };
    const row rows[] = {
        // A host program's failure is followed by the line that names it, from either runner.
        {[] {
             exec2::run(shell, "-c", "echo said; exit 3");
             return 0;
         },
         "stdout:\nsaid\nstderr:\n\n/bin/sh failed with code 3\n"},
        {[] {
             exec::process child(std::make_shared<boost::asio::io_context>(), shell, "-c",
                                 "echo said >&2; kill -KILL $$");
             child.wait();
             return 0;
         },
         "\"/bin/sh\" -c echo said >&2; kill -KILL $$\nout: \nerr: said\n\n/bin/sh was killed "
         "by signal 9 (SIGKILL)\n"},
        {[]() -> int { throw std::runtime_error("no room"); }, "no room\n"},
        {[] { return 4; }, ""},
    };
    for (const auto& r : rows) {
        std::ostringstream text;
        // std::cerr points at text only around the call, so text holds guarded_main's report and
        // nothing else.
        std::streambuf* const old = std::cerr.rdbuf(text.rdbuf());
        const int status = guarded_main(r.body);
        std::cerr.rdbuf(old);
        EXPECT_EQ(text.str(), r.report);
        EXPECT_EQ(status, r.report.empty() ? 4 : EXIT_FAILURE);
    }
}
