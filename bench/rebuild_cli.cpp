// Runs `kavrin rebuild` over a generated collection whose sets lie as loose
// files (a folder per set, three roms each) and prints, per output form, the
// wall time, the sets per second and the peak memory; then a second rebuild
// into the complete zip destination (everything skipped) and one where half
// of the sources are exact set archives (copied whole).
//
//   bench_rebuild_cli [sets=2000] [path of kavrin]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_program.h"
#include "loose_sets.h"

namespace fs = std::filesystem;
using namespace kavrin;

namespace {

// Three roms per set; half random, half repeated: the data compresses somewhat.
fs::path generateLooseSets(const fs::path& root, int sets) {
    std::mt19937 random(4711);
    return writeLooseSets(root, sets, 3, [&] {
        std::string data(2048 + (random() % 6144), '\0');
        for (std::size_t at = 0; at < data.size(); ++at)
            data[at] = at % 2 ? static_cast<char>(random()) : static_cast<char>(at & 0x3F);
        return data;
    });
}

}  // namespace

int main(int argc, char** argv) {
    int sets = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (sets <= 0) sets = 2000;
    fs::path installed = benchedProgram(argc, argv);
    if (installed.empty()) return 1;
    auto root = fs::temp_directory_path() / fmt::format("kavrin-bench-rebuild-{}", getpid());
    auto generateStart = std::chrono::steady_clock::now();
    auto dat = generateLooseSets(root, sets);
    std::printf("collection: %d sets of 3 loose files in %s, generated in %.1f s\n", sets, root.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - generateStart).count());

    auto kavrin = placeBenchedProgram(installed, root);
    std::error_code ec;

    struct Step {
        const char* what;
        const char* input;
        const char* output;
        std::vector<std::string> extra;
        std::function<void()> before;
    };
    // Half of the sets as exact zip archives (from the first run), the other
    // half as loose files: the archives are copied whole.
    auto halfExact = [&] {
        for (int i = 0; i < sets; ++i) {
            auto name = fmt::format("set{:05d}", i);
            if (i % 2 == 0)
                fs::copy_file(root / "zip" / (name + ".zip"), root / "mixed" / (name + ".zip"));
            else
                fs::copy(root / "loose" / name, root / "mixed" / name);
        }
    };
    const Step steps[] = {
        {"zip (deflate)", "loose", "zip", {}, {}},
        {"again, all present", "loose", "zip", {}, {}},
        {"zip (zstd)", "loose", "zstd", {"--cm", "zstd"}, {}},
        {"hard-linked folders", "loose", "linked", {"-c", "none", "-u", "hard"}, {}},
        {"half whole copies", "mixed", "whole", {}, [&] {
             fs::create_directories(root / "mixed");
             halfExact();
         }}};
    std::printf("%-20s %10s %10s %14s %8s\n", "output", "wall [s]", "sets/s", "peak RSS [MiB]", "sets");
    int failures = 0;
    for (const auto& step : steps) {
        if (step.before) step.before();
        auto output = root / step.output;
        std::vector<std::string> args = {kavrin.string(), "rebuild", "-x", dat.string(), "-i",
                                         (root / step.input).string(), "-o", output.string(), "--bp",
                                         (root / "backup").string(), "-r"};
        args.insert(args.end(), step.extra.begin(), step.extra.end());
        auto figures = runKavrin(args);
        std::size_t written = 0;
        for (const auto& entry : fs::directory_iterator(output, ec)) (void)entry, ++written;
        bool ok = figures.succeeded() && written == static_cast<std::size_t>(sets);
        failures += ok ? 0 : 1;
        std::printf("%-20s %10.2f %10.0f %14.1f %8zu%s\n", step.what, figures.seconds, written / figures.seconds,
                    static_cast<double>(figures.peakKiB) / 1024.0, written, ok ? "" : "  (failed)");
    }
    fs::remove_all(root, ec);
    return failures == 0 ? 0 : 1;
}
