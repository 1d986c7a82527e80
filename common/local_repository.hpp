#pragma once

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "common/tempdir.hpp"

// One line of conf/overrides: "<package> <field> <value>".
struct override_entry {
    std::string package;
    std::string field;
    std::string value;
};

// A reprepro repository in `basedir`, and the distributions its conf/distributions names.
class reprepro_repository {
public:
    // Reads the codenames already configured; creates nothing.
    explicit reprepro_repository(boost::filesystem::path basedir);

    void load_codenames();
    // Rewrites conf/distributions from `codenames`; creates conf/overrides when missing.
    void write_distributions();
    // Adds package files with reprepro, configuring `codename` first when it is new.
    void includedeb(const std::string& codename,
                    const std::vector<boost::filesystem::path>& packages);

    // Defined by pravel (archive/): only it changes overrides or removes packages.
    void write_overrides(std::initializer_list<override_entry> entries);
    void remove(const std::string& codename, const std::vector<std::string>& packages,
                const boost::filesystem::path& morguedir);

    boost::filesystem::path basedir;        // handed to reprepro as given
    boost::filesystem::path distributions;  // relative to basedir
    boost::filesystem::path overrides;      // relative to basedir
    std::string section;                    // "--section" for added packages; empty for none
    std::set<std::string> codenames;
};

// A reprepro repository with the directory that holds it and the codename packages go to.
class local_repository {
public:
    // zarn-efi's form: a fresh repository in a "repodir" temporary directory, removed with it.
    explicit local_repository(std::string codename);
    // pravel's form: the repository in `basedir`, which outlives this object; codename "master".
    explicit local_repository(const boost::filesystem::path& basedir);

    // Defined by pravel (archive/). readd runs no reprepro before it takes the packages out.
    void set_tag(const std::string& tag);
    void readd(const std::vector<std::string>& packages);

    tempdir dir;  // empty when the repository lives in a given directory
    reprepro_repository repo;
    std::string dist;
};
