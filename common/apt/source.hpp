#pragma once

#include <memory>
#include <string>
#include <vector>

namespace fs {
class resolved_path;
}

// How the packages of a source are reached. The order matters: consumers compare against `file`.
enum class scheme_type { copy, file, http, invalid };

// The one architecture the system knows: "amd64".
std::string default_architecture();

namespace apt {

// One APT source: <scheme>://<host><path>,<suite>,<component>.
struct source {
    // A record to be filled in field by field.
    source() = default;
    // Parses a source line; ',' and ' ' both separate, and the component is the whole rest of
    // the line. Throws std::invalid_argument "can't parse given apt::source".
    explicit source(const std::string& line);

    scheme_type scheme = scheme_type::invalid;
    std::string host;
    std::string path;
    std::string suite;
    std::vector<std::string> components;
    // The Packages index of a copy source, held from the check of its line on (see
    // hold_packages_index); none in a record filled in by hand.
    std::shared_ptr<const fs::resolved_path> index;
};

// Refuses `source`, parsed from `line`, before any work, where the run would otherwise fail
// late, deep in multistrap's output, or worse. Its path holding a tab, line feed, vertical
// tab, form feed or carriage return (a space ends the path, as a comma does), where APT's
// source list would split the line: std::invalid_argument "source holds a blank in its path,
// which APT cannot take:
// \"<line>\"". Any other part holding a control character, which would end a line of
// multistrap's configuration and start a setting of its own: "source holds a control
// character, which multistrap's configuration cannot take: \"<line>\"".
void refuse_unusable_source(const source& source, const std::string& line);

}  // namespace apt
