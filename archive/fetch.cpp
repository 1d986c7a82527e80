#include "archive/fetch.hpp"

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/exec/process.hpp"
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
    // multistrap leaves its own apt configuration in TMPDIR when it fails; inside the target
    // tree, that file goes with the tree.
    const bfs::path child_tmp = fetch_dir.path() / "tmp";
    bfs::create_directory(child_tmp);
    {
        std::vector<std::string> argv = strap.args();
        auto context = std::make_shared<boost::asio::io_context>();
        exec::process child(context, argv, boost::process::env["TMPDIR"] = child_tmp.string());
        context.reset();
        child.wait();
    }

    tempdir result;
    for (auto it = fs::match_files(fetch_dir.path() / "var/cache/apt/archives/.*\\.deb");
         it != fs::match_iterator(); ++it) {
        bfs::path name = it->path().filename();
        bfs::rename(it->path(), result.path() / name);
    }
    return result;
}
