// pravel write at the moments that end a run from outside: a signal once the image replaced
// the file the user has, and a signal while genisoimage waits for a FIFO's reader. With the
// real reprepro and genisoimage.

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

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

class pravel_write : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!support::is_root())
            GTEST_SKIP() << "needs root (reprepro runs as root here)";
        const bfs::path deb = support::build_deb(s.root(), support::package("fx-packaged"));
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"begin"}, {"add", deb.string()}}) {
            const support::run_result r = pravel(args);
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }

    support::run_result pravel(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env = {}) const
    {
        std::vector<std::string> argv = {PRAVEL_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        std::map<std::string, std::string> all = s.env();
        all.insert(env.begin(), env.end());
        return support::run(argv, all, s.work());
    }

    support::scratch s;
};

TEST_F(pravel_write, a_signal_after_the_image_replaced_the_file_leaves_a_successful_run)
{
    const bfs::path iso = s.work() / "out.iso";
    support::write_file(iso, "an old image\n");

    const support::run_result r =
        pravel({"write", "out.iso"}, {{"LD_PRELOAD", FAULT_PRELOAD},
                                      {"FAULT_EXE", "pravel"},
                                      {"FAULT_RENAME_SIGNAL", "out.iso"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(support::sh("isoinfo -R -f -i '" + iso.string() + "'"),
                HasSubstr("/archive/pool/main/f/fx-packaged/fx-packaged_1.0_amd64.deb\n"));
    for (const std::string& name : support::list_tree(s.work()))
        EXPECT_EQ(name.find(".out.iso"), std::string::npos) << name;
    s.expect_clean();
}

// genisoimage waits in its open of a FIFO that nobody reads; the signal must still end the run.
TEST_F(pravel_write, a_signal_ends_a_run_that_waits_for_a_fifo_reader)
{
    const bfs::path fifo = s.work() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const bfs::path pid_file = s.root() / "genisoimage.pid";
    // SIGKILL, which no handler sees, still takes genisoimage with the run.
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        // Once genisoimage waits for the FIFO's other end, pravel (its parent) gets the signal.
        support::write_file(s.root() / "bin" / "genisoimage",
                            "#!/bin/sh\necho $$ > '" + pid_file.string() +
                                "'\n"
                                "( for i in $(seq 600); do\n"
                                "    [ \"$(cat /proc/$$/wchan)\" = wait_for_partner ] && break\n"
                                "    sleep 0.1\n"
                                "  done\n"
                                "  kill -" +
                                std::to_string(signal) +
                                " $PPID ) &\n"
                                "exec /usr/bin/genisoimage \"$@\"\n",
                            0755);
        const std::vector<std::string> before = support::list_tree(s.work());
        const support::run_result r =
            pravel({"write", "pipe"}, {{"PATH", support::path_before({s.root() / "bin"})}});
        EXPECT_EQ(r.status, 128 + signal) << r.err;
        if (signal == SIGTERM) {
            EXPECT_THAT(r.err, HasSubstr("interrupted by"));
        }
        EXPECT_TRUE(bfs::is_other(bfs::symlink_status(fifo)));
        EXPECT_EQ(support::list_tree(s.work()), before);
        // The parent's death reaches genisoimage a moment after the parent is reaped; a
        // zombie waits for the machine's init only.
        const std::string pid = support::read_file(pid_file);
        const std::string stat = "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
        bool left = true;
        for (int i = 0; i < 100 && left; ++i) {
            left = bfs::exists(stat) && support::read_file(stat).find(") Z ") == std::string::npos;
            if (left)
                ::usleep(50000);
        }
        EXPECT_FALSE(left) << "genisoimage is left";
        s.expect_clean();
    }
}

}  // namespace
