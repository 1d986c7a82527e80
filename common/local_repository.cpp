/*
 * Keeps a reprepro repository's conf/distributions in step with the codenames that packages go to.
 * The constructor reads the Codename lines already present. includedeb adds a new codename to the
 * set and rewrites the whole file before it runs reprepro, so the distribution is configured by
 * the time reprepro needs it. local_repository pairs such a repository either with a temporary
 * directory of its own or with a base directory it is given.
 */
#include "common/local_repository.hpp"

#include <sstream>
#include <utility>

#include "common/exec/find_program.hpp"
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/argument_batches.hpp"
#include "common/fs/write_file.hpp"

namespace bfs = boost::filesystem;

reprepro_repository::reprepro_repository(bfs::path base)
    : basedir(std::move(base)), distributions("conf/distributions"), overrides("conf/overrides")
{
    load_codenames();
}

// A missing or unreadable file leaves the set empty rather than failing. A line counts only when
// its first word is exactly "Codename:", and then its second word is taken, so "Codename: master"
// adds "master"; repeated codenames collapse in the set.
void reprepro_repository::load_codenames()
{
    codenames.clear();
    bfs::ifstream in(basedir / distributions);
    if (!in)
        return;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, codename;
        if (words >> key >> codename && key == "Codename:")
            codenames.insert(codename);
    }
}

// Every codename gets the same stanza, in the set's sorted order, so the file is rebuilt wholly
// from `codenames` and keeps nothing else it held.
void reprepro_repository::write_distributions()
{
    bfs::create_directories(basedir / "conf");
    std::string stanzas;
    for (const std::string& codename : codenames) {
        stanzas += "Codename: " + codename + "\n" +
                   "Components: main\n"
                   "Architectures: source armhf armel amd64 x86 mips\n"
                   "DebOverride: overrides\n"
                   "DscOverride: overrides\n"
                   "\n";
    }
    // Whole or not at all: a part of the file would lose distributions without a word.
    fs::replace_file(basedir / distributions, stanzas);
    // The overrides may hold a tag that pravel set: never truncate them here.
    if (!bfs::exists(basedir / overrides))
        fs::write_new_file(basedir / overrides, "");
}

void reprepro_repository::includedeb(const std::string& codename,
                                     const std::vector<bfs::path>& packages)
{
    // The second member of insert's result is true only for a codename not yet in the set, so a
    // repeated codename costs no rewrite.
    if (codenames.insert(codename).second)
        write_distributions();

    std::vector<std::string> files;
    files.reserve(packages.size());
    for (const bfs::path& package : packages)
        files.push_back(package.string());
    // The global options come before the includedeb command: --basedir always, --section only when
    // it is set.
    std::vector<std::string> args{"--basedir", basedir.string()};
    if (!section.empty()) {
        args.push_back("--section");
        args.push_back(section);
    }
    args.insert(args.end(), {"includedeb", codename});
    // Any number of files: each batch adds to what the ones before added, as one run would.
    run_in_batches(exec::find_program("reprepro"), args, files);
}

// dir is declared before repo, so it is built first and repo is handed the path of a directory
// that already exists.
local_repository::local_repository(std::string codename)
    : dir("repodir"), repo(dir.path()), dist(std::move(codename))
{
}

// dir is left default-constructed here, so no temporary directory is made unless its path() is
// asked for.
local_repository::local_repository(const bfs::path& basedir) : repo(basedir), dist("master") {}
