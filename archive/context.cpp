#include "archive/context.hpp"

#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "common/interrupt.hpp"

namespace bfs = boost::filesystem;

// Defined together, in this order, so archive_dir is made from an initialised context_dir.
const bfs::path context_dir = ".pravel";
const bfs::path archive_dir = context_dir / "archive";

void begin_command()
{
    if (bfs::exists(bfs::status(archive_dir)))
        throw std::runtime_error("path " + archive_dir.string() + " already exists");
    bfs::create_directories(archive_dir);
    // Nothing here stops for a signal: the context is made, and the run says so.
    interrupt::result_committed();
}

void end_command()
{
    bfs::remove_all(context_dir);
    // Likewise removed.
    interrupt::result_committed();
}

void require_context()
{
    if (!bfs::is_directory(bfs::status(archive_dir)))
        throw std::runtime_error("no build context: " + archive_dir.string() +
                                 " is not a directory (pravel begin makes one)");
}
