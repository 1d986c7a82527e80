#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/process/environment.hpp>
#include <boost/process/search_path.hpp>

#include "common/exec/process.hpp"

// One program found by name on PATH, run alone on a loop of its own and waited for; throws
// exec::error when it fails.
template <typename... Args>
void run_found(const char* name, const Args&... args)
{
    exec::process child(std::make_shared<boost::asio::io_context>(),
                        boost::process::search_path(name, boost::this_process::path()), args...);
    child.wait();
}
