/*
 * Runs multistrap into a scratch directory with unpacking and cleanup turned off, so apt leaves
 * the downloaded .deb files in its archive cache. It then moves those files into a fresh temporary
 * directory and returns that directory.
 */
#include "archive/fetch.hpp"

#include <boost/filesystem/operations.hpp>

#include "common/fs/filename_matcher.hpp"
#include "common/multistrap.hpp"

namespace bfs = boost::filesystem;

tempdir fetch_packages(const std::vector<std::string>& roots,
                       const std::vector<apt::source>& sources)
{
    tempdir fetch_dir("pravel-fetch");
    multistrap strap(fetch_dir.path());
    strap.arch = default_architecture();
    strap.packages = roots;
    strap.sources = sources;
    strap.unpack = "false";
    strap.cleanup = "false";
    run_multistrap(strap.args(), fetch_dir.path());

    tempdir result;
    // Only .deb files directly in apt's cache match; each is renamed, not copied, and keeps its
    // file name.
    for (auto it = fs::match_files(fetch_dir.path() / "var/cache/apt/archives/.*\\.deb");
         it != fs::match_iterator(); ++it) {
        bfs::path name = it->path().filename();
        bfs::rename(it->path(), result.path() / name);
    }
    return result;
}
