// Runs `kavrin rebuild -c 7z` over a generated collection of loose roms (a
// folder per set, members from a few dozen bytes to 1 MiB, most of them
// small) with 1, 2 and 8 threads and the default setting, prints the wall
// time and peak memory of each run and the default's share of the time of
// one thread, and compares every archive of the runs with more threads to
// its twin of the one-thread run: the archives are meant to be the same
// bytes whatever the thread count.
//
//   bench_rebuild_sevenzip_threads [sets=800] [roms per set=5] [path of kavrin]
//   (KAVRIN_BENCH_KEEP=1 keeps the collection for profiling)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "bench_program.h"
#include "loose_sets.h"
#include "testdata/rom_like.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const int sets = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 800;
    const int roms = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 5;
    const fs::path installed = benchedProgram(argc - 1, argv + 1);
    if (installed.empty()) return 1;
    const auto root = fs::temp_directory_path() / fmt::format("kavrin-bench-rebuild-7z-threads-{}", getpid());
    std::mt19937_64 random(806);
    const auto dat = writeLooseSets(root, sets, roms, [&] {
        const std::size_t size = random() % 5 == 0 ? 65536 + random() % (1 << 20) : 20 + random() % 40000;
        return kavrin::test::romLikeBytes(random, size);
    });
    const auto kavrin = placeBenchedProgram(installed, root);
    // The fresh collection is written back now, not during a measured run.
    sync();
    std::printf("collection: %d sets of %d loose roms (20 B to 1 MiB), rebuilt to 7z at level best\n", sets, roms);

    std::printf("%-10s %10s %14s %20s\n", "threads", "wall [s]", "peak RSS [MiB]", "differ from 1 thread");
    int failures = 0;
    std::size_t differing = 0;
    double oneThread = 0, byDefault = 0;
    for (const int threads : {1, 2, 8, 0}) {
        const auto output = root / fmt::format("out{}", threads);
        std::vector<std::string> args = {kavrin.string(), "rebuild", "-x", dat.string(), "-i", (root / "loose").string(),
                                         "-o", output.string(), "--bp", (root / "backup").string(), "-r", "-c", "7z"};
        if (threads != 0) {
            args.push_back("--threads");
            args.push_back(std::to_string(threads));
        }
        const auto figures = runKavrin(args);
        if (threads == 1) oneThread = figures.seconds;
        if (threads == 0) byDefault = figures.seconds;
        failures += figures.succeeded() ? 0 : 1;
        const auto [compared, differ] = compareFiles(output, root / "out1");
        if (compared != static_cast<std::size_t>(sets)) ++failures;
        differing += differ;
        std::printf("%-10s %10.2f %14.1f %13zu of %zu%s\n",
                    threads == 0 ? "default" : std::to_string(threads).c_str(), figures.seconds,
                    static_cast<double>(figures.peakKiB) / 1024.0, differ, compared,
                    figures.succeeded() ? "" : "  (failed)");
    }
    std::printf("\nthe default takes %.2f of the time of --threads 1 (on %u hardware threads)\n",
                byDefault / oneThread, std::thread::hardware_concurrency());
    std::error_code ec;
    if (std::getenv("KAVRIN_BENCH_KEEP"))
        std::printf("collection kept in %s\n", root.string().c_str());
    else
        fs::remove_all(root, ec);
    return failures == 0 && differing == 0 ? 0 : 1;
}
