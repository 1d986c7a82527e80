// Outputs that another user of the machine chose: in a sticky world-writable directory of the
// test's own, the user nobody plants a link, a file or a FIFO where root's output goes. Both
// programs, `pravel write <path>` and `zarn-efi <out> <pool>`, refuse each before any work,
// naming it and its owner, whatever fs.protected_* say, and what a planted link leads to comes
// through byte for byte; a link of root's own there is still followed. What that user swaps or
// plants while a run works, before the output is staged or while it is written, never leads
// root's result elsewhere. With the real host programs.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;
using ::testing::HasSubstr;

namespace {

// Every entry below `dir`: a file with its content, a link with its target, else its type.
std::map<std::string, std::string> snapshot(const bfs::path& dir)
{
    std::map<std::string, std::string> entries;
    for (const std::string& name : support::list_tree(dir)) {
        const bfs::file_status st = bfs::symlink_status(dir / name);
        entries[name] = bfs::is_symlink(st) ? "link " + bfs::read_symlink(dir / name).string()
                        : bfs::is_regular_file(st) ? "file " + support::read_file(dir / name)
                                                   : "type " + std::to_string(st.type());
    }
    return entries;
}

class hostile_targets : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!support::is_root())
            GTEST_SKIP() << "needs root (to run as root, and su to plant as nobody)";
        if (support::run({"su", "-s", "/bin/sh", "nobody", "-c", "true"}).status != 0)
            GTEST_SKIP() << "can't run a command as the user nobody here";
        // nobody reaches the sticky directory; the rest stays root's.
        bfs::permissions(s.root(), bfs::owner_all | bfs::group_exe | bfs::others_exe);
        bfs::create_directories(sticky);
        ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
        support::package_contents root = support::package("plain", "quilo::installer-root");
        root.files["boot/vmlinuz-1.0-amd64"] = "kernel\n";
        const bfs::path deb = support::build_deb(s.root() / "pool", root);
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"begin"}, {"add", deb.string()}}) {
            std::vector<std::string> argv = {PRAVEL_BIN};
            argv.insert(argv.end(), args.begin(), args.end());
            const support::run_result r = support::run(argv, s.env(), s.work());
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }

    // Both programs, each writing the target given after `argv`.
    struct program {
        const char* name;
        // The host programs a swap is timed by: one that runs before the output is staged
        // (none for pravel write, which stages at once), and the one that writes it.
        const char* before_staging;
        const char* writer;
        std::vector<std::string> argv;  // the target goes after these
        std::vector<std::string> after;
        bool image;  // zarn-efi's disk image, else pravel's ISO
    };
    std::vector<program> programs() const
    {
        // zarn-efi runs reprepro while it gathers the package files of its sources.
        return {{"pravel write", nullptr, "genisoimage", {PRAVEL_BIN, "write"}, {}, false},
                {"zarn-efi",
                 "reprepro",
                 "mcopy",
                 {ZARN_EFI_BIN},
                 {(s.root() / "pool").string()},
                 true}};
    }

    support::run_result run(const program& p, const bfs::path& target,
                            std::map<std::string, std::string> env = {}) const
    {
        std::vector<std::string> argv = p.argv;
        argv.push_back(target.string());
        argv.insert(argv.end(), p.after.begin(), p.after.end());
        env.merge(s.env());
        return support::run(argv, env, s.work());
    }

    // Fails unless `file` is what the program makes.
    static void expect_made(const program& p, const bfs::path& file)
    {
        support::sh(p.image ? "mdir -i '" + file.string() + "@@512' ::/vmlinuz >/dev/null"
                            : "isoinfo -d -i '" + file.string() + "' >/dev/null");
    }

    static void as_nobody(const std::string& command)
    {
        const support::run_result r =
            support::run({"su", "-s", "/bin/sh", "nobody", "-c", command});
        ASSERT_EQ(r.status, 0) << command << ": " << r.err;
    }

    support::scratch s;
    const bfs::path sticky = s.root() / "sticky";
    const bfs::path mine = s.root() / "mine";  // root's files, which a planted link leads to
};

