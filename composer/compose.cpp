#include "composer/compose.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <ostream>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/process.hpp>

#include "common/cmds/cpio.hpp"
#include "common/cmds/fakeroot.hpp"
#include "common/exec/process.hpp"
#include "common/multistrap.hpp"
#include "common/tempdir.hpp"
#include "composer/file_list.hpp"
#include "composer/tree_extraction.hpp"

namespace bfs = boost::filesystem;
namespace bp = boost::process;

namespace {

void configure(multistrap& strap, const composition_request& request)
{
    strap.arch = request.arch;
    strap.sources = request.sources;
    strap.packages = request.packages;
}

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// A new file, 0660 less the umask: never one that is there already, never through a link.
file_ptr open_output(const bfs::path& output)
{
    const int fd =
        ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "w");
    if (!file) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        throw bfs::filesystem_error(
            "can't write the initramfs", output,
            boost::system::error_code(error, boost::system::system_category()));
    }
    return file_ptr(file);
}

// A child that stops reading its input (fakeroot failing before cpio runs) must not kill this
// process with SIGPIPE and so leave the tree behind; the write error is ignored instead.
// Only this process is affected: both children are started before it takes effect.
class sigpipe_ignored {
public:
    sigpipe_ignored()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &saved);
    }
    ~sigpipe_ignored() { ::sigaction(SIGPIPE, &saved, nullptr); }
    sigpipe_ignored(const sigpipe_ignored&) = delete;
    sigpipe_ignored& operator=(const sigpipe_ignored&) = delete;

private:
    struct sigaction saved {};
};

// fakeroot cpio (loading the state that the composition saved) piped into gzip, one loop.
void pack(cmds::fakeroot& fakeroot, const bfs::path& tree, const bfs::path& output)
{
    cmds::cpio cpio;
    boost::asio::streambuf list;
    std::ostream list_stream(&list);
    // The whole list is made before any child starts.
    write_file_list(list_stream, tree);

    bp::pipe pipe;
    const bfs::path gzip_program = exec::find_program("gzip");
    auto loop = std::make_shared<boost::asio::io_context>();

    // Opened here rather than by Boost, which neither creates exclusively nor reports a failure
    // to open reliably; gzip holds its own copy once started.
    file_ptr out = open_output(output);
    exec::process gzip(loop, gzip_program, bp::std_in<pipe, bp::std_out> out.get());
    out.reset();

    // cpio reads the list from a pipe of ours, which the loop fills while it runs.
    bp::pipe input;
    fakeroot.command = cpio.args();
    exec::process packer(loop, fakeroot.args(), bp::start_dir = tree.string(),
                         bp::std_in<input, bp::std_out> pipe);
    // From here on, after both children have started (they must not inherit it), and before
    // the first write: asio may write at once, before the loop runs.
    const sigpipe_ignored guard;
    boost::asio::posix::stream_descriptor feed(*loop, input.native_sink());
    input.assign_sink(-1);
    boost::asio::async_write(feed, list, [&feed](const boost::system::error_code&, std::size_t) {
        boost::system::error_code ignored;
        feed.close(ignored);  // cpio sees the end of the list
    });

    try {
        packer.wait();  // runs the loop until both have ended
    } catch (const exec::error&) {
        // A gzip that fails stops reading, and cpio then fails on the broken pipe: the
        // failure to report is gzip's. A gzip that succeeded leaves cpio's.
        gzip.wait();
        throw;
    }
    gzip.wait();
}

}  // namespace

void compose_root(const composition_request& request, const bfs::path& dir)
{
    multistrap strap(dir);
    configure(strap, request);
    run_multistrap(strap.args(), dir);
    extract_from_tree(dir, request.extract);
}

void compose_initramfs(const composition_request& request, const bfs::path& output)
{
    // The tree lies one level down: unpacking a package's "./" gives the root the package's
    // mode (0755), and only the private directory above keeps the tree to the caller.
    tempdir tree("zarn-compositor");
    const bfs::path root = tree.path() / "root";
    bfs::create_directory(root);
    cmds::fakeroot fakeroot;
    {
        multistrap strap(root);
        configure(strap, request);
        fakeroot.command = strap.args();
        run_multistrap(fakeroot.args(), root);
        // The apt setting that lets multistrap read unsigned repositories goes with `strap`:
        // it must not reach the archive.
    }
    extract_from_tree(root, request.extract);
    pack(fakeroot, root, output);
}
