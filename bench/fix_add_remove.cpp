// Runs `kavrin scan --fix` over a collection of loose sets whose roms all lie
// loose in the add path, with "--ar" and without, and prints what the
// removal of the add-path files costs:
// - the wall time of each fix (best of 3) and their ratio: with "--ar" every
//   add-path file is copied into its set and then removed, each removal
//   taking the file aside, checking it and unlinking it; without, the files
//   are copied and stay;
// - the system calls per removal: those of the fix with "--ar" less those of
//   the fix without, over the files removed, counted by tracing the program
//   in runs of their own (the calls that differ most are listed); and the
//   same for "rebuild --delete" of the add path's files into zips.
//
//   bench_fix_add_remove [sources=20000] [path of kavrin]
//
// A tenth of the sets are complete in the rom path already, so that loose
// sets predominate and the copies stay plain file copies. The folders lie a
// few levels down, as a user's collection does: a path resolved again costs
// a call per level.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_program.h"
#include "loose_sets.h"
#include "syscall_count.h"

namespace fs = std::filesystem;

namespace {

struct Collection {
    fs::path root, kavrin, dat, home;
    int sets = 0, complete = 0;

    // The rom, add and backup paths as before a fix.
    void lay() const {
        fs::remove_all(home);
        for (auto folder : {"bin/scans", "bin/fixdats"}) fs::remove_all(root / folder);
        for (auto folder : {"roms", "add", "backup"}) fs::create_directories(home / folder);
        for (int i = 0; i < sets; ++i) {
            const auto name = fmt::format("set{:05d}", i);
            const auto rom = root / "loose" / name / (name + ".0");
            if (i < complete) {
                fs::create_directories(home / "roms" / name);
                fs::copy_file(rom, home / "roms" / name / rom.filename());
            } else {
                fs::copy_file(rom, home / "add" / rom.filename());
            }
        }
    }

    std::vector<std::string> fix(bool removeAdded) const {
        std::vector<std::string> args{kavrin.string(), "scan",  "-x",   dat.string(),
                                      "--rp",          (home / "roms").string(),
                                      "--ap",          (home / "add").string(),
                                      "--bp",          (home / "backup").string(),
                                      "-n",            "--fix"};
        if (removeAdded) args.push_back("--ar");
        return args;
    }

    // The add path's files rebuilt into zips of a folder of their own, with
    // "--delete" or without.
    std::vector<std::string> rebuild(bool removeUsed) const {
        std::vector<std::string> args{kavrin.string(), "rebuild", "-x", dat.string(), "-i", (home / "add").string(),
                                      "-o", (home / "rebuilt").string(), "-c", "zip", "--bp",
                                      (home / "backup").string()};
        if (removeUsed) args.push_back("--delete");
        return args;
    }

    // Whether the fix left what it should: every set whole, and the add-path
    // files gone with "--ar", all there without.
    bool done(bool removeAdded, int sources) const {
        const auto left = filesBelow(home / "add");
        const auto placed = filesBelow(home / "roms");
        return placed == static_cast<std::size_t>(sets) && left == (removeAdded ? 0u : static_cast<std::size_t>(sources));
    }
};

}  // namespace

