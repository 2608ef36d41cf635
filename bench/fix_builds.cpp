// Runs `kavrin scan --fix --ar` of several builds side by side over one
// collection and prints the wall and cpu time of each: their runs take
// turns on the same data, so that a load the machine bears meanwhile falls
// on each alike. Per build the best and the median of the runs, and their
// ratio to the first build's.
//
//   bench_fix_builds zips|loose [count] [runs=5] [path of kavrin]...
//
// zips:  `count` (600) zip sets, each lacking one rom, which lies loose in
//        the add path: the fix rewrites every set's archive (the old one
//        taken aside and replaced) and removes the add path's file.
// loose: `count` (20000) roms loose in the add path, each the one rom of a
//        set that is missing (a ninth more sets are complete): the fix
//        copies each into its set's folder and removes it.
// sets:  `count` (600) zip sets, each holding a rom under a wrong name, a
//        rom rightly named and a member of no use, and lacking a rom that
//        an add-path zip (one for 50 sets) holds: the fix renames, backs up
//        and removes, and adds in each set's archive.
// renames: `count` (600) zip sets whose one change is a rom renamed.
// The load of the machine is printed before and after. With
// KAVRIN_DROP_CACHES=1 (as root) the page cache is dropped before each run.
// Each program's system calls in one run more, traced: renames, syncs.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_program.h"
#include "syscall_count.h"
#include "foundation/archives/archive_zip.h"
#include "foundation/common/logging.h"
#include "loose_sets.h"

namespace fs = std::filesystem;

namespace {

struct Collection {
    bool zips = false;
    fs::path root, dat, home;
    int sets = 0, complete = 0, count = 0;

    // The rom, add and backup paths as before a fix: copied from the
    // pristine tree made once.
    void lay() const {
        fs::remove_all(home);
        fs::create_directories(home.parent_path());
        fs::copy(root / "pristine", home, fs::copy_options::recursive);
        ::sync();
    }

    std::vector<std::string> fix(const fs::path& kavrin) const {
        return {kavrin.string(), "scan", "-x", dat.string(), "--rp", (home / "roms").string(), "--ap",
                (home / "add").string(), "--bp", (home / "backup").string(), "-n", "--fix", "--ar"};
    }

    // Every set whole, the add path empty.
    bool done() const {
        return filesBelow(home / "add") == 0 &&
               filesBelow(home / "roms") == static_cast<std::size_t>(zips ? count : sets);
    }

