// pravel write at the moment the image replaces the file the user has, with the real reprepro
// and genisoimage.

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

TEST(pravel_write, a_signal_after_the_image_replaced_the_file_leaves_a_successful_run)
{
    if (!support::is_root())
        GTEST_SKIP() << "needs root (reprepro runs as root here)";
    support::scratch s;
    const auto pravel = [&](const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& faults = {}) {
        std::vector<std::string> argv = {PRAVEL_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        std::map<std::string, std::string> env = s.env();
        env.insert(faults.begin(), faults.end());
        return support::run(argv, env, s.work());
    };
    const bfs::path deb = support::build_deb(s.root(), support::package("fx-packaged"));
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"begin"}, {"add", deb.string()}}) {
        const support::run_result r = pravel(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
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

}  // namespace
