// pravel write into each kind of <path> a user names: a device or a FIFO (standard output's
// pipe through /dev/stdout too) is written into directly (and a device too small for the image
// fails the run), and so is a bind-mounted file; the file a link leads to is replaced and the
// link kept, a replaced file keeps its owner and mode (on a FAT mount, which holds none, too),
// the staged file is root's and 0600 while genisoimage writes it, and a path in the build
// context or an empty one is refused before genisoimage runs. With the real reprepro and
// genisoimage; the block devices are loop devices.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fat_mount.hpp"
#include "tests/support/loop_disk.hpp"
#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;
using ::testing::HasSubstr;

namespace {

// The volume's dates in its primary descriptor (sector 16: creation, modification, expiration,
// effective) are the moment genisoimage ran; all else is the same for the same context.
std::string without_volume_dates(std::string iso)
{
    const std::size_t from = 16 * 2048 + 813;
    const std::size_t to = 16 * 2048 + 881;
    if (iso.size() >= to)
        std::fill(iso.begin() + from, iso.begin() + to, '\0');
    return iso;
}

testing::AssertionResult same_image(const std::string& got, const std::string& expected)
{
    const std::string a = without_volume_dates(got);
    const std::string b = without_volume_dates(expected);
    if (a == b)
        return testing::AssertionSuccess();
    const auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return testing::AssertionFailure()
           << got.size() << " bytes, not the image's " << expected.size()
           << "; first difference at byte " << (at.first - a.begin());
}

// What stat says of an entry, following links or not: its type, mode and owner, and with
// `changed` the time of its last change, which also shows an entry made and removed in it.
std::string entry_state(const bfs::path& p, bool follow, bool changed = false)
{
    struct stat st;
    if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0)
        return "<none>";
    std::ostringstream state;
    state << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid;
    if (changed)
        state << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
    return state.str();
}

std::map<std::string, std::string> tree_state(const bfs::path& dir)
{
    std::map<std::string, std::string> state;
    for (const std::string& name : support::list_tree(dir))
        state[name] = entry_state(dir / name, false, true);
    return state;
}

// Reads a FIFO to its end on a thread of its own. take() also ends a reader whose writer never
// came, by opening the FIFO for writing once: through a descriptor that stays on the FIFO even
// when a run put something else at its path.
// Whether `given` names a file at the top of the FAT mount `fat`.
bool on_fat_mount(const bfs::path& given, const bfs::path& fat)
{
    return given.parent_path() == fat;
}

class fifo_reader {
public:
    explicit fifo_reader(const bfs::path& fifo)
        : path(fifo), node(::open(fifo.c_str(), O_PATH | O_CLOEXEC)),
          thread([this] { text = support::read_file(path); })
    {
    }
    ~fifo_reader() { take(); }
    fifo_reader(const fifo_reader&) = delete;
    fifo_reader& operator=(const fifo_reader&) = delete;

    std::string take()
    {
        if (thread.joinable()) {
            const std::string reopened = "/proc/self/fd/" + std::to_string(node);
            const int fd = ::open(reopened.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
            thread.join();
            ::close(node);
        }
        return text;
    }

private:
    bfs::path path;
    int node;
    std::string text;
    std::thread thread;
};

class pravel_write_targets : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!support::is_root())
            GTEST_SKIP() << "needs root (reprepro runs as root here, and loop devices and mknod)";
        // Notes the owner and mode of a staged file (a hidden name behind the descriptor's
        // name it is given) as genisoimage gets it.
        support::write_file(
            s.root() / "bin" / "genisoimage",
            "#!/bin/sh\nat=$(readlink \"$2\")\ncase ${at##*/} in .*) staged=\" staged "
            "$(stat -L -c '%u:%g %a' \"$2\")\";; esac\necho \"ran$staged\" >> '" +
                log.string() + "'\nexec /usr/bin/genisoimage \"$@\"\n",
            0755);
        const bfs::path deb = support::build_deb(s.root(), support::package("fx-packaged"));
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"begin"}, {"add", deb.string()}}) {
            const support::run_result r = pravel(args);
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }

    // pravel in the working directory, with a genisoimage that notes each run in `log`.
    support::run_result pravel(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv = {PRAVEL_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        std::map<std::string, std::string> env = s.env();
        env["PATH"] = support::path_before({s.root() / "bin"});
        return support::run(argv, env, work);
    }

    // A device node `name` in the working directory: of `device`, or of a loop device.
    void make_node(const char* name, mode_t type, dev_t device) const
    {
        if (::mknod((work / name).c_str(), type | 0640, device) != 0)
            throw std::runtime_error(std::string("mknod ") + name + " failed");
    }
    void make_node_of(const char* name, const support::loop_disk& loop) const
    {
        struct stat st;
        if (::stat(loop.device.c_str(), &st) != 0)
            throw std::runtime_error("no " + loop.device.string());
        make_node(name, S_IFBLK, st.st_rdev);
    }

    support::scratch s;
    const bfs::path work = s.work();
    const bfs::path log = s.root() / "genisoimage.log";
    support::scratch mounts;  // where the mounts of the targets go, outside `s`
};

