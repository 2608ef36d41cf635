// Runs `kavrin rebuild -c zip` over a generated collection of loose roms
// (a folder per set, several roms of 256 KiB to 1 MiB each) with 1 and with
// 8 threads and prints the wall time, the peak memory and the ratio of the
// two times; then checks that both runs wrote the same archives.
//
//   bench_rebuild_threads [sets=1000] [roms per set=6] [path of kavrin]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_program.h"
#include "loose_sets.h"

namespace fs = std::filesystem;
using namespace kavrin;

namespace {

fs::path generate(const fs::path& root, int sets, int roms) {
    std::mt19937_64 random(2024);
    return writeLooseSets(root, sets, roms, [&] { return kavrin::test::romLikeBytes(random, (256 << 10) + random() % (768 << 10)); });
}

}  // namespace

int main(int argc, char** argv) {
    const int sets = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 1000;
    const int roms = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 6;
    fs::path installed = benchedProgram(argc - 1, argv + 1);
    if (installed.empty()) return 1;
    auto root = fs::temp_directory_path() / fmt::format("kavrin-bench-rebuild-threads-{}", getpid());
    auto generateStart = std::chrono::steady_clock::now();
    auto dat = generate(root, sets, roms);
    std::printf("collection: %d sets of %d loose roms (256 KiB to 1 MiB), generated in %.1f s\n", sets, roms,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - generateStart).count());
    auto kavrin = placeBenchedProgram(installed, root);

    std::printf("%-10s %10s %14s\n", "threads", "wall [s]", "peak RSS [MiB]");
    double seconds[2] = {0, 0};
    const int threads[2] = {1, 8};
    int failures = 0;
    for (int run = 0; run < 2; ++run) {
        auto output = root / fmt::format("zip{}", threads[run]);
        auto figures = runKavrin({kavrin.string(), "rebuild", "-x", dat.string(), "-i", (root / "loose").string(), "-o",
                                  output.string(), "--bp", (root / "backup").string(), "-r", "-c", "zip", "--threads",
                                  std::to_string(threads[run])});
        seconds[run] = figures.seconds;
        failures += figures.succeeded() ? 0 : 1;
        std::printf("%-10d %10.2f %14.1f%s\n", threads[run], figures.seconds,
                    static_cast<double>(figures.peakKiB) / 1024.0, figures.succeeded() ? "" : "  (failed)");
    }
    std::printf("8 threads take %.2f of the time of 1 thread\n", seconds[1] / seconds[0]);
    const auto [compared, differing] = compareFiles(root / "zip1", root / "zip8");
    std::error_code ec;
    std::printf("%zu archives compared, %zu differ\n", compared, differing);
    fs::remove_all(root, ec);
    return failures == 0 && differing == 0 && compared == static_cast<std::size_t>(sets) ? 0 : 1;
}
