// zarn-efi run as a process on composed trees that lack a part of the boot set or hold an odd
// kernel, and on an empty <out>: what it reports, and that an output there before survives.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace bfs = boost::filesystem;

namespace {

// The bytes fx-kernel installs as its kernel; the one successful case compares esp/vmlinuz against
// this exact text, so the kernel must be copied byte for byte.
const char kernel_content[] = "not really a kernel\n";

// A fixture package with these files and dependencies.
support::package_contents package(const std::string& name,
                                  const std::map<std::string, std::string>& files,
                                  const std::string& depends = "")
{
    // Starts from support::package's defaults for the name, then replaces the file map and the
    // dependency line outright; with no depends given, an empty line is stored.
    support::package_contents contents = support::package(name);
    contents.files = files;
    contents.depends = depends;
    return contents;
}

std::string content(const bfs::path& file)
{
    // A missing path or a directory yields "(no file)" instead of being read, so tests can compare
    // outputs that may not exist and still get a readable mismatch.
    return bfs::is_regular_file(file) ? support::read_file(file) : "(no file)";
}

// Every path below `dir` with the content of each file, to compare a tree byte for byte.
std::map<std::string, std::string> snapshot(const bfs::path& dir)
{
    std::map<std::string, std::string> entries;
    // Directories listed by list_tree get "(no file)", so the snapshot records that they exist
    // without reading them.
    for (const std::string& entry : support::list_tree(dir))
        entries[entry] = content(dir / entry);
    return entries;
}

class boot_set : public ::testing::Test {
protected:
    // One repository of roots, some without etc/kernel/ or boot/.
    static void SetUpTestSuite()
    {
        // The scratch lives for the whole suite, so every case reuses one built repository;
        // TearDownTestSuite releases it.
        repository = std::make_unique<support::scratch>();
        const bfs::path debs = repository->root() / "debs";
        bfs::create_directories(debs);
        // Each package gives one shape: fx-busybox and fx-full get a kernel only through
        // fx-kernel, fx-noboot has no boot/, fx-kerneldir has a directory matching vmlinuz-*, and
        // fx-twokernels has two regular matches.
        const std::vector<support::package_contents> packages = {
            package("fx-kernel", {{"boot/vmlinuz-1.0-amd64", kernel_content}}),
            package("fx-busybox", {{"etc/hostname", "busybox\n"}}, "fx-kernel"),
            package("fx-noboot", {{"etc/hostname", "no boot\n"}}),
            package("fx-full", {{"etc/kernel/cmdline", "quiet\n"}}, "fx-kernel"),
            package("fx-kerneldir", {{"boot/vmlinuz-x/a", "a\n"},
                                     {"boot/vmlinuz-x/b", "b\n"},
                                     {"etc/kernel/cmdline", "quiet\n"}}),
            package("fx-twokernels", {{"boot/vmlinuz-a", "a\n"},
                                      {"boot/vmlinuz-b", "b\n"},
                                      {"etc/kernel/cmdline", "quiet\n"}}),
        };
        std::vector<bfs::path> files;
        for (const support::package_contents& contents : packages)
            files.push_back(support::build_deb(debs, contents));
        // The string make_repository returns is passed to every run as its last argument.
        source = support::make_repository(repository->root() / "repo", files);
    }
    static void TearDownTestSuite() { repository.reset(); }

