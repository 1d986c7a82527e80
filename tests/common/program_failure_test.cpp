#include "common/program_failure.hpp"

#include <string>

#include <gtest/gtest.h>

TEST(program_failure, names_the_program_and_keeps_the_output_as_the_message)
{
    try {
        exec2::run("/bin/sh", "-c", "echo said; echo complained >&2; exit 3");
        FAIL() << "no error";
    } catch (const program_failure& e) {
        EXPECT_STREQ(e.what(), "stdout:\nsaid\nstderr:\ncomplained\n");
        EXPECT_EQ(e.code().value(), 3);
        EXPECT_EQ(e.program(), "/bin/sh");
        EXPECT_EQ(e.summary(), "/bin/sh failed with code 3");
    }
}

TEST(program_failure, a_child_ended_by_a_signal_is_named_although_it_wrote_nothing)
{
    try {
        exec2::run("/bin/sh", "-c", "kill -9 $$");
        FAIL() << "no error";
    } catch (const exec2::error& e) {  // callers that know only exec2::error still catch it
        EXPECT_STREQ(e.what(), "stdout:\nstderr:\n");
        const auto* named = dynamic_cast<const program_failure*>(&e);
        ASSERT_NE(named, nullptr);
        EXPECT_EQ(named->summary(), "/bin/sh failed with code 9");
    }
}

TEST(program_failure, a_success_throws_nothing)
{
    EXPECT_NO_THROW(exec2::run("/bin/true"));
}
