#pragma once

// The failure of a child of the asynchronous runner that ended with a non-zero exit code.

#include <string>
#include <system_error>

namespace exec {

class process;

class error : public std::system_error {
public:
    explicit error(process& child);
    ~error() override;
    // The command text, "\nout: ", the standard output, "\nerr: ", the standard error.
    const char* what() const noexcept override;
    // "<program> failed with code <exit code>", for the report that ends a run.
    std::string summary() const;

private:
    std::string message;
    std::string program;
};

}  // namespace exec
