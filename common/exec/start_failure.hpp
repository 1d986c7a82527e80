#pragma once

// A child that could not be started, with the program named: the launch's own text
// ("execve failed: Argument list too long") does not say which program it was.

#include <boost/process/exception.hpp>

#include <string>

namespace exec {

class start_failure : public boost::process::process_error {
public:
    start_failure(const boost::process::process_error& failure, const std::string& program)
        : boost::process::process_error(failure),
          text(std::string(failure.what()) + ": " +
               (program.empty() ? std::string("program not found on PATH") : program))
    {
    }

    const char* what() const noexcept override { return text.c_str(); }

private:
    std::string text;
};

}  // namespace exec
