#pragma once

#include <istream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/directory.hpp>

#include "common/apt/source.hpp"

// One paragraph of a Debian control file: field name (without ':') to value.
using control_paragraph = std::map<std::string, std::string>;

// The paragraphs of the input, in input order. Raises no error of its own.
std::vector<control_paragraph> parse_control_file(std::istream& input);

// The value of "Package" / "Version", or "" when the paragraph has none.
std::string package_name(const control_paragraph& paragraph);
std::string package_version(const control_paragraph& paragraph);

// By name, then by version, both as plain byte-wise strings (so "10" sorts before "9").
bool package_less(const control_paragraph& a, const control_paragraph& b);

struct package_order {
    bool operator()(const control_paragraph& a, const control_paragraph& b) const
    {
        return package_less(a, b);
    }
};

// Paragraphs that compare equal are all kept, in file order.
using package_index = std::multiset<control_paragraph, package_order>;

// <path>/dists/<suite>/<component>/binary-amd64/Packages of a local source.
boost::filesystem::path packages_index_path(const apt::source& source);

// Reads the Packages index of a local source: the one its index holds, else the one resolved
// at its path now (fs::resolve_path's refusals stand). Throws std::invalid_argument "can't
// fetch given source scheme" (http, invalid), std::invalid_argument "can't fetch from multiple
// components" (not exactly one component), std::runtime_error "can't open <index path>".
package_index fetch_packages_index(const apt::source& source);

// Before any work: the Packages index of the copy source `source`, parsed from `line`, is
// resolved and held in source.index, for every later read. One that is not there is refused,
// naming the line as given, with std::invalid_argument "no Packages index for the source
// \"<line>\": can't read <index path>: <reason>", followed, when the line holds a blank, by
// how the blank split it: "; a blank ends the path as a comma does: this line's path is
// <path>, its suite <suite>, its component <component>". Other schemes are left as they are.
void hold_packages_index(apt::source& source, const std::string& line);

// The entry's name ends in exactly ".deb"; looks at the name only.
bool is_deb_file(const boost::filesystem::directory_entry& entry);