TEST_F(hostile_targets, another_users_entry_in_a_sticky_directory_is_refused_for_both_programs)
{
    const std::string out = (sticky / "out").string();
    const std::string dir = (sticky / "dir").string();
    const std::string shadow = (mine / "shadow").string();
    const struct {
        const char* name;
        std::function<void()> plant;
        std::string given;
        std::vector<std::string> refused;  // the message's words; none for a run that succeeds
        const char* lands;                 // what a successful run replaces, below `mine`
    } rows[] = {
        {"another user's link to a file of root's",
         [&] { as_nobody("ln -s '" + shadow + "' '" + out + "'"); },
         out,
         {"refusing to follow the symbolic link " + out + ": it belongs to nobody"},
         nullptr},
        {"another user's link to a directory on the way",
         [&] { as_nobody("ln -s '" + mine.string() + "' '" + dir + "'"); },
         dir + "/shadow",
         {"refusing to follow the symbolic link " + dir + ": it belongs to nobody"},
         nullptr},
        {"another user's file, writable by all",
         [&] { as_nobody(": > '" + out + "'; chmod 666 '" + out + "'"); },
         out,
         {"refusing to write into " + out + ": it belongs to nobody"},
         nullptr},
        {"another user's FIFO",
         [&] { as_nobody("mkfifo -m 666 '" + out + "'"); },
         out,
         {"refusing to write into " + out + ": it belongs to nobody"},
         nullptr},
        {"a link of root's own",
         [&] { bfs::create_symlink(mine / "disk.img", out); },
         out,
         {},
         "disk.img"},
    };
    for (const program& p : programs()) {
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(p.name) + ": " + r.name);
            for (const bfs::path& entry : bfs::directory_iterator(sticky))
                bfs::remove(entry);
            bfs::remove_all(mine);
            support::write_file(mine / "shadow", "root's secret\n", 0640);
            support::write_file(mine / "disk.img", "an old image\n");
            r.plant();
            const auto sticky_before = snapshot(sticky);
            const auto mine_before = snapshot(mine);

            const support::run_result ran = run(p, r.given);
            if (!r.refused.empty()) {
                EXPECT_EQ(ran.status, 1) << ran.err;
                for (const std::string& word : r.refused)
                    EXPECT_THAT(ran.err, HasSubstr(word));
                EXPECT_EQ(snapshot(mine), mine_before);
            } else {
                EXPECT_EQ(ran.status, 0) << ran.err;
                expect_made(p, mine / r.lands);
                EXPECT_EQ(support::read_file(mine / "shadow"), "root's secret\n");
            }
            EXPECT_EQ(snapshot(sticky), sticky_before);
            s.expect_clean();
        }
    }
}

// What another user swaps or plants while a run works never leads root's output elsewhere: it
// is made, handed over and renamed in the directory found before any work, through
// descriptors, and only over what was found there. The change comes from a wrapper of a host
// program, at its first run: before the output is staged, and while it is written.
TEST_F(hostile_targets, a_swap_or_a_plant_while_the_run_works_never_leads_the_output_elsewhere)
{
    const bfs::path dir = sticky / "d";
    const std::string shadow = (mine / "shadow").string();
    const struct {
        const char* name;
        std::string change;   // run as nobody in `sticky`
        bool while_written;   // only once the staged file is there
        std::string refused;  // none: the run succeeds in the directory it found, now d2
    } rows[] = {
        {"the output's directory swapped for a link to root's",
         "mv d d2 && ln -s '" + mine.string() + "' d", false, ""},
        {"a file planted at the output's new name", ": > d/out && chmod 666 d/out", false,
         "d/out was made by someone else while the output was made"},
        {"the staged file swapped for a link to root's file",
         "for f in d/.out-*; do mv \"$f\" d/moved; ln -s '" + shadow + "' \"$f\"; done", true,
         "was moved or replaced meanwhile"},
    };
    const bfs::path bin = s.root() / "bin";
    const bfs::path once = s.root() / "changed";
    for (const program& p : programs()) {
        for (const char* timed_by : {p.before_staging, p.writer}) {
            for (const auto& r : rows) {
                if (!timed_by || (r.while_written && timed_by != p.writer))
                    continue;
                SCOPED_TRACE(std::string(p.name) + ", from " + timed_by + ": " + r.name);
                for (const bfs::path& entry : bfs::directory_iterator(sticky))
                    bfs::remove_all(entry);
                bfs::remove_all(mine);
                bfs::remove_all(bin);
                support::write_file(mine / "shadow", "root's secret\n", 0640);
                support::write_file(mine / "out", "an old image\n");
                bfs::permissions(mine, bfs::owner_all);
                as_nobody("mkdir -m 777 '" + dir.string() + "'");
                bfs::remove(once);
                support::write_file(bin / timed_by,
                                    "#!/bin/sh\n[ -e '" + once.string() + "' ] || { : > '" +
                                        once.string() + "'; su -s /bin/sh nobody -c 'cd " +
                                        sticky.string() + " && " + r.change +
                                        "'; }\nexec /usr/bin/" + timed_by + " \"$@\"\n",
                                    0755);
                const auto mine_before = snapshot(mine);

                const support::run_result ran =
                    run(p, dir / "out", {{"PATH", support::path_before({bin})}});
                EXPECT_TRUE(bfs::exists(once));
                EXPECT_EQ(snapshot(mine), mine_before);
                if (r.refused.empty()) {
                    EXPECT_EQ(ran.status, 0) << ran.err;
                    expect_made(p, sticky / "d2/out");
                    EXPECT_EQ(support::list_tree(sticky / "d2"), std::vector<std::string>{"out"});
                } else {
                    EXPECT_EQ(ran.status, 1) << ran.err;
                    EXPECT_THAT(ran.err, HasSubstr(r.refused));
                }
                // A file of nobody's is never given root's result.
                if (!bfs::is_symlink(dir) && bfs::exists(dir / "out")) {
                    struct stat st {};
                    ASSERT_EQ(::lstat((dir / "out").c_str(), &st), 0);
                    EXPECT_EQ(st.st_uid, 65534u);
                    EXPECT_EQ(st.st_size, 0);
                }
                s.expect_clean();
            }
        }
    }
}

}  // namespace

