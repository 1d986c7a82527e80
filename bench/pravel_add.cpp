// pravel add of one package into a build context of 2,000 packages, beside reprepro includedeb
// of the same package into a copy of the same context: what the rollback around the add costs.
// The runs alternate, each into a fresh copy of the context; the medians and their ratio are the
// counters. Argument 0 adds a new package, 1 a newer version of one the context holds. Needs
// reprepro and dpkg-deb; the context is built once per run of the benchmark.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/process.hpp>

#include "common/exec/process.hpp"
#include "common/tempdir.hpp"

namespace bfs = boost::filesystem;
namespace bp = boost::process;

namespace {

constexpr int context_packages = 2000;

void shell(const std::string& command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

// <dir>/context/.pravel holds the packages bench<i> (their initials vary as a pool's do), each
// with one small file; <dir>/new holds the package to add and a newer version of one of them.
struct fixture {
    tempdir dir{"zarn-bench-pravel"};
    bfs::path context, fresh, newer;

    fixture()
    {
        const std::string base = dir.path().string();
        context = dir.path() / "context";
        fresh = dir.path() / "new" / "zbench-new_1.0_amd64.deb";
        newer = dir.path() / "new" / "mbench12_2.0_amd64.deb";
        const std::string script =
            "set -e; cd '" + base +
            "'; mkdir -p debs new trees context\n"
            "pack() { t=trees/$1_$2; mkdir -p $t/DEBIAN $t/usr/share/doc/$1;\n"
            "  echo \"$1 $2\" > $t/usr/share/doc/$1/notes;\n"
            "  printf 'Package: %s\\nVersion: %s\\nArchitecture: amd64\\nMaintainer: bench "
            "<bench@example.org>\\nSection: misc\\nPriority: optional\\nDescription: bench\\n' "
            "$1 $2 > $t/DEBIAN/control;\n"
            "  dpkg-deb --build --root-owner-group $t $3/$1_$2_amd64.deb >/dev/null; }\n"
            "export -f pack\n"
            "letters=abcdefghijklmnopqrstuvwxyz\n"
            "for i in $(seq 0 " +
            std::to_string(context_packages - 1) +
            "); do echo ${letters:$((i % 26)):1}bench$i; done |\n"
            "  xargs -P4 -I{} bash -c 'pack {} 1.0 debs'\n"
            "pack zbench-new 1.0 new; pack mbench12 2.0 new\n"
            "cd context; '" PRAVEL_BIN "' begin; '" PRAVEL_BIN "' add ../debs\n";
        const bfs::path file = dir.path() / "make-context";
        std::ofstream(file.string()) << script;
        shell("bash '" + file.string() + "'");
    }
};

fixture& shared()
{
    static fixture f;
    return f;
}

double seconds_of(const std::vector<std::string>& argv, const bfs::path& dir)
{
    const auto start = std::chrono::steady_clock::now();
    exec::process child(std::make_shared<boost::asio::io_context>(), argv,
                        bp::start_dir = dir.string());
    child.wait();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void pravel_add_beside_reprepro(benchmark::State& state)
{
    fixture& f = shared();
    const std::string package = (state.range(0) ? f.newer : f.fresh).string();
    const bfs::path copy = f.dir.path() / "copy";
    std::vector<double> pravel, reprepro;
    // Written out before the run: the copy's writeback would otherwise fall into the timing.
    auto fresh_copy = [&] {
        bfs::remove_all(copy);
        shell("cp -a '" + f.context.string() + "' '" + copy.string() + "' && sync -f '" +
              copy.string() + "'");
    };
    for (auto _ : state) {
        fresh_copy();
        reprepro.push_back(seconds_of(
            {"/usr/bin/reprepro", "--basedir", ".pravel/archive", "includedeb", "master", package},
            copy));
        fresh_copy();
        pravel.push_back(seconds_of({PRAVEL_BIN, "add", package}, copy));
        state.SetIterationTime(reprepro.back() + pravel.back());
    }
    bfs::remove_all(copy);
    state.counters["reprepro_s"] = median(reprepro);
    state.counters["pravel_s"] = median(pravel);
    state.counters["ratio"] = median(pravel) / median(reprepro);
}

}  // namespace

BENCHMARK(pravel_add_beside_reprepro)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
