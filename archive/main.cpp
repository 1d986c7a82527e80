/*
 * Parses the command line with docopt and dispatches to the pravel sub-commands, each run on a
 * build_context opened for its kind of use. Option values are checked and required programs looked
 * up before the context is taken, so bad input fails before anything changes. on_context turns
 * each failure except an interruption into a runtime_error whose message the context frames, and
 * guarded_main wraps the whole run. LC_ALL is set to C first, for this process and the programs it
 * starts.
 */
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <docopt.h>

#include "archive/add.hpp"
#include "archive/build_context.hpp"
#include "archive/context.hpp"
#include "archive/fetch.hpp"
#include "archive/iso_image.hpp"
#include "archive/option_values.hpp"
#include "archive/overrides.hpp"
#include "common/apt/source.hpp"
#include "common/control.hpp"
#include "common/exec/find_program.hpp"
#include "common/exec/program_error.hpp"
#include "common/guarded_main.hpp"
#include "common/interrupt.hpp"
#include "common/multistrap.hpp"
#include "common/tempdir.hpp"

namespace {

// docopt matches the arguments against these patterns; the default given for --dist means that
// option always holds a string.
const char usage[] =
    "usage:\n"
    "   pravel begin\n"
    "   pravel add [--dist=] [--tag=] [--section=] <packages>...\n"
    "   pravel add [--dist=] [--tag=] [--section=] --root=... <sources>...\n"
    "   pravel set-section [--dist=] <section> <packages>...\n"
    "   pravel set-tag [--dist=] <tag> <packages>...\n"
    "   pravel write <path>\n"
    "   pravel end\n"
    "\n"
    "commands:\n"
    "   begin           start an empty build context in the current directory\n"
    "   add             add packages, can be called repeatedly\n"
    "   set-section     set section of already-added packages\n"
    "   set-tag         set tag of already-added packages\n"
    "   write           write the archive to a file\n"
    "   end             delete the current build context\n"
    "\n"
    "options:\n"
    "   --dist=<d>      distribution in which to add [default: master]\n"
    "   --tag=<s>       tag added packages with the given tag\n"
    "   --root=<r>      add this package and its dependencies\n"
    "   --section=<s>   override section in which to add";

// Lives for the whole run: putenv keeps the pointer, not a copy.
char lc_all[] = "LC_ALL=C";

// An option given with an empty value counts as absent.
std::string optional_string(const docopt::value& v)
{
    // An absent option holds no string to read, hence the test before asString.
    return v ? v.asString() : std::string();
}

// Runs `command` on the context taken for `how`, which it holds until the end; what a failure
// says names the context as the user knows it, reprepro's messages too.
template <typename Command>
void on_context(build_context::use how, Command&& command)
{
    // Taken outside the try: a failure to take the context propagates as it is, without the
    // context's framing.
    build_context context(how);
    try {
        command(context);
    } catch (const interrupt::interrupted&) {
        // An interruption passes through with its own type.
        throw;
    } catch (const exec::program_error& e) {
        // A program failure adds its summary on a line after its message.
        throw std::runtime_error(context.shown(std::string(e.what()) + "\n" + e.summary()));
    } catch (const std::exception& e) {
        throw std::runtime_error(context.shown(e.what()));
    }
}

void add(const std::string& dist, const std::string& section, const std::string& tag,
         const std::map<std::string, docopt::value>& options)
{
    const std::vector<std::string> roots = options.at("--root").asStringList();
    exec::require_programs({"reprepro"});
    // An empty --root list selects the first form of add, with package files given directly;
    // multistrap is only needed for the --root form.
    if (!roots.empty())
        exec::require_programs({multistrap::program});
    check_distribution("--dist", dist);
    check_field_value("--section", section);
    check_field_value("--tag", tag);
    if (roots.empty()) {
        const std::vector<std::string> packages = options.at("<packages>").asStringList();
        on_context(build_context::use::add, [&](const build_context& context) {
            add_command(context, dist, section, tag,
                        std::vector<boost::filesystem::path>(packages.begin(), packages.end()));
        });
        return;
    }
    // Every line is parsed before anything is fetched, so a bad one stops the run early.
    std::vector<apt::source> sources;
    for (const std::string& line : options.at("<sources>").asStringList()) {
        sources.emplace_back(line);
        apt::refuse_unusable_source(sources.back(), line);
        hold_packages_index(sources.back(), line);
    }
    on_context(build_context::use::add, [&](const build_context& context) {
        // The download runs inside the context, so its failure is reported in the context's terms,
        // and the fetched directory lives until add_command returns.
        tempdir fetched = fetch_packages(roots, sources);
        add_command(context, dist, section, tag,
                    std::vector<boost::filesystem::path>{fetched.path()});
    });
}

int run(int argc, char** argv)
{
    settle_temp_directory();
    std::vector<std::string> args(argv + 1, argv + argc);
    // Help is on, no version string is given, and options may come after positional arguments,
    // since options_first is false.
    std::map<std::string, docopt::value> options = docopt::docopt(usage, args, true, "", false);

    // Read for every command thanks to its default, though only add, set-section and set-tag use
    // it.
    const std::string dist = options.at("--dist").asString();
    const std::string section = optional_string(options.at("--section"));
    const std::string tag = optional_string(options.at("--tag"));

    // For valid arguments docopt sets exactly one command to true; begin and end need no value
    // checks.
    if (options.at("begin").asBool()) {
        on_context(build_context::use::begin, begin_command);
    } else if (options.at("end").asBool()) {
        on_context(build_context::use::end, end_command);
    } else if (options.at("add").asBool()) {
        add(dist, section, tag, options);
    } else if (options.at("set-section").asBool()) {
        const std::string new_section = options.at("<section>").asString();
        exec::require_programs({"reprepro"});
        check_distribution("--dist", dist);
        check_field_value("<section>", new_section);
        on_context(build_context::use::existing, [&](const build_context& context) {
            set_section_command(context, dist, new_section,
                                options.at("<packages>").asStringList());
        });
    } else if (options.at("set-tag").asBool()) {
        const std::string new_tag = options.at("<tag>").asString();
        exec::require_programs({"reprepro"});
        check_distribution("--dist", dist);
        check_field_value("<tag>", new_tag);
        on_context(build_context::use::existing, [&](const build_context& context) {
            set_tag_command(context, dist, new_tag, options.at("<packages>").asStringList());
        });
    } else if (options.at("write").asBool()) {
        const std::string path = options.at("<path>").asString();
        if (path.empty())  // an unset variable in a script; it names no file
            throw std::invalid_argument("invalid <path>");
        // Looked up before the context is taken, as reprepro is for the other commands.
        exec::require_programs({"genisoimage"});
        on_context(build_context::use::existing,
                   [&](const build_context& context) { write_command(context, path); });
    }
    // Failures leave run by exception, so reaching here means the command succeeded.
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Set before anything else runs, so the programs started later inherit the C locale.
    putenv(lc_all);
    return guarded_main([&] { return run(argc, argv); });
}
