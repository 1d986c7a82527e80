#include "archive/package_identity.hpp"

#include <cctype>
#include <memory>
#include <sstream>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/control.hpp"
#include "common/exec/process.hpp"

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

}  // namespace

package_identity identify_package(const bfs::path& deb)
{
    // dpkg is essential to the system: it is where Debian puts it, as multistrap is.
    exec::process child(std::make_shared<boost::asio::io_context>(),
                        std::vector<std::string>{"/usr/bin/dpkg-deb", "--field",
                                                 bfs::absolute(deb).string(), "Package", "Source"});
    child.wait();
    std::istringstream in(child.stdout_text());
    const std::vector<control_paragraph> paragraphs = parse_control_file(in);
    package_identity identity;
    if (paragraphs.empty())
        return identity;
    identity.name = package_name(paragraphs.front());
    // "Source: <name> (<version>)" when the source's version differs.
    std::string source = identity.name;
    const auto field = paragraphs.front().find("Source");
    if (field != paragraphs.front().end())
        std::istringstream(field->second) >> source;
    if (!valid_name(identity.name) || !valid_name(source))
        return identity;
    // reprepro files a library's source under "lib" and the letter after it.
    const std::string initial = source.size() > 3 && source.compare(0, 3, "lib") == 0
                                    ? source.substr(0, 4)
                                    : source.substr(0, 1);
    identity.pool_dir = bfs::path("pool") / "main" / initial / source;
    return identity;
}