// The directory form in a directory another user owns: the items are composed in a directory
// of the run's inside it, which that user can rename, and are placed through descriptors. A
// swap during the composition (from a wrapper of gzip, which packs the initramfs) never moves
// root's files from where a link leads, nor the run's items there: the run fails naming what
// was swapped, leaving their directory as they made it, or lands the items in the directory
// it found.
TEST_F(hostile_targets, a_swap_in_another_users_directory_never_moves_roots_files)
{
    const bfs::path esp = sticky / "esp";
    const std::string to_mine = "ln -s '" + mine.string() + "' ";
    const struct {
        const char* name;
        std::string swap;     // run as nobody in `sticky`
        std::string refused;  // none: the run succeeds in the directory it found, now esp2
        const char* dir;      // below `sticky`, and what is left there
        std::vector<std::string> left;
    } rows[] = {
        {"the staging directory swapped for a link to root's",
         "for d in esp/.zarn-efi-*; do mv \"$d\" esp/moved; " + to_mine + "\"$d\"; done",
         "the staging directory " + (esp / ".zarn-efi-").string(),
         "esp",
         {".zarn-efi-*", "loader", "loader/entries", "loader/entries/linux.conf", "moved"}},
        {"a directory on the way swapped for a link to root's",
         "mv esp/loader esp/loader2 && " + to_mine + "esp/loader",
         (esp / "loader").string() + " was moved or replaced meanwhile",
         "esp",
         {"loader", "loader2", "loader2/entries", "loader2/entries/linux.conf"}},
        {"the directory itself swapped for a link to root's",
         "mv esp esp2 && " + to_mine + "esp",
         "",
         "esp2",
         {"EFI", "EFI/BOOT", "EFI/BOOT/BOOTX64.EFI", "initramfs", "loader", "loader/entries",
          "loader/entries/linux.conf", "vmlinuz"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        for (const bfs::path& entry : bfs::directory_iterator(sticky))
            bfs::remove_all(entry);
        bfs::remove_all(mine);
        // Root's own boot items, closed to others, where the links lead.
        support::write_file(mine / "initramfs", "root's own initramfs\n", 0600);
        support::write_file(mine / "entries/linux.conf", "root's own entry\n", 0600);
        ASSERT_EQ(::chmod(mine.c_str(), 0700), 0);
        as_nobody("mkdir -p '" + (esp / "loader/entries").string() + "' && echo theirs > '" +
                  (esp / "loader/entries/linux.conf").string() + "'");
        const bfs::path bin = s.root() / "bin";
        const bfs::path once = s.root() / "swapped";
        bfs::remove(once);
        support::write_file(bin / "gzip",
                            "#!/bin/sh\n[ -e '" + once.string() + "' ] || { : > '" + once.string() +
                                "'; su -s /bin/sh nobody -c 'cd " + sticky.string() + " && " +
                                r.swap + "'; }\nexec /usr/bin/gzip \"$@\"\n",
                            0755);
        const auto mine_before = snapshot(mine);
        std::map<std::string, std::string> env = s.env();
        env["PATH"] = support::path_before({bin});

        const support::run_result ran =
            support::run({ZARN_EFI_BIN, esp.string(), (s.root() / "pool").string()}, env, s.work());
        EXPECT_TRUE(bfs::exists(once));
        EXPECT_EQ(snapshot(mine), mine_before);
        if (r.refused.empty()) {
            EXPECT_EQ(ran.status, 0) << ran.err;
        } else {
            EXPECT_EQ(ran.status, 1) << ran.err;
            EXPECT_THAT(ran.err, HasSubstr(r.refused));
        }
        std::vector<std::string> left = support::list_tree(sticky / r.dir);
        for (std::string& name : left) {
            if (name.rfind(".zarn-efi-", 0) == 0)
                name = ".zarn-efi-*";
        }
        EXPECT_EQ(left, r.left);
        s.expect_clean();
    }
}

// Inputs that another user chose: a link of nobody's in the sticky directory, leading to root's
// data file, package directory or package file, or standing in a package directory that is
// sticky, is refused before any host program runs, by zarn-efi and by pravel add alike; the
// same link of root's own is followed, and what it leads to is what goes in.
TEST_F(hostile_targets, an_input_through_another_users_link_is_refused_before_anything_runs)
{
    const bfs::path out = s.work() / "out.img";
    const bfs::path pool = s.root() / "pool";
    const bfs::path bin = s.root() / "bin";
    const bfs::path calls = s.root() / "calls";
    for (const char* host_program : {"reprepro", "mcopy"})
        support::write_file(bin / host_program,
                            std::string("#!/bin/sh\necho ") + host_program + " >> '" +
                                calls.string() + "'\nexec /usr/bin/" + host_program + " \"$@\"\n",
                            0755);
    const auto listed = [&] {
        return support::sh("reprepro -b '" + (s.work() / ".pravel/archive").string() +
                           "' list master");
    };
    const struct {
        const char* name;
        bfs::path link;  // in `sticky`
        bfs::path to;    // root's
        std::vector<std::string> argv;
        std::function<void()> went_in;  // what a followed link gives
    } rows[] = {
        {"--include-data",
         sticky / "data",
         mine / "data",
         {ZARN_EFI_BIN, "--include-data=" + (sticky / "data").string(), out.string(),
          pool.string()},
         [&] {
             EXPECT_EQ(support::sh("mtype -i '" + out.string() + "@@512' ::data"), "root's data\n");
         }},
        {"a package directory",
         sticky / "pool",
         mine / "pool",
         {ZARN_EFI_BIN, out.string(), (sticky / "pool").string()},
         [&] { expect_made(programs().back(), out); }},
        {"an entry of a sticky package directory",
         sticky / "p.deb",
         mine / "pool/mine_1.0_amd64.deb",
         {ZARN_EFI_BIN, out.string(), pool.string(), sticky.string()},
         [&] { expect_made(programs().back(), out); }},
        {"a package file for pravel add",
         sticky / "p.deb",
         mine / "pool/mine_1.0_amd64.deb",
         {PRAVEL_BIN, "add", (sticky / "p.deb").string()},
         [&] { EXPECT_THAT(listed(), HasSubstr("mine 1.0")); }},
    };
    std::map<std::string, std::string> env = s.env();
    env["PATH"] = support::path_before({bin});
    for (const auto& r : rows) {
        for (const bool nobodys : {true, false}) {
            SCOPED_TRACE(std::string(r.name) + (nobodys ? ": nobody's link" : ": root's link"));
            for (const bfs::path& entry : bfs::directory_iterator(sticky))
                bfs::remove(entry);
            bfs::remove_all(mine);
            bfs::remove(out);
            bfs::remove(calls);
            support::write_file(mine / "data", "root's data\n", 0600);
            support::package_contents bootable = support::package("mine", "quilo::installer-root");
            bootable.files["boot/vmlinuz-1.0-amd64"] = "kernel\n";
            support::build_deb(mine / "pool", bootable);
            if (nobodys)
                as_nobody("ln -s '" + r.to.string() + "' '" + r.link.string() + "'");
            else
                bfs::create_symlink(r.to, r.link);
            const std::string before = listed();

            const support::run_result ran = support::run(r.argv, env, s.work());
            if (nobodys) {
                EXPECT_EQ(ran.status, 1) << ran.err;
                EXPECT_THAT(ran.err, HasSubstr("refusing to follow the symbolic link " +
                                               r.link.string() + ": it belongs to nobody"));
                EXPECT_FALSE(bfs::exists(calls)) << support::read_file(calls);
                EXPECT_FALSE(bfs::exists(out));
                EXPECT_EQ(listed(), before);
            } else {
                EXPECT_EQ(ran.status, 0) << ran.err;
                r.went_in();
            }
            s.expect_clean();
        }
    }
}