    static std::unique_ptr<support::scratch> repository;
    static std::string source;
};

std::unique_ptr<support::scratch> boot_set::repository;
std::string boot_set::source;

TEST_F(boot_set, odd_trees_and_an_empty_out)
{
    // directory gives the absolute path of work/esp, image the relative disk.img, and empty an
    // empty argument.
    enum class target { directory, image, empty };
    const std::string refused =
        "boot/vmlinuz.* must select one regular file in the composed tree, not ";
    struct case_t {
        const char* name;
        std::string root;
        target out;
        std::string err;  // empty: the run succeeds
    };
    // Only the fx-busybox case expects success; each other case expects exactly its message on
    // stderr.
    const std::vector<case_t> cases = {
        {"no etc/kernel/", "fx-busybox", target::directory, ""},
        {"no boot/", "fx-noboot", target::image, "kernel was not extracated from tree\n"},
        {"a kernel directory", "fx-kerneldir", target::directory,
         refused + "the directory boot/vmlinuz-x\n"},
        {"two kernels", "fx-twokernels", target::image,
         refused + "several: boot/vmlinuz-a, boot/vmlinuz-b\n"},
        {"an empty <out>", "fx-full", target::empty, "invalid <out>\n"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh scratch for each case, so files one case writes cannot reach the next case's
        // before-state.
        support::scratch s;
        // The working directory holds an earlier run's boot set, which an empty <out> would name.
        support::write_file(s.work() / "initramfs", "an earlier initramfs\n");
        support::write_file(s.work() / "esp/notes.txt", "kept\n");
        support::write_file(s.work() / "esp/EFI/old.efi", "old loader\n");
        support::write_file(s.work() / "disk.img", "an old image\n");
        // The listing and the snapshot are taken before the run, so a failed run can be shown to
        // have added, removed and changed nothing.
        const std::vector<std::string> listed = support::list_tree(s.work());
        const std::map<std::string, std::string> before = snapshot(s.work());
        const std::string out = c.out == target::directory ? (s.work() / "esp").string()
                                : c.out == target::image   ? "disk.img"
                                                           : "";

        // Runs in s.work(), so the relative disk.img resolves inside the scratch.
        const support::run_result r =
            support::run({ZARN_EFI_BIN, "--root=" + c.root, out, source}, s.env(), s.work());

        EXPECT_EQ(r.err, c.err);
        if (c.err.empty()) {
            EXPECT_EQ(r.status, 0);
            // The entry names vmlinuz and initramfs as given here, and notes.txt, planted before
            // the run, must still be there.
            EXPECT_EQ(content(s.work() / "esp/loader/entries/linux.conf"),
                      "title     Linux\nlinux     vmlinuz\ninitrd    initramfs\n");
            EXPECT_EQ(content(s.work() / "esp/vmlinuz"), kernel_content);
            EXPECT_EQ(content(s.work() / "esp/notes.txt"), "kept\n");
        } else {
            EXPECT_NE(r.status, 0);
            // Comparing listings catches added or removed entries; comparing snapshots catches
            // changed content.
            EXPECT_EQ(support::list_tree(s.work()), listed);
            EXPECT_TRUE(snapshot(s.work()) == before) << "a file of the working directory changed";
        }
        s.expect_clean();
    }
}

TEST_F(boot_set, an_image_on_a_read_only_file_system_names_out_and_the_cause)
{
    if (!support::is_root())
        GTEST_SKIP() << "a read-only mount needs root";
    support::scratch s;
    const bfs::path ro = s.work() / "ro";
    support::write_file(ro / "disk.img", "an old image\n");
    // Bind-mounting the directory onto itself makes it a mount point of its own, which can then be
    // remounted read-only without touching the rest of the tree.
    if (support::run({"mount", "--bind", ro.string(), ro.string()}).status != 0)
        GTEST_SKIP() << "mounting is not allowed here";
    {
        // Its destructor unmounts even if the ASSERT below returns early, so the scratch can still
        // be removed afterwards.
        struct unmount {
            bfs::path dir;
            ~unmount() { support::run({"umount", dir.string()}); }
        } undo{ro};
        ASSERT_EQ(support::run({"mount", "-o", "remount,ro,bind", ro.string()}).status, 0);

        const support::run_result r =
            support::run({ZARN_EFI_BIN, "--root=fx-full", (ro / "disk.img").string(), source},
                         s.env(), s.work());

        EXPECT_NE(r.status, 0);
        // The message names the full output path and the system's error text.
        EXPECT_EQ(r.err,
                  "can't write: Read-only file system: \"" + (ro / "disk.img").string() + "\"\n");
        // The earlier image must survive the refused write.
        EXPECT_EQ(support::read_file(ro / "disk.img"), "an old image\n");
    }
    // Runs after the block, so the unmount has already happened.
    s.expect_clean();
}

}  // namespace
