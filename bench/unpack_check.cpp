// What check_unpack costs a composition: the check alone on what multistrap printed for a
// fixture system (and for a made-up system of a thousand packages), and compose_root of the
// fixture against the same run as zarn-efi made it before the check (standard output to the
// null device, nothing read). Needs root (multistrap, reprepro); busybox-static joins the
// fixture when scripts/fetch-boot-packages has cached it.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/process.hpp>

#include "common/apt/source.hpp"
#include "common/exec/process.hpp"
#include "common/multistrap.hpp"
#include "common/multistrap_scratch.hpp"
#include "common/tempdir.hpp"
#include "common/unpack_check.hpp"
#include "composer/compose.hpp"

namespace bfs = boost::filesystem;
namespace bp = boost::process;

namespace {

void shell(const std::string& command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

// A reprepro repository of a root package with 20 dependencies of 50 files each, plus
// busybox-static when cached; removed at exit.
struct fixture {
    tempdir dir{"zarn-bench"};
    std::vector<apt::source> sources;
    std::string out;  // what a normal run printed
    std::string err;

    fixture()
    {
        const std::string base = dir.path().string();
        std::string depends;
        for (int i = 0; i < 20; ++i)
            depends += (i ? ", " : "") + std::string("zarn-bench-dep") + std::to_string(i);
        const std::string script =
            "set -e; cd '" + base +
            "'; mkdir debs\n"
            "control() { mkdir -p $1/DEBIAN; printf 'Package: %s\\nVersion: 1.0\\nArchitecture: "
            "amd64\\n"
            "Maintainer: bench <bench@example.org>\\nSection: misc\\nPriority: optional\\n"
            "Description: bench\\n' $1 > $1/DEBIAN/control; }\n"
            "for i in $(seq 0 19); do p=zarn-bench-dep$i; control $p; mkdir -p $p/usr/share/$p;\n"
            "  for f in $(seq 50); do head -c 4096 /dev/urandom > $p/usr/share/$p/f$f; done;\n"
            "  dpkg-deb --build --root-owner-group -Zgzip $p debs/$p.deb >/dev/null; done\n"
            "control zarn-bench-root; echo 'Depends: " +
            depends +
            "' >> zarn-bench-root/DEBIAN/control\n"
            "dpkg-deb --build --root-owner-group -Zgzip zarn-bench-root debs/root.deb >/dev/null\n"
            "busybox=$(ls /var/cache/zarn-tests/busybox-static_*.deb 2>/dev/null | tail -n 1)\n"
            "if [ -n \"$busybox\" ]; then cp \"$busybox\" debs/busybox-static.deb;\n"
            "  sed -i 's/^Depends: /Depends: busybox-static, /' zarn-bench-root/DEBIAN/control;\n"
            "  dpkg-deb --build --root-owner-group -Zgzip zarn-bench-root debs/root.deb "
            ">/dev/null; fi\n"
            "mkdir -p repo/conf; printf 'Codename: master\\nArchitectures: amd64\\nComponents: "
            "main\\n'"
            " > repo/conf/distributions\n"
            "reprepro -b repo includedeb master debs/*.deb >/dev/null 2>&1\n";
        shell(script);
        sources.emplace_back("copy://" + base + "/repo,master,main");
    }
};

fixture& shared()
{
    static fixture f;
    return f;
}

// One composition of the fixture into a fresh directory, as zarn-efi's compose_root runs
// multistrap; with `collect`, both outputs are kept and returned.
void compose(const bfs::path& dir, bool collect, std::string* out = nullptr,
             std::string* err = nullptr)
{
    multistrap strap(dir);
    strap.sources = shared().sources;
    strap.packages = {"zarn-bench-root"};
    auto loop = std::make_shared<boost::asio::io_context>();
    const std::vector<std::string> argv = strap.args();
    if (collect) {
        exec::process child(loop, argv, bp::start_dir = dir.string(),
                            bp::env["TMPDIR"] = multistrap_scratch::tmpdir_value);
        child.wait();
        *out = child.stdout_text();
        *err = child.stderr_text();
    } else {
        exec::process child(loop, argv, bp::std_out > bp::null, bp::start_dir = dir.string(),
                            bp::env["TMPDIR"] = multistrap_scratch::tmpdir_value);
        child.wait();
    }
}

const fixture& with_outputs()
{
    fixture& f = shared();
    if (f.out.empty()) {
        tempdir tree("zarn-bench-tree");
        compose(tree.path(), true, &f.out, &f.err);
    }
    return f;
}

void check_fixture_output(benchmark::State& state)
{
    const fixture& f = with_outputs();
    for (auto _ : state)
        check_unpack(f.out, f.err);
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(f.out.size() + f.err.size()));
    state.counters["stdout_bytes"] = static_cast<double>(f.out.size());
    state.counters["stderr_bytes"] = static_cast<double>(f.err.size());
}

// A thousand packages: apt's lines and multistrap's for each, a warning each on stderr.
void check_large_system_output(benchmark::State& state)
{
    std::string out, err;
    for (int i = 0; i < 1000; ++i) {
        const std::string deb = "package" + std::to_string(i) + "_1.0-1_amd64.deb";
        out += "Get:" + std::to_string(i) + " copy:/srv/repo master/main amd64 package" +
               std::to_string(i) + " amd64 1.0-1 [123 kB]\n";
        out += "I: Extracting " + deb + "...\n";
        err += "Warning: unrecognised value 'no' for Multi-Arch field in " + deb +
               ". (Expecting 'same', 'foreign' or 'allowed'.)\n";
    }
    for (auto _ : state)
        check_unpack(out, err);
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(out.size() + err.size()));
}

// Before the check: multistrap's standard output to the null device, nothing read.
void compose_without_check(benchmark::State& state)
{
    shared();
    for (auto _ : state) {
        tempdir tree("zarn-bench-tree");
        compose(tree.path(), false);
        state.PauseTiming();  // removing the tree is no part of a composition
        {
            tempdir gone(std::move(tree));
        }
        state.ResumeTiming();
    }
}

// compose_root itself: both outputs kept and checked.
void compose_root_with_check(benchmark::State& state)
{
    composition_request request;
    request.arch = default_architecture();
    request.sources = shared().sources;
    request.packages = {"zarn-bench-root"};
    for (auto _ : state) {
        tempdir tree("zarn-bench-tree");
        compose_root(request, tree.path());
        state.PauseTiming();
        {
            tempdir gone(std::move(tree));
        }
        state.ResumeTiming();
    }
}

}  // namespace

BENCHMARK(check_fixture_output)->Unit(benchmark::kMicrosecond);
BENCHMARK(check_large_system_output)->Unit(benchmark::kMicrosecond);
BENCHMARK(compose_without_check)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5);
BENCHMARK(compose_root_with_check)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5);

BENCHMARK_MAIN();
