#include "archive/database_stamp.hpp"

#include <sys/stat.h>

#include <cerrno>

database_stamp::database_stamp(const boost::filesystem::path& basedir)
{
    struct stat st {};
    if (::stat((basedir / "db" / "packages.db").c_str(), &st) != 0) {
        error = errno;
        return;
    }
    dev = st.st_dev;
    ino = st.st_ino;
    size = st.st_size;
    modified = st.st_mtim;
}

bool database_stamp::operator==(const database_stamp& other) const noexcept
{
    if (error != 0 || other.error != 0)
        return error == ENOENT && other.error == ENOENT;
    return dev == other.dev && ino == other.ino && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}
