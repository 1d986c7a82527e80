/*
 * Feeds cpio its list: each entry under the tree as one relative name per line, in recursive walk
 * order.
 */
#include "composer/file_list.hpp"

#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "common/fs/relative_to.hpp"
#include "common/interrupt.hpp"

namespace bfs = boost::filesystem;

void write_file_list(std::ostream& out, const bfs::path& tree)
{
    for (bfs::recursive_directory_iterator it(tree), end; it != end; ++it) {
        interrupt::check();
        const std::string name = fs::relative_to(it->path(), tree).string();
        // Throws before any part of such a name is written, so the stream holds only whole names
        // up to that entry.
        if (name.find('\n') != std::string::npos) {
            std::ostringstream message;
            message << "can't pack a file name that holds a line feed: " << it->path();
            throw std::runtime_error(message.str());
        }
        out << name << '\n';
    }
}
