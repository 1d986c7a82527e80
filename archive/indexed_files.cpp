#include "archive/indexed_files.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/control.hpp"

namespace bfs = boost::filesystem;

std::set<std::string> indexed_files(const bfs::path& basedir, const std::string& dist,
                                    const std::set<std::string>& packages)
{
    std::set<std::string> files;
    const bfs::path component = basedir / "dists" / dist / "main";
    boost::system::error_code ec;
    if (packages.empty() || !bfs::is_directory(component, ec))
        return files;
    for (const bfs::directory_entry& arch : bfs::directory_iterator(component)) {
        bfs::ifstream in(arch.path() / "Packages");
        if (!boost::starts_with(arch.path().filename().string(), "binary-") || !in)
            continue;
        for (const control_paragraph& p : parse_control_file(in)) {
            const auto filename = p.find("Filename");
            if (packages.count(package_name(p)) && filename != p.end())
                files.insert(filename->second);
        }
    }
    return files;
}
