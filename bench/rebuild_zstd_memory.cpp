// Runs `kavrin rebuild --cm zstd` (level best) over a generated collection of
// sets of one large loose rom with --threads 1 and with the default ("auto",
// compressing on every core), each in a child process, prints the wall
// time and peak resident memory of each run and the default's peak as a
// share of the one-thread peak, and compares every archive of the default
// run to its twin of the one-thread run: the bytes must not depend on the
// thread count.
//
//   bench_rebuild_zstd_memory [sets=8] [rom size in MiB=12] [path of kavrin]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_program.h"
#include "loose_sets.h"
#include "testdata/rom_like.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const int sets = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 8;
    const int mib = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 12;
    const fs::path installed = benchedProgram(argc - 1, argv + 1);
    if (installed.empty()) return 1;
    const auto root = fs::temp_directory_path() / fmt::format("kavrin-bench-rebuild-zstd-memory-{}", getpid());
    std::mt19937_64 random(4711);
    const auto dat = writeLooseSets(root, sets, 1, [&] {
        return kavrin::test::romLikeBytes(random, static_cast<std::size_t>(mib) << 20);
    });
    const auto kavrin = placeBenchedProgram(installed, root);
    std::printf("collection: %d sets of one %d MiB loose rom, rebuilt to zip with zstd at level best\n", sets, mib);
    std::printf("%-10s %10s %10s %14s %20s\n", "threads", "wall [s]", "cpu [s]", "peak RSS [MiB]",
                "differ from 1 thread");
    int failures = 0;
    std::size_t differing = 0;
    long onePeak = 0, defaultPeak = 0;
    double oneWall = 0, defaultWall = 0;
    for (const int threads : {1, 0}) {
        const auto output = root / fmt::format("out{}", threads);
        std::vector<std::string> args = {kavrin.string(), "rebuild", "-x", dat.string(), "-i", (root / "loose").string(),
                                         "-o", output.string(), "--bp", (root / "backup").string(), "-r", "--cm", "zstd"};
        if (threads != 0) {
            args.push_back("--threads");
            args.push_back(std::to_string(threads));
        }
        const auto figures = runKavrin(args);
        (threads == 1 ? onePeak : defaultPeak) = figures.peakKiB;
        (threads == 1 ? oneWall : defaultWall) = figures.seconds;
        failures += figures.succeeded() ? 0 : 1;
        const auto [compared, differ] = compareFiles(output, root / "out1");
        if (compared != static_cast<std::size_t>(sets)) ++failures;
        differing += differ;
        std::printf("%-10s %10.2f %10.2f %14.1f %13zu of %zu%s\n",
                    threads == 0 ? "default" : std::to_string(threads).c_str(), figures.seconds, figures.cpuSeconds,
                    static_cast<double>(figures.peakKiB) / 1024.0, differ, compared,
                    figures.succeeded() ? "" : "  (failed)");
    }
    std::printf("\nthe default's peak is %.2f of the one-thread peak, its wall time %.2f of it (on %u hardware "
                "threads)\n",
                static_cast<double>(defaultPeak) / static_cast<double>(onePeak), defaultWall / oneWall,
                std::thread::hardware_concurrency());
    std::error_code ec;
    fs::remove_all(root, ec);
    return failures == 0 && differing == 0 ? 0 : 1;
}
