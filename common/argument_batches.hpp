#pragma once

// exec refuses a command line that, with the environment, exceeds the system's argument limit
// ("Argument list too long"). A program that takes any number of operands, such as reprepro
// with package files, is then run once for each batch of them.

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

// exec2::run (program, args, batch) for each batch of `operands` in turn, up to the first run
// that fails. A batch fits one command line beside the program, `args` and this process's
// environment, with room to spare: all operands go in one run when they fit, and no operands
// still make one run.
void run_in_batches(const boost::filesystem::path& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& operands);
