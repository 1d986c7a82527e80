/*
 * Tests that exec2::run throws program_failure for a failing child. The exception carries the
 * program, a summary with its code, and the captured stdout and stderr as the message. It is
 * catchable as exec2::error, and an exit of zero throws nothing.
 */
#include "common/program_failure.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

using ::testing::AllOf;
using ::testing::Property;
using ::testing::StrEq;
using ::testing::Throws;
using ::testing::WhenDynamicCastTo;

TEST(program_failure, names_the_program_and_keeps_the_output_as_the_message)
{
    EXPECT_THAT([] { exec2::run("/bin/sh", "-c", "echo said; echo complained >&2; exit 3"); },
                Throws<program_failure>(
                    AllOf(support::what(StrEq("stdout:\nsaid\nstderr:\ncomplained\n")),
                          support::code_value(3),
                          Property(&program_failure::program, boost::filesystem::path("/bin/sh")),
                          Property(&program_failure::summary, "/bin/sh failed with code 3"))));
}

// A shell killed by SIGKILL reports code 9 and keeps both empty stream headers.
TEST(program_failure, a_child_ended_by_a_signal_is_named_although_it_wrote_nothing)
{
    // Callers that know only exec2::error still catch it.
    EXPECT_THAT(
        [] { exec2::run("/bin/sh", "-c", "kill -9 $$"); },
        Throws<exec2::error>(AllOf(support::what(StrEq("stdout:\nstderr:\n")),
                                   WhenDynamicCastTo<const program_failure&>(Property(
                                       &program_failure::summary, "/bin/sh failed with code 9")))));
}

TEST(program_failure, a_success_throws_nothing)
{
    EXPECT_NO_THROW(exec2::run("/bin/true"));
}
