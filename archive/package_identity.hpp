#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

// What reprepro files a package file under: the package's name, and the directory of the pool
// that its file goes to.
struct package_identity {
    std::string name;
    // pool/main/<initial>/<source>, relative to the base directory; empty when the name or the
    // source is no valid package name (reprepro refuses such a package).
    boost::filesystem::path pool_dir;
};

// Reads the package file's Package and Source fields with dpkg-deb. Throws exec::error when
// dpkg-deb cannot read the file.
package_identity identify_package(const boost::filesystem::path& deb);
