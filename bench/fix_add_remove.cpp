// Runs `kavrin scan --fix --ar` over a collection of loose sets whose roms
// all lie loose in the add path, and prints the wall time of the fix: every
// add-path file is copied into its set and then removed, each removal
// taking the file aside, checking it and unlinking it.
//
//   bench_fix_add_remove [sources=5000] [path of kavrin]
//
// A tenth of the sets are complete in the rom path already, so that loose
// sets predominate and the copies stay plain file copies.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_program.h"
#include "loose_sets.h"

namespace fs = std::filesystem;

namespace {

std::size_t filesBelow(const fs::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) ++count;
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    int sources = argc > 1 ? std::atoi(argv[1]) : 5000;
    if (sources <= 0) sources = 5000;
    const fs::path installed = benchedProgram(argc, argv);
    if (installed.empty()) return 1;
    const int complete = sources / 9;
    const int sets = sources + complete;
    const auto root = fs::temp_directory_path() / fmt::format("kavrin-bench-fix-ar-{}", getpid());
    std::mt19937 random(4242);
    const auto dat = writeLooseSets(root, sets, [](int) { return 1; }, [&] {
        std::string data(1024 + random() % 3072, '\0');
        for (auto& c : data) c = static_cast<char>(random());
        return data;
    });
    const auto kavrin = placeBenchedProgram(installed, root);
    std::printf("collection: %d loose sets, %d of them complete, %d roms loose in the add path\n", sets, complete,
                sources);

    std::printf("%-6s %10s %18s %16s\n", "run", "wall [s]", "add files left", "files in sets");
    double best = 0;
    int failures = 0;
    for (int run = 1; run <= 3; ++run) {
        for (auto folder : {"roms", "add", "backup", "bin/scans", "bin/fixdats"}) fs::remove_all(root / folder);
        fs::create_directories(root / "roms");
        fs::create_directories(root / "add");
        fs::create_directories(root / "backup");
        for (int i = 0; i < sets; ++i) {
            const auto name = fmt::format("set{:05d}", i);
            const auto rom = root / "loose" / name / (name + ".0");
            if (i < complete) {
                fs::create_directories(root / "roms" / name);
                fs::copy_file(rom, root / "roms" / name / rom.filename());
            } else {
                fs::copy_file(rom, root / "add" / rom.filename());
            }
        }
        const auto figures =
            runKavrin({kavrin.string(), "scan", "-x", dat.string(), "--rp", (root / "roms").string(), "--ap",
                       (root / "add").string(), "--bp", (root / "backup").string(), "-n", "--fix", "--ar"});
        const auto left = filesBelow(root / "add");
        const auto placed = filesBelow(root / "roms");
        const bool ok = figures.succeeded() && left == 0 && placed == static_cast<std::size_t>(sets);
        failures += ok ? 0 : 1;
        best = run == 1 ? figures.seconds : std::min(best, figures.seconds);
        std::printf("%-6d %10.2f %18zu %16zu%s\n", run, figures.seconds, left, placed, ok ? "" : "  (failed)");
    }
    std::printf("best fix --ar over %d add-path files: %.2f s\n", sources, best);
    std::error_code ec;
    fs::remove_all(root, ec);
    return failures == 0 ? 0 : 1;
}