TEST_F(pravel_write_targets, each_kind_of_target)
{
    std::optional<support::loop_disk> stick;
    std::optional<fifo_reader> reader;
    std::optional<support::fat_mount> fat;
    std::optional<support::bind_mount> bound;
    const bfs::path on_fat = mounts.work() / "fat";
    const bfs::path bound_file = mounts.root() / "bound.iso";
    // The image of a regular file, to compare with. The first write reads each file of the
    // context for the first time, which moves its access time (relatime) that Rock Ridge
    // records; from the second on they stay.
    const bfs::path reference = s.root() / "reference.iso";
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(pravel({"write", reference.string()}).status, 0);
    const std::string image = support::read_file(reference);
    // Its hidden staged name must fit beside it too.
    const std::string longest(NAME_MAX, 'l');

    struct target {
        const char* name;
        std::string given;  // <path>
        std::function<void()> make;
        // What the target received; none for a sink that keeps nothing.
        std::function<std::string()> received;
        const char* refused;  // the message of a refusal; none for a run that succeeds
    };
    support::run_result ran;  // the last run, whose standard output a target may be
    const target targets[] = {
        {"standard output, a pipe, through /dev/stdout", "/dev/stdout", [] {},
         [&] { return ran.out; }, nullptr},
        {"a character device, of the null device's numbers", "null",
         [&] { make_node("null", S_IFCHR, makedev(1, 3)); }, nullptr, nullptr},
        {"a FIFO with a reader", "pipe",
         [&] {
             ASSERT_EQ(::mkfifo((work / "pipe").c_str(), 0600), 0);
             reader.emplace(work / "pipe");
         },
         [&] { return reader ? reader->take() : std::string(); }, nullptr},
        {"a loop device through a node of its own", "stick",
         [&] {
             stick.emplace(s.root() / "stick.img", s.root(), false, "4M");
             make_node_of("stick", *stick);
         },
         [&] {
             std::string written = support::read_file(s.root() / "stick.img");
             written.resize(std::min(written.size(), image.size()));
             return written;
         },
         nullptr},
        {"a link to a file in another directory", "latest.iso",
         [&] {
             support::write_file(work / "images" / "old.iso", "an old image\n");
             bfs::create_symlink("images/old.iso", work / "latest.iso");
         },
         [&] { return support::read_file(work / "images" / "old.iso"); }, nullptr},
        {"a 0600 file of another user", "owned.iso",
         [&] {
             support::write_file(work / "owned.iso", "an old image\n", 0600);
             ASSERT_EQ(::chown((work / "owned.iso").c_str(), 1234, 1234), 0);
         },
         [&] { return support::read_file(work / "owned.iso"); }, nullptr},
        {"a file named with the most bytes a name holds", longest,
         [&] { support::write_file(work / longest, "an old image\n"); },
         [&] { return support::read_file(work / longest); }, nullptr},
        // No owners, no modes, no renameat2 flags: what it gives is kept.
        {"an old file on a FAT mount", (on_fat / "old.iso").string(),
         [&] {
             fat.emplace(mounts.root() / "fat.img", on_fat);
             support::write_file(on_fat / "old.iso", "an old image\n");
         },
         [&] { return support::read_file(on_fat / "old.iso"); }, nullptr},
        // A mount point cannot be replaced: it is written into.
        {"a bind-mounted file", (mounts.work() / "b.iso").string(),
         [&] {
             support::write_file(bound_file, "an old image\n");
             bound.emplace(bound_file, mounts.work() / "b.iso");
         },
         [&] { return support::read_file(bound_file); }, nullptr},
        {"a file in the build context", ".pravel/x.iso", [] {}, nullptr,
         "invalid <path> .pravel/x.iso: it lies in the build context .pravel"},
        {"the build context by another way", "./.pravel/../.pravel/x.iso", [] {}, nullptr,
         "it lies in the build context .pravel"},
        {"a link into the build context", "into/x.iso",
         [&] { bfs::create_symlink(".pravel/archive", work / "into"); }, nullptr,
         "it lies in the build context .pravel"},
        {"a directory", "adir", [&] { bfs::create_directory(work / "adir"); }, nullptr,
         "Is a directory"},
        {"the empty path", "", [] {}, nullptr, "invalid <path>\n"},
    };
    for (const target& t : targets) {
        SCOPED_TRACE(t.name);
        t.make();
        bfs::remove(log);
        const bfs::path given =
            bfs::path(t.given).is_absolute() ? bfs::path(t.given) : work / t.given;
        const std::string entry = entry_state(given, false);
        const std::string file = entry_state(given, true);
        const auto before = tree_state(work);

        ran = pravel({"write", t.given});
        const support::run_result& r = ran;
        if (t.refused) {
            EXPECT_EQ(r.status, 1);
            EXPECT_THAT(r.err, HasSubstr(t.refused));
            EXPECT_FALSE(bfs::exists(log)) << "genisoimage ran";
            EXPECT_EQ(tree_state(work), before);
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            if (t.received) {
                EXPECT_TRUE(same_image(t.received(), image));
            }
            // Written into directly, or staged as root's alone (FAT shows no modes).
            struct stat st {};
            const bool staged = ::stat(given.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                                given != mounts.work() / "b.iso";
            if (!on_fat_mount(given, on_fat)) {
                EXPECT_EQ(support::read_file(log), staged ? "ran staged 0:0 600\n" : "ran\n");
            }
            // The entry is what it was (a link stays a link, a node a node), and so are the
            // owner and mode of what it leads to; nothing is staged beside it.
            EXPECT_EQ(entry_state(given, false), entry);
            EXPECT_EQ(entry_state(given, true), file);
            std::vector<std::string> names;
            for (const auto& [name, state] : before)
                names.push_back(name);
            EXPECT_EQ(support::list_tree(work), names);
        }
        s.expect_clean();
    }
}

// /proc/self/fd/3 is the node the kernel opens through it, here a deleted file whose link reads
// "<path> (deleted)": the image goes into that very file, and no file of that name is made.
TEST_F(pravel_write_targets, a_deleted_file_through_a_link_in_proc_is_written_into)
{
    const bfs::path reference = s.root() / "reference.iso";
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(pravel({"write", reference.string()}).status, 0);
    std::map<std::string, std::string> env = s.env();
    env["PATH"] = support::path_before({s.root() / "bin"});
    const std::vector<std::string> before = support::list_tree(work);
    const support::run_result r =
        support::run({"sh", "-c",
                      "exec 3<>old.iso && rm old.iso && '" + std::string(PRAVEL_BIN) +
                          "' write /proc/self/fd/3 && cat <&3"},
                     env, work);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_image(r.out, support::read_file(reference)));
    EXPECT_EQ(support::list_tree(work), before);
    s.expect_clean();
}

// genisoimage checks each write: a device that cannot hold the whole image fails the run.
TEST_F(pravel_write_targets, a_device_too_small_for_the_image_fails_the_run)
{
    const support::loop_disk small(s.root() / "small.img", s.root(), false, "64K");
    make_node_of("small", small);
    const support::run_result r = pravel({"write", "small"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("No space left on device"));
    EXPECT_TRUE(bfs::exists(log)) << "genisoimage did not run";
    s.expect_clean();
}

}  // namespace
