#pragma once

// A synchronous run that failed, with the program that failed: what exec2::run throws. The
// message of exec2::error holds only what the child wrote, which need not name it: a child
// ended by a signal wrote nothing at all. main adds summary() after the message.

#include <string>

#include <boost/filesystem/path.hpp>

#include "common/exec2/run.hpp"

class program_failure : public exec2::error {
public:
    program_failure(exec2::error&& failure, boost::filesystem::path program);

    const boost::filesystem::path& program() const noexcept { return program_; }
    // "<program> failed with code <exit status or signal number>"
    std::string summary() const;

private:
    boost::filesystem::path program_;
};