int main(int argc, char** argv) {
    int sources = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (sources <= 0) sources = 20000;
    const fs::path installed = benchedProgram(argc, argv);
    if (installed.empty()) return 1;
    Collection c;
    c.complete = sources / 9;
    c.sets = sources + c.complete;
    c.root = fs::temp_directory_path() / fmt::format("kavrin-bench-fix-ar-{}", getpid());
    c.home = c.root / "home" / "user" / "mame";
    std::mt19937 random(4242);
    c.dat = writeLooseSets(c.root, c.sets, [](int) { return 1; }, [&] {
        std::string data(1024 + random() % 3072, '\0');
        for (auto& byte : data) byte = static_cast<char>(random());
        return data;
    });
    c.kavrin = placeBenchedProgram(installed, c.root);
    std::printf("collection: %d loose sets, %d of them complete, %d roms loose in the add path %s\n", c.sets,
                c.complete, sources, (c.home / "add").c_str());

    int failures = 0;
    // The cpu time (user and system) is printed beside the wall time: on a
    // loaded machine it is the steadier of the two.
    std::printf("%-6s %14s %14s %14s %14s\n", "run", "--ar wall [s]", "--ar cpu [s]", "without wall", "without cpu");
    RunFigures best[2];
    for (int run = 1; run <= 3; ++run) {
        RunFigures figures[2];
        bool ok[2] = {false, false};
        for (int removeAdded = 1; removeAdded >= 0; --removeAdded) {
            c.lay();
            figures[removeAdded] = runKavrin(c.fix(removeAdded != 0));
            ok[removeAdded] = figures[removeAdded].succeeded() && c.done(removeAdded != 0, sources);
            failures += ok[removeAdded] ? 0 : 1;
            auto& kept = best[removeAdded];
            if (run == 1 || figures[removeAdded].seconds < kept.seconds) kept.seconds = figures[removeAdded].seconds;
            if (run == 1 || figures[removeAdded].cpuSeconds < kept.cpuSeconds)
                kept.cpuSeconds = figures[removeAdded].cpuSeconds;
        }
        std::printf("%-6d %14.2f %14.2f %14.2f %14.2f%s\n", run, figures[1].seconds, figures[1].cpuSeconds,
                    figures[0].seconds, figures[0].cpuSeconds, ok[0] && ok[1] ? "" : "  (failed)");
    }
    auto ratio = [](double with, double without) { return without > 0 ? with / without : 0.0; };
    std::printf("best fix over %d add-path files, wall: %.2f s with --ar, %.2f s without: %.2fx\n", sources,
                best[1].seconds, best[0].seconds, ratio(best[1].seconds, best[0].seconds));
    std::printf("best fix over %d add-path files, cpu: %.2f s with --ar, %.2f s without: %.2fx\n", sources,
                best[1].cpuSeconds, best[0].cpuSeconds, ratio(best[1].cpuSeconds, best[0].cpuSeconds));

    SystemCalls counted[2];
    for (int removeAdded = 1; removeAdded >= 0; --removeAdded) {
        c.lay();
        counted[removeAdded] = countSystemCalls(c.fix(removeAdded != 0));
        const bool ok = counted[removeAdded].traced && WIFEXITED(counted[removeAdded].status) &&
                        WEXITSTATUS(counted[removeAdded].status) == 0 && c.done(removeAdded != 0, sources);
        failures += ok ? 0 : 1;
        if (!counted[removeAdded].traced) std::printf("the program can't be traced here: no system calls counted\n");
    }
    if (counted[0].traced && counted[1].traced) {
        const double made = static_cast<double>(counted[1].total()) - static_cast<double>(counted[0].total());
        std::printf("system calls: %zu with --ar, %zu without: %.1f per removal\n", counted[1].total(),
                    counted[0].total(), made / sources);
        struct Row {
            long number;
            double made, failed;
        };
        std::vector<Row> rows;
        for (const auto& [number, count] : counted[1].made) {
            auto without = [&](const std::map<long, std::size_t>& counts) {
                auto found = counts.find(number);
                return found == counts.end() ? 0.0 : static_cast<double>(found->second);
            };
            const double failedWith = counted[1].failed.count(number) ? counted[1].failed.at(number) : 0.0;
            rows.push_back({number, (static_cast<double>(count) - without(counted[0].made)) / sources,
                            (failedWith - without(counted[0].failed)) / sources});
        }
        std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.made > b.made; });
        std::printf("%-18s %14s %14s\n", "per removal", "calls", "failed");
        for (const auto& row : rows)
            if (row.made >= 0.05) std::printf("%-18s %14.2f %14.2f\n", systemCallName(row.number).c_str(), row.made, row.failed);
    }

    // The same door removes a rebuild's used sources: "rebuild --delete"
    // against the same rebuild that keeps them. Its threads wait on each
    // other (futex) as they happen to: those calls are left out.
    SystemCalls rebuilt[2];
    for (int removeUsed = 1; removeUsed >= 0; --removeUsed) {
        c.lay();
        fs::create_directories(c.home / "rebuilt");
        rebuilt[removeUsed] = countSystemCalls(c.rebuild(removeUsed != 0));
        const bool ok = rebuilt[removeUsed].traced && WIFEXITED(rebuilt[removeUsed].status) &&
                        WEXITSTATUS(rebuilt[removeUsed].status) == 0 &&
                        filesBelow(c.home / "add") == (removeUsed ? 0u : static_cast<std::size_t>(sources));
        failures += ok ? 0 : 1;
    }
    if (rebuilt[0].traced && rebuilt[1].traced) {
        auto withoutWaits = [](const SystemCalls& calls) {
            double total = 0;
            for (const auto& [number, count] : calls.made)
                if (systemCallName(number) != "futex") total += static_cast<double>(count);
            return total;
        };
        std::printf("rebuild --delete, system calls but futex: %.0f with --delete, %.0f without: %.1f per removal\n",
                    withoutWaits(rebuilt[1]), withoutWaits(rebuilt[0]),
                    (withoutWaits(rebuilt[1]) - withoutWaits(rebuilt[0])) / sources);
    }
    std::error_code ec;
    fs::remove_all(c.root, ec);
    return failures == 0 ? 0 : 1;
}
