/*
 * Writes multistrap's configuration into a private temporary directory and builds the command that
 * runs multistrap on a target directory. args() is where the effects happen: it writes the text
 * from write_config into the file and, on its first call, puts the insecure-repository apt setting
 * and the tmp scratch directory into the target; both stay until the object is destroyed.
 * run_multistrap runs that command from the target, then hands both outputs to check_unpack, which
 * throws when a package failed to unpack even if the exit status was zero.
 */
#include "common/multistrap.hpp"

#include <memory>
#include <sstream>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/process.hpp>

#include "common/apt/insecure_repositories_setting.hpp"
#include "common/exec/process.hpp"
#include "common/fs/write_file.hpp"
#include "common/multistrap_scratch.hpp"
#include "common/unpack_check.hpp"

namespace bfs = boost::filesystem;

namespace {

// Gives the word written before "://" in a source line; any other value throws, and the throw
// reaches the caller of write_config.
const char* scheme_word(scheme_type scheme)
{
    switch (scheme) {
    case scheme_type::copy: return "copy";
    case scheme_type::file: return "file";
    case scheme_type::http: return "http";
    default: throw std::invalid_argument("using invalid scheme_type");
    }
}

}  // namespace

// The configuration path is fixed here, but the file itself is written only by args().
multistrap::multistrap(const bfs::path& target)
    : cmd_base(program), dir(target), config_dir("multistrap"),
      config(config_dir.path() / "multistrap.conf")
{
    if (!bfs::is_directory(bfs::status(target)))
        throw std::invalid_argument("path " + target.string() + "must be a directory");
}

multistrap::~multistrap() = default;

std::vector<std::string> multistrap::args() const
{
    // The text is built in memory first, so a throw from scheme_word leaves no half-written file
    // and no old file removed.
    std::ostringstream text;
    write_config(text);
    // A second call replaces the file of the first; the directory is ours alone.
    bfs::remove(config);
    fs::write_new_file(config, text.str(), 0600);
    // noauth=true alone no longer gets apt to read an unsigned repository.
    if (!insecure)
        insecure = std::make_unique<insecure_repositories_setting>(dir);
    // The members are mutable so that const args() can set them. Each is made only once: later
    // calls keep the first objects, so the target is changed only on the first call.
    if (!scratch)
        scratch = std::make_unique<multistrap_scratch>(dir);

    // The result is the inherited argv followed by --file and --dir.
    std::vector<std::string> result = argv;
    result.push_back("--file");
    result.push_back(config.string());
    result.push_back("--dir");
    result.push_back(dir.string());
    return result;
}

void multistrap::write_config(std::ostream& out) const
{
    // noauth=true appears in [general] and again in each source's section. bootstrap names one
    // section per source: two sources give "source0 source1 ".
    out << "[general]"
        << "\narch=" << arch << "\nnoauth=true"
        << "\nunpack=" << unpack << "\ncleanup=" << cleanup << "\nomitrequired=true"
        << "\nmarkauto=true"
        << "\nignorenativearch=true"
        << "\naptsources="
        << "\nbootstrap=";
    for (std::size_t i = 0; i < sources.size(); ++i)
        out << "source" << i << " ";
    out << "\n";
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const apt::source& source = sources[i];
        out << "\n[source" << i << "]";
        out << "\nsource=" << scheme_word(source.scheme) << "://" << source.host << source.path;
        out << "\nsuite=" << source.suite;
        // Only the first component is written; at() throws std::out_of_range for a source with
        // none.
        out << "\ncomponents=" << source.components.at(0);
        out << "\nnoauth=true";
        out << "\n";
        // The package list goes only into the first source's section, so with no sources it is
        // never written.
        if (i == 0) {
            out << "packages=";
            for (const std::string& package : packages)
                out << package << " ";
            out << "\n";
        }
    }
    out.flush();
}

void run_multistrap(const std::vector<std::string>& argv, const bfs::path& target)
{
    auto loop = std::make_shared<boost::asio::io_context>();
    // Starting the child in the target makes the relative TMPDIR "tmp" mean <target>/tmp, the
    // directory that args() readied.
    exec::process child(loop, argv, boost::process::start_dir = target.string(),
                        boost::process::env["TMPDIR"] = multistrap_scratch::tmpdir_value);
    child.wait();
    // The outputs are scanned only after wait has returned, when the child has finished writing
    // them.
    check_unpack(child.stdout_text(), child.stderr_text());
}