    // The page cache dropped where asked for, after the tree is on disk.
    static void dropCaches() {
        const char* drop = std::getenv("KAVRIN_DROP_CACHES");
        if (!drop || std::string(drop) != "1") return;
        std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
    }
};

void loadAverage() {
    std::ifstream load("/proc/loadavg");
    std::string text;
    std::getline(load, text);
    std::printf("load: %s\n", text.c_str());
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string kind = argc > 1 ? argv[1] : "";
    if (kind != "zips" && kind != "loose" && kind != "sets" && kind != "renames") {
        std::fprintf(stderr, "usage: %s zips|loose|sets|renames [count] [runs] [path of kavrin]...\n", argv[0]);
        return 2;
    }
    Collection c;
    c.zips = kind != "loose";
    c.count = argc > 2 ? std::atoi(argv[2]) : 0;
    if (c.count <= 0) c.count = c.zips ? 600 : 20000;
    int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    if (runs <= 0) runs = 5;
    const std::vector<fs::path> installed = benchedPrograms(argc, argv, 4);
    if (installed.empty()) return 1;

    c.root = fs::temp_directory_path() / fmt::format("kavrin-bench-fix-builds-{}", getpid());
    c.home = c.root / "home" / "user" / "mame";
    std::mt19937 random(4242);
    auto romData = [&] {
        std::string data(1024 + random() % 3072, '\0');
        for (auto& byte : data) byte = static_cast<char>(random());
        return data;
    };
    const fs::path pristine = c.root / "pristine";
    if (kind == "sets" || kind == "renames") {
        const bool adds = kind == "sets";
        c.sets = c.count;
        c.dat = writeLooseSets(c.root, c.sets, adds ? 3 : 2, romData);
        for (auto folder : {"roms", "add", "backup", "stage"}) fs::create_directories(pristine / folder);
        std::ofstream(pristine / "stage" / "readme.txt") << "of no use in any set\n";
        const auto logger = kavrin::makeNullLogger();
        std::vector<kavrin::AddPair> pack;
        for (int i = 0; i < c.sets; ++i) {
            const auto name = fmt::format("set{:05d}", i);
            const auto loose = c.root / "loose" / name;
            std::vector<kavrin::AddPair> members{{loose / (name + ".0"), "wrong.0"}, {loose / (name + ".1"), name + ".1"}};
            if (adds) {
                members.emplace_back(pristine / "stage" / "readme.txt", "readme.txt");
                pack.emplace_back(loose / (name + ".2"), name + ".2");
            }
            kavrin::ArchiveZip zip(pristine / "roms" / (name + ".zip"), logger);
            bool written = zip.addFiles(members);
            if (!pack.empty() && (pack.size() == 50 || i + 1 == c.sets)) {
                kavrin::ArchiveZip add(pristine / "add" / fmt::format("pack{:03d}.zip", i / 50), logger);
                written = written && add.addFiles(pack);
                pack.clear();
            }
            if (!written) {
                std::fprintf(stderr, "can't write %s\n", zip.getPath().c_str());
                return 1;
            }
        }
        fs::remove_all(pristine / "stage");
    } else if (c.zips) {
        c.sets = c.count;
        c.dat = writeLooseSets(c.root, c.sets, 2, romData);
        for (auto folder : {"roms", "add", "backup"}) fs::create_directories(pristine / folder);
        const auto logger = kavrin::makeNullLogger();
        for (int i = 0; i < c.sets; ++i) {
            const auto name = fmt::format("set{:05d}", i);
            kavrin::ArchiveZip zip(pristine / "roms" / (name + ".zip"), logger);
            if (!zip.addFiles({{c.root / "loose" / name / (name + ".0"), name + ".0"}})) {
                std::fprintf(stderr, "can't write %s\n", zip.getPath().c_str());
                return 1;
            }
            fs::copy_file(c.root / "loose" / name / (name + ".1"), pristine / "add" / (name + ".1"));
        }
    } else {
        c.complete = c.count / 9;
        c.sets = c.count + c.complete;
        c.dat = writeLooseSets(c.root, c.sets, 1, romData);
        for (auto folder : {"roms", "add", "backup"}) fs::create_directories(pristine / folder);
        for (int i = 0; i < c.sets; ++i) {
            const auto name = fmt::format("set{:05d}", i);
            const auto rom = c.root / "loose" / name / (name + ".0");
            if (i < c.complete) {
                fs::create_directories(pristine / "roms" / name);
                fs::copy_file(rom, pristine / "roms" / name / rom.filename());
            } else {
                fs::copy_file(rom, pristine / "add" / rom.filename());
            }
        }
    }
    std::vector<fs::path> programs;
    for (std::size_t p = 0; p < installed.size(); ++p)
        programs.push_back(placeBenchedProgram(installed[p], c.root / fmt::format("program{}", p)));
    std::printf("%s: %d sets, %d roms loose in the add path, in %s\n", kind.c_str(), c.sets, c.count,
                c.home.c_str());
    loadAverage();

    int failures = 0;
    std::vector<std::vector<double>> walls(programs.size()), cpus(programs.size());
    std::printf("%-4s %-8s %10s %10s  %s\n", "run", "program", "wall [s]", "cpu [s]", "path");
    for (int run = 1; run <= runs; ++run)
        for (std::size_t p = 0; p < programs.size(); ++p) {
            c.lay();
            Collection::dropCaches();
            const RunFigures figures = runKavrin(c.fix(programs[p]));
            const bool ok = figures.succeeded() && c.done();
            failures += ok ? 0 : 1;
            walls[p].push_back(figures.seconds);
            cpus[p].push_back(figures.cpuSeconds);
            std::printf("%-4d %-8zu %10.2f %10.2f  %s%s\n", run, p, figures.seconds, figures.cpuSeconds,
                        installed[p].c_str(), ok ? "" : "  (failed)");
        }
    loadAverage();
    for (std::size_t p = 0; p < programs.size(); ++p) {
        const double bestWall = *std::min_element(walls[p].begin(), walls[p].end());
        const double bestCpu = *std::min_element(cpus[p].begin(), cpus[p].end());
        std::printf("program %zu (%s): best wall %.2f s, cpu %.2f s; median wall %.2f s, cpu %.2f s", p,
                    installed[p].c_str(), bestWall, bestCpu, median(walls[p]), median(cpus[p]));
        if (p > 0) {
            const double firstWall = *std::min_element(walls[0].begin(), walls[0].end());
            const double firstCpu = *std::min_element(cpus[0].begin(), cpus[0].end());
            std::printf(": best %.3fx wall, %.3fx cpu; median %.3fx wall, %.3fx cpu of program 0",
                        bestWall / firstWall, bestCpu / firstCpu, median(walls[p]) / median(walls[0]),
                        median(cpus[p]) / median(cpus[0]));
        }
        std::printf("\n");
    }
    // Traced apart from the timed runs: what renames and syncs a run makes.
    for (std::size_t p = 0; p < programs.size(); ++p) {
        c.lay();
        const SystemCalls calls = countSystemCalls(c.fix(programs[p]));
        auto made = [&](long number) {
            auto found = calls.made.find(number);
            return found == calls.made.end() ? std::size_t{0} : found->second;
        };
        // renameat2 (316), rename (82), renameat (264); fdatasync (75), fsync (74).
        const std::size_t renames = made(316) + made(82) + made(264);
        std::printf("program %zu calls: %zu renames (%.2f a set), %zu fdatasync (%.2f a set), %zu fsync, %zu "
                    "newfstatat, %zu read\n",
                    p, renames, static_cast<double>(renames) / c.sets, made(75),
                    static_cast<double>(made(75)) / c.sets, made(74), made(262), made(0));
    }
    std::error_code ec;
    fs::remove_all(c.root, ec);
    return failures == 0 ? 0 : 1;
}
