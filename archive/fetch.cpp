#include "archive/fetch.hpp"

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/exec/process.hpp"

#include "common/fs/filename_matcher.hpp"
#include "common/multistrap.hpp"
#include "common/multistrap_scratch.hpp"
#include "common/unpack_check.hpp"
#include <boost/process/env.hpp>
#include <boost/process/start_dir.hpp>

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
    {
        std::vector<std::string> argv = strap.args();
        auto context = std::make_shared<boost::asio::io_context>();
        // Its own temporary files go into the fetch tree (see multistrap_scratch).
        exec::process child(context, argv, boost::process::start_dir = fetch_dir.path().string(),
                            boost::process::env["TMPDIR"] = multistrap_scratch::tmpdir_value);
        context.reset();
        child.wait();
        check_unpack(child.stdout_text(), child.stderr_text());
    }

    tempdir result;
    for (auto it = fs::match_files(fetch_dir.path() / "var/cache/apt/archives/.*\\.deb");
         it != fs::match_iterator(); ++it) {
        bfs::path name = it->path().filename();
        bfs::rename(it->path(), result.path() / name);
    }
    return result;
}
