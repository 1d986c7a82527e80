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

// Reads <path>/dists/<suite>/<component>/binary-amd64/Packages of a local source.
// Throws std::invalid_argument "can't fetch given source scheme" (http, invalid),
// std::invalid_argument "can't fetch from multiple components" (not exactly one component),
// std::runtime_error "can't open <index path>".
package_index fetch_packages_index(const apt::source& source);

// The entry's name ends in exactly ".deb"; looks at the name only.
bool is_deb_file(const boost::filesystem::directory_entry& entry);
