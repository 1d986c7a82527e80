/*
 * Wraps an exec2::error together with the path of the program that failed; summary() turns the two
 * into one line ending in the error code's value.
 */
#include "common/program_failure.hpp"

#include <utility>

program_failure::program_failure(exec2::error&& failure, boost::filesystem::path program)
    : exec2::error(std::move(failure)), program_(std::move(program))
{
}

std::string program_failure::summary() const
{
    return program_.string() + " failed with code " + std::to_string(code().value());
}
