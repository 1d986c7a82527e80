#pragma once

// exec refuses a command line that, with the environment, exceeds the system's argument limit
// ("Argument list too long"). A program that takes any number of operands, such as reprepro
// with package files, is then run once for each batch of them.

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

// `operands`, in order, split into batches that each fit one command line beside `fixed` (the
// program and its other arguments) and this process's environment, with room to spare. All of
// them in one batch when they fit; one empty batch when there are none.
std::vector<std::vector<std::string>> argument_batches(const std::vector<std::string>& fixed,
                                                       const std::vector<std::string>& operands);

// run_program (program, args, batch) for each batch of `operands` in turn, up to the first
// that fails. The command line is the single one whenever it fits.
void run_in_batches(const boost::filesystem::path& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& operands);
