#include "archive/package_identities.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/control.hpp"
#include "common/exec/process.hpp"
#include "common/package_files.hpp"

namespace bfs = boost::filesystem;

namespace {

// Lower-case letters, digits, '+', '-' and '.', beginning with a letter or digit. reprepro
// takes a name of one character too.
bool valid_name(const std::string& name)
{
    if (name.empty() || !(std::islower(static_cast<unsigned char>(name[0])) ||
                          std::isdigit(static_cast<unsigned char>(name[0]))))
        return false;
    for (const char c : name)
        if (!(std::islower(static_cast<unsigned char>(c)) ||
              std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
            return false;
    return true;
}

// The control file in a tar archive of the control members; empty when there is none.
std::string control_member(const std::string& tar)
{
    constexpr std::size_t block = 512;
    for (std::size_t at = 0; at + block <= tar.size();) {
        const char* header = tar.data() + at;
        const std::string name(header, ::strnlen(header, 100));
        if (name.empty())
            break;
        const std::size_t size = std::strtoul(std::string(header + 124, 12).c_str(), nullptr, 8);
        const char type = header[156];
        if ((name == "./control" || name == "control") && (type == '0' || type == '\0'))
            return tar.substr(at + block, std::min(size, tar.size() - at - block));
        at += block + (size + block - 1) / block * block;
    }
    return {};
}

// Where reprepro files the source's packages, "" for an invalid name.
bfs::path pool_dir(const control_paragraph& control)
{
    const std::string name = package_name(control);
    // "Source: <name> (<version>)" when the source's version differs.
    std::string source = name;
    const auto field = control.find("Source");
    if (field != control.end())
        std::istringstream(field->second) >> source;
    if (!valid_name(name) || !valid_name(source))
        return {};
    // A library's source goes under "lib" and the letter after it.
    const std::string initial = source.size() > 3 && source.compare(0, 3, "lib") == 0
                                    ? source.substr(0, 4)
                                    : source.substr(0, 1);
    return bfs::path("pool") / "main" / initial / source;
}

// As many dpkg-deb at once.
constexpr std::size_t at_once = 8;

}  // namespace

package_identities::package_identities(package_files& packages) : files(packages.child_names())
{
    for (std::size_t i = 0; i < packages.size(); ++i)
        given.push_back(packages.given(i));
    start_next();
}

void package_identities::start_next()
{
    loop = std::make_shared<boost::asio::io_context>();
    running.clear();
    // dpkg is essential to the system: it is where Debian puts it, as multistrap is. The
    // control archive, unpacked here, costs it no tar to run, as the fields would.
    for (; started < files.size() && running.size() < at_once; ++started)
        running.emplace_back(loop,
                             std::vector<std::string>{"/usr/bin/dpkg-deb", "--ctrl-tarfile",
                                                      bfs::absolute(files[started]).string()});
}

void package_identities::finish()
{
    while (!running.empty()) {
        for (std::size_t i = 0; i < running.size(); ++i) {
            exec::process& child = running[i];
            child.wait();
            std::istringstream in(control_member(child.stdout_text()));
            const std::vector<control_paragraph> paragraphs = parse_control_file(in);
            // reprepro may take what is not read here, and delete the files of the version it
            // replaces, which nothing then set aside.
            const bfs::path& file = given[started - running.size() + i];
            if (paragraphs.empty())
                throw std::runtime_error("refusing the package " + file.string() +
                                         ": its control file cannot be read");
            if (package_name(paragraphs.front()).empty())
                throw std::runtime_error("refusing the package " + file.string() +
                                         ": its control file names no package");
            found_names.insert(package_name(paragraphs.front()));
            const bfs::path dir = pool_dir(paragraphs.front());
            if (!dir.empty())
                found_dirs.insert(dir);
        }
        start_next();
    }
}

const std::set<std::string>& package_identities::names()
{
    finish();
    return found_names;
}

const std::set<bfs::path>& package_identities::pool_dirs()
{
    finish();
    return found_dirs;
}
