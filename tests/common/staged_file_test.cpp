// A staged output replaces the file its path leads to, through any links, keeping that file's
// owner and mode, and only while its name holds what was resolved there; a link that leads
// nowhere it could be made fails naming the path.

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs/resolved_path.hpp"
#include "common/fs/staged_file.hpp"
#include "tests/support/fat_mount.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;
using ::testing::HasSubstr;

namespace {

struct owner_and_mode {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool operator==(const owner_and_mode& o) const
    {
        return uid == o.uid && gid == o.gid && mode == o.mode;
    }
};

void PrintTo(const owner_and_mode& o, std::ostream* out)
{
    *out << o.uid << ":" << o.gid << " " << std::oct << o.mode;
}

owner_and_mode owner_and_mode_of(const bfs::path& file)
{
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0)
        return {0, 0, 0};
    return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

void old_file(const bfs::path& file, uid_t uid, mode_t mode)
{
    support::write_file(file, "old");
    if (::chown(file.c_str(), uid, uid) != 0 || ::chmod(file.c_str(), mode) != 0)
        throw std::runtime_error("cannot set the owner and mode of " + file.string());
}

TEST(staged_file, replaces_what_the_path_leads_to_keeping_its_owner_and_mode)
{
    if (!support::is_root())
        GTEST_SKIP() << "needs root (the old files belong to another user)";
    const mode_t umask_was = ::umask(022);
    ::umask(umask_was);
    const std::string longest(NAME_MAX, 'n');
    struct row {
        const char* name;
        std::function<void(const bfs::path& dir)> make;
        const char* given;
        const char* lands;  // where the new content is, relative to the directory
        owner_and_mode kept;
        std::vector<const char*> links;  // still links afterwards
    } rows[] = {
        {"no file yet",
         [](const bfs::path&) {},
         "out",
         "out",
         {0, 0, static_cast<mode_t>(0666 & ~umask_was)},
         {}},
        {"a 0600 file of another user",
         [](const bfs::path& d) { old_file(d / "out", 1234, 0600); },
         "out",
         "out",
         {1234, 1234, 0600},
         {}},
        // A change of owner drops these bits: they are set after it.
        {"a set-user-ID file of another user",
         [](const bfs::path& d) { old_file(d / "out", 1234, 04750); },
         "out",
         "out",
         {1234, 1234, 04750},
         {}},
        {"relative links through other directories",
         [](const bfs::path& d) {
             old_file(d / "c" / "file", 1234, 0640);
             bfs::create_directories(d / "a");
             bfs::create_directories(d / "b");
             bfs::create_symlink("../b/second", d / "a" / "first");
             bfs::create_symlink("../c/file", d / "b" / "second");
         },
         "a/first",
         "c/file",
         {1234, 1234, 0640},
         {"a/first", "b/second"}},
        {"a dangling link",
         [](const bfs::path& d) { bfs::create_symlink("made", d / "out"); },
         "out",
         "made",
         {0, 0, static_cast<mode_t>(0666 & ~umask_was)},
         {"out"}},
        // The staged name must fit beside it too.
        {"a file named with the most bytes a name holds",
         [&](const bfs::path& d) { old_file(d / longest, 1234, 0640); },
         longest.c_str(),
         longest.c_str(),
         {1234, 1234, 0640},
         {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        support::scratch s;
        const bfs::path d = s.work();
        bfs::create_directories(d);
        r.make(d);
        {
            fs::staged_file staged(fs::resolve_path(d / r.given, fs::path_use::write));
            // As genisoimage and the image's tools write it: into the file as it was made.
            std::ofstream(staged.path().string(), std::ios::binary | std::ios::trunc) << "new";
            staged.commit();
        }
        EXPECT_EQ(support::read_file(d / r.lands), "new");
        EXPECT_EQ(owner_and_mode_of(d / r.lands), r.kept);
        for (const char* link : r.links)
            EXPECT_TRUE(bfs::is_symlink(d / link)) << link;
        // Nothing staged is left beside it.
        for (const std::string& name : support::list_tree(d))
            EXPECT_NE(bfs::path(name).filename().string().front(), '.') << name;
    }
}

TEST(staged_file, a_link_leading_nowhere_it_can_write_fails_naming_the_path)
{
    support::scratch s;
    const bfs::path d = s.work();
    bfs::create_directories(d);
    bfs::create_symlink("missing/out", d / "into-missing");
    bfs::create_symlink("loop-b", d / "loop-a");
    bfs::create_symlink("loop-a", d / "loop-b");
    const struct {
        const char* given;
        const char* said;
    } rows[] = {
        {"into-missing", "No such file or directory"},
        {"loop-a", "Too many levels of symbolic links"},
    };
    for (const auto& r : rows) {
        const std::string given = (d / r.given).string();
        EXPECT_THAT([&] { fs::staged_file staged(fs::resolve_path(given, fs::path_use::write)); },
                    testing::Throws<bfs::filesystem_error>(support::what(
                        testing::AllOf(HasSubstr(r.said), HasSubstr("\"" + given + "\"")))));
    }
    EXPECT_EQ(support::list_tree(d),
              (std::vector<std::string>{"into-missing", "loop-a", "loop-b"}));
}

// What stands at the name when the staged file is committed must be what was resolved there:
// anything else fails the run naming it, and is left as it is. On FAT (through fusefat),
// which takes no renameat2 flags, the look before the plain rename stands for them.
TEST(staged_file, commits_only_over_what_was_resolved_at_its_name)
{
    const bool root = support::is_root();
    support::scratch s;
    std::optional<support::fat_mount> fat;
    const struct {
        const char* name;
        const char* dir;  // below the scratch directory
        bool old_file;
        const char* change;  // a shell command in that directory, after staging
        const char* said;
        bool needs_root;
    } rows[] = {
        {"a file made where nothing was", "plain", false, "echo theirs > out",
         "was made by someone else", false},
        {"a link made where nothing was", "plain", false, "ln -s elsewhere out",
         "was made by someone else", false},
        {"the old file replaced by another", "plain", true, "echo theirs > other && mv other out",
         "was replaced by another entry", false},
        {"the old file removed", "plain", true, "rm out", "was removed", false},
        {"a file made where nothing was, on FAT", "fat", false, "echo theirs > out",
         "was made by someone else", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.needs_root && !root)
            continue;
        const bfs::path d = s.work() / r.dir;
        if (std::string(r.dir) == "fat" && !fat)
            fat.emplace(s.root() / "fat.img", d);
        bfs::create_directories(d);
        for (const bfs::path& entry : bfs::directory_iterator(d))
            bfs::remove(entry);
        if (r.old_file)
            support::write_file(d / "out", "old");
        // What the change left, the staged file aside, and what "out" then holds.
        std::vector<std::string> theirs;
        std::string out_then;
        {
            fs::staged_file staged(fs::resolve_path(d / "out", fs::path_use::write));
            support::sh(std::string("cd '") + d.string() + "' && " + r.change);
            for (const std::string& name : support::list_tree(d)) {
                if (name.front() != '.')
                    theirs.push_back(name);
            }
            if (bfs::is_regular_file(bfs::symlink_status(d / "out")))
                out_then = support::read_file(d / "out");
            EXPECT_THAT([&] { staged.commit(); },
                        testing::Throws<std::runtime_error>(support::what(
                            testing::AllOf(HasSubstr((d / "out").string()), HasSubstr(r.said)))));
        }
        EXPECT_EQ(support::list_tree(d), theirs);
        if (bfs::is_regular_file(bfs::symlink_status(d / "out"))) {
            EXPECT_EQ(support::read_file(d / "out"), out_then);
        }
    }
}

}  // namespace
