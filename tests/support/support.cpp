/*
 * Process, file and fixture helpers for tests. run forks a child with a pipe for each standard
 * stream and resolves the program on PATH itself. A single poll loop then writes stdin and drains
 * stdout and stderr until all three are closed, and afterwards run reaps the child. scratch makes
 * a private mkdtemp directory with tmp and work below it; on destruction it lazily unmounts
 * whatever is still mounted under it and then deletes it. pack_deb writes a package tree with a
 * generated control file and builds it with dpkg-deb, and make_repository hands the packages to
 * reprepro and returns a source line.
 */
#include "tests/support/support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

extern char** environ;

namespace support {

namespace {

std::vector<std::string> merged_environment(const std::map<std::string, std::string>& env)
{
    std::vector<std::string> result;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        // An entry without '=' gives npos, so the whole entry becomes the key.
        std::string key = entry.substr(0, entry.find('='));
        // Variables named in env are dropped here and added back below only when their value is
        // non-empty, which is how an empty value unsets a variable.
        if (env.count(key) == 0)
            result.push_back(entry);
    }
    for (const auto& [key, value] : env) {
        if (!value.empty())
            result.push_back(key + "=" + value);
    }
    return result;
}

}  // namespace

run_result run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const bfs::path& cwd, const std::string& input)
{
    if (argv.empty())
        throw std::invalid_argument("support::run: empty argv");
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps these pipe ends out of the executed program; the copies dup2 makes onto 0, 1
    // and 2 do not carry the flag, so they survive the exec.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("support::run: pipe failed");

    std::vector<std::string> envs = merged_environment(env);
    // These pointer arrays point into argv and envs, which stay alive until the exec.
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : envs)
        cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    // The child's PATH search must see the child's PATH.
    std::string path_value;
    // PATH comes from env when it is overridden there; an empty override leaves path_value empty,
    // so no candidate is tried and the child exits 127.
    if (auto it = env.find("PATH"); it != env.end())
        path_value = it->second;
    else if (const char* p = getenv("PATH"))
        path_value = p;

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("support::run: fork failed");
    if (pid == 0) {
        // A group of its own: a SIGINT that a test sends to the child's group, as Ctrl-C
        // does, must not reach the test.
        setpgid(0, 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        // A name containing a slash is executed as it is. Otherwise each PATH entry is tried in
        // order, with an empty entry meaning the current directory; execve returns only on
        // failure, so "/x::/bin" tries /x/prog, then ./prog, then /bin/prog.
        if (argv[0].find('/') != std::string::npos) {
            execve(cargv[0], cargv.data(), cenv.data());
        } else {
            std::stringstream dirs(path_value);
            std::string d;
            while (std::getline(dirs, d, ':')) {
                std::string candidate = (d.empty() ? "." : d) + "/" + argv[0];
                execve(candidate.c_str(), cargv.data(), cenv.data());
            }
        }
        // Reached only when no execve succeeded: 127 means the program was not found, and 126
        // above means chdir failed.
        _exit(127);
    }
    // Also here, so the group exists before anyone signals it.
    setpgid(pid, pid);
    close(in[0]);
    close(out[1]);
    close(err[1]);

    run_result result;
    size_t written = 0;
    int in_fd = in[1];
    // With no input, stdin is closed at once so the child sees end of file. Otherwise a
    // non-blocking pipe lets the one poll loop feed input while it drains output, so a child that
    // fills its output pipe before reading all of its input does not stall against the test.
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    bool out_open = true, err_open = true;
    char buffer[65536];
    // Runs until both output pipes reach end of file and the input is either fully written or
    // abandoned; a poll error other than EINTR ends the loop early.
    while (out_open || err_open || in_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out_open)
            fds[n++] = {out[0], POLLIN, 0};
        if (err_open)
            fds[n++] = {err[0], POLLIN, 0};
        if (in_fd >= 0)
            fds[n++] = {in_fd, POLLOUT, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == in_fd) {
                ssize_t w = write(in_fd, input.data() + written, input.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                // A failed write gives up on the rest of the input and closes the pipe, so the
                // loop can still finish.
                if (w < 0 || written == input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
            if (r > 0) {
                (fds[i].fd == out[0] ? result.out : result.err)
                    .append(buffer, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                if (fds[i].fd == out[0])
                    out_open = false;
                else
                    err_open = false;
            }
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // Exit code, or 128 plus the signal number; for example, SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string sh(const std::string& command)
{
    run_result r = run({"bash", "-c", command});
    if (r.status != 0)
        throw std::runtime_error("command failed (" + std::to_string(r.status) + "): " + command +
                                 "\nstdout: " + r.out + "\nstderr: " + r.err);
    return r.out;
}

std::string random_bytes(std::size_t size)
{
    std::ifstream in("/dev/urandom", std::ios::binary);
    std::string bytes(size, '\0');
    if (!in.read(&bytes[0], static_cast<std::streamsize>(size)))
        throw std::runtime_error("cannot read /dev/urandom");
    return bytes;
}

std::string read_file(const bfs::path& file)
{
    std::ifstream in(file.string(), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const bfs::path& file, const std::string& content, unsigned mode)
{
    // The stream is closed in its own scope, so the content is flushed before chmod sets the mode
    // explicitly rather than leaving it to the umask.
    bfs::create_directories(file.parent_path());
    {
        std::ofstream o(file.string(), std::ios::binary | std::ios::trunc);
        if (!o)
            throw std::runtime_error("cannot write " + file.string());
        o << content;
    }
    chmod(file.c_str(), mode);
}

bool is_root()
{
    return geteuid() == 0;
}

std::vector<std::string> list_tree(const bfs::path& dir)
{
    std::vector<std::string> names;
    if (!bfs::exists(dir))
        return names;
    for (bfs::recursive_directory_iterator it(dir), end; it != end; ++it)
        names.push_back(it->path().lexically_relative(dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

scratch::scratch()
{
    std::string tmpl = "/tmp/zarn-test-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so tmpl then holds the path of the directory it
    // created.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    base = tmpl;
    bfs::create_directory(tmp());
    bfs::create_directory(work());
}

// Mount targets that contain base are sorted in reverse, so deeper ones, which sort after their
// parents, are unmounted first.
scratch::~scratch()
{
    // Never remove through a mount that a failed test left behind.
    run({"bash", "-c",
         "findmnt -rn -o TARGET | grep -F '" + base.string() +
             "' | sort -r | xargs -r -n1 umount -l"});
    boost::system::error_code ec;
    // The error code swallows removal errors, so the destructor does not throw.
    bfs::remove_all(base, ec);
}

std::map<std::string, std::string> scratch::env() const
{
    return {{"TMPDIR", tmp().string()}};
}

void scratch::expect_clean() const
{
    EXPECT_EQ(list_tree(tmp()), std::vector<std::string>{}) << "left behind under TMPDIR";
    run_result mounts = run({"findmnt", "-rn", "-o", "TARGET"});
    // Fails when any mount target contains base, that is, when anything is still mounted under the
    // scratch root.
    EXPECT_EQ(mounts.out.find(base.string()), std::string::npos) << "still mounted:\n"
                                                                 << mounts.out;
}

scoped_tmpdir::scoped_tmpdir(const bfs::path& dir) : env({{"TMPDIR", dir.string()}}) {}

namespace {

bfs::path pack_deb(const bfs::path& dir, const package_contents& contents,
                   const std::function<void(const bfs::path& tree)>& adjust, bool root_owner_group)
{
    bfs::path tree = dir / (contents.name + "_" + contents.version + ".tree");
    // Removing the tree first keeps leftovers from an earlier build of the same name and version
    // out of the package.
    bfs::remove_all(tree);
    bfs::create_directories(tree / "DEBIAN");
    std::ostringstream control;
    control << "Package: " << contents.name << "\nVersion: " << contents.version
            << "\nArchitecture: amd64\nMaintainer: Fixture <fixture@example.invalid>\n"
            << "Section: " << contents.section << "\nPriority: " << contents.priority << "\n";
    if (!contents.depends.empty())
        control << "Depends: " << contents.depends << "\n";
    if (!contents.tag.empty())
        control << "Tag: " << contents.tag << "\n";
    for (const auto& [key, value] : contents.extra)
        control << key << ": " << value << "\n";
    control << "Description: fixture package " << contents.name << "\n";
    write_file(tree / "DEBIAN" / "control", control.str());
    for (const auto& [rel, content] : contents.files) {
        // Files without an entry in modes get 0644.
        auto mode = contents.modes.count(rel) ? contents.modes.at(rel) : 0644u;
        write_file(tree / rel, content, mode);
    }
    for (const auto& [rel, target] : contents.links) {
        bfs::create_directories((tree / rel).parent_path());
        bfs::create_symlink(target, tree / rel);
    }
    // adjust runs after all files and links exist and before packing.
    if (adjust)
        adjust(tree);
    bfs::path deb = dir / (contents.name + "_" + contents.version + "_amd64.deb");
    std::vector<std::string> argv = {"dpkg-deb", "--build", "-Zgzip", tree.string(), deb.string()};
    // --root-owner-group records root as the owner of every member; without it dpkg-deb records
    // the tree's actual owners, which build_deb_as_is depends on.
    if (root_owner_group)
        argv.insert(argv.begin() + 2, "--root-owner-group");
    run_result r = run(argv);
    if (r.status != 0)
        throw std::runtime_error("dpkg-deb failed: " + r.err);
    // The tree is removed only after a successful build; when dpkg-deb fails the throw above
    // leaves the tree in place.
    bfs::remove_all(tree);
    return deb;
}

}  // namespace

package_contents package(const std::string& name, const std::string& tag)
{
    package_contents contents;
    contents.name = name;
    contents.tag = tag;
    return contents;
}

bfs::path build_deb(const bfs::path& dir, const package_contents& contents)
{
    return pack_deb(dir, contents, {}, true);
}

bfs::path build_deb_as_is(const bfs::path& dir, const package_contents& contents,
                          const std::function<void(const bfs::path& tree)>& adjust)
{
    return pack_deb(dir, contents, adjust, false);
}

std::string make_repository(const bfs::path& dir, const std::vector<bfs::path>& debs,
                            const std::string& codename)
{
    // reprepro reads conf/distributions from the base directory; one amd64 codename with the main
    // component is what the built packages need.
    write_file(dir / "conf" / "distributions",
               "Codename: " + codename + "\nArchitectures: amd64\nComponents: main\n");
    std::vector<std::string> argv = {"reprepro", "-b", dir.string(), "includedeb", codename};
    for (const auto& d : debs)
        argv.push_back(d.string());
    run_result r = run(argv);
    if (r.status != 0)
        throw std::runtime_error("reprepro failed: " + r.out + r.err);
    return "copy://" + dir.string() + "," + codename + ",main";
}

}  // namespace support
