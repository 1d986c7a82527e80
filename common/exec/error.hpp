#pragma once

// The failure of a child of the asynchronous runner that ended with a non-zero exit code.

#include <string>

#include "common/exec/program_error.hpp"

namespace exec {

class process;

class error : public program_error {
public:
    explicit error(process& child);
    ~error() override;
    // The command text, "\nout: ", the standard output, "\nerr: ", the standard error.
    const char* what() const noexcept override;

private:
    std::string message;
};

}  // namespace exec
