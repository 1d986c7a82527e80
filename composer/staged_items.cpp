#include "composer/staged_items.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

namespace bfs = boost::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const bfs::path& path, int error)
{
    throw bfs::filesystem_error(what, path,
                                boost::system::error_code(error, boost::system::system_category()));
}

// What has been done, to be undone in reverse unless the whole placement succeeds.
class placement {
public:
    explicit placement(const bfs::path& staging) : stage(staging) {}
    ~placement()
    {
        if (complete)
            return;
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            switch (it->kind) {
            case step::made_directory: ::rmdir(it->target.c_str()); break;
            case step::moved_in: ::unlink(it->target.c_str()); break;
            case step::set_aside: ::rename(it->aside.c_str(), it->target.c_str()); break;
            }
        }
    }
    placement(const placement&) = delete;
    placement& operator=(const placement&) = delete;

    void make_parents(const bfs::path& dir, const bfs::path& relative)
    {
        bfs::path at = dir;
        for (const bfs::path& element : relative.parent_path()) {
            at /= element;
            if (::mkdir(at.c_str(), 0777) == 0)
                done.push_back({step::made_directory, at, {}});
            else if (errno != EEXIST)
                fail("can't create directory", at, errno);
        }
    }

    void move(const bfs::path& from, const bfs::path& to, bool replaces)
    {
        struct stat st;
        if (::lstat(to.c_str(), &st) == 0) {
            if (!replaces)
                fail("can't place", to, EEXIST);
            // Kept, to be put back should a later item fail.
            const bfs::path aside = stage / (".replaced-" + std::to_string(done.size()));
            if (::rename(to.c_str(), aside.c_str()) != 0)
                fail("can't replace", to, errno);
            done.push_back({step::set_aside, to, aside});
        } else if (errno != ENOENT) {
            fail("can't place", to, errno);
        }
        // Never over something that appeared meanwhile.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
            fail("can't place", to, errno);
        done.push_back({step::moved_in, to, {}});
    }

    void finish() { complete = true; }

private:
    struct step {
        enum { made_directory, moved_in, set_aside } kind;
        bfs::path target;
        bfs::path aside;
    };
    bfs::path stage;
    std::vector<step> done;
    bool complete = false;
};

}  // namespace

void place_items(const bfs::path& stage, const bfs::path& dir,
                 const std::vector<staged_item>& items)
{
    placement p(stage);
    for (const staged_item& item : items) {
        p.make_parents(dir, item.relative);
        p.move(stage / item.relative, dir / item.relative, item.replaces);
    }
    p.finish();
}
