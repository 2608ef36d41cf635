// Runs `kavrin scan --fix` over a rom path holding files of no use, each of
// 1 to 4 MiB, which the fix backs up and removes, and prints its wall and cpu
// time. Several builds of the program can be given: their runs take turns,
// so that a load the machine bears meanwhile falls on each alike, and the
// best wall and best cpu time of each is compared with the first's.
//
//   bench_fix_backup_remove [cached] [small] [files=2000] [runs=3] [path of kavrin]...
//
// With "small" the files are of 4 KiB each: what a file costs beside its
// bytes.
// The files are read from storage, as a collection not looked at lately
// is: before each fix they are written out and dropped from the page cache.
// With "cached" they stay in the page cache, as after the scan that found
// them. Beside the times, each run prints what it read from storage rather
// than from the page cache: the files' bytes once (none when cached), where
// no check reads them there again. The best and the median of the runs are
// compared with the first program's.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_program.h"
#include "loose_sets.h"

namespace fs = std::filesystem;

namespace {

// Bytes that no compression or dedupe shortens, quickly made.
std::string randomBytes(std::size_t size, std::uint64_t& seed) {
    std::string data(size, '\0');
    for (std::size_t at = 0; at < size; at += 8) {
        seed += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = seed;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        for (std::size_t k = 0; k < 8 && at + k < size; ++k) data[at + k] = static_cast<char>(z >> (8 * k));
    }
    return data;
}

// Written to storage and out of the page cache: the next read comes from
// the disk.
void dropFromCache(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

struct Collection {
    fs::path root, dat, home, files;
    int sets = 0, count = 0;
    bool cached = false;

    // The rom path with its complete sets and the files of no use, and an
    // empty backup path.
    void lay() const {
        fs::remove_all(home);
        for (auto folder : {"roms", "backup"}) fs::create_directories(home / folder);
        for (int i = 0; i < sets; ++i) {
            const auto name = fmt::format("set{:05d}", i);
            fs::create_directories(home / "roms" / name);
            fs::copy_file(root / "loose" / name / (name + ".0"), home / "roms" / name / (name + ".0"));
        }
        for (const auto& entry : fs::directory_iterator(files))
            fs::copy_file(entry.path(), home / "roms" / entry.path().filename());
        ::sync();
        if (cached) {
            // Read once more right before the fix: the machine's other work
            // may have pushed them out meanwhile.
            std::vector<char> buffer(1 << 20);
            for (const auto& entry : fs::directory_iterator(home / "roms"))
                if (entry.is_regular_file())
                    for (std::ifstream in(entry.path(), std::ios::binary); in.read(buffer.data(), buffer.size());) {
                    }
            return;
        }
        for (const auto& entry : fs::directory_iterator(home / "roms"))
            if (entry.is_regular_file()) dropFromCache(entry.path());
    }

    std::vector<std::string> fix(const fs::path& kavrin) const {
        return {kavrin.string(),          "scan", "-x",   dat.string(), "--rp", (home / "roms").string(), "--bp",
                (home / "backup").string(), "-n", "--fix"};
    }

    // Every file of no use backed up and gone, the sets whole.
    bool done() const {
        return filesBelow(home / "roms") == static_cast<std::size_t>(sets) &&
               filesBelow(home / "backup") == static_cast<std::size_t>(count);
    }
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    auto word = [&](const char* text) {
        if (argc <= 1 || std::string(argv[1]) != text) return false;
        --argc;
        ++argv;
        return true;
    };
    const bool cached = word("cached");
    const bool small = word("small");
    int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (count <= 0) count = 2000;
    int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (runs <= 0) runs = 3;
    const std::vector<fs::path> installed = benchedPrograms(argc, argv, 3);
    if (installed.empty()) return 1;

    Collection c;
    c.cached = cached;
    c.count = count;
    c.sets = 10;
    c.root = fs::temp_directory_path() / fmt::format("kavrin-bench-fix-backup-{}", getpid());
    c.home = c.root / "home" / "user" / "mame";
    c.files = c.root / "files";
    std::uint64_t seed = 4242;
    c.dat = writeLooseSets(c.root, c.sets, 1, [&] { return randomBytes(4096, seed); });
    fs::create_directories(c.files);
    std::uint64_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        const std::size_t size = small ? 4096
                                       : (1u << 20) +
                                             static_cast<std::size_t>(randomBytes(4, seed)[0] & 0xff) * (3u << 12) +
                                             static_cast<std::size_t>(i % 4096);
        std::ofstream(c.files / fmt::format("nouse{:05d}.bin", i), std::ios::binary) << randomBytes(size, seed);
        bytes += size;
    }
    std::vector<fs::path> programs;
    for (std::size_t p = 0; p < installed.size(); ++p)
        programs.push_back(placeBenchedProgram(installed[p], c.root / fmt::format("program{}", p)));
    std::printf("rom path: %d complete sets and %d files of no use, %.1f MiB in all, in %s\n", c.sets, count,
                static_cast<double>(bytes) / (1 << 20), (c.home / "roms").c_str());

    int failures = 0;
    std::vector<RunFigures> best(programs.size());
    std::vector<std::vector<double>> walls(programs.size()), cpus(programs.size());
    if (std::ifstream load("/proc/loadavg"); load) {
        std::string text;
        std::getline(load, text);
        std::printf("load: %s; files %s\n", text.c_str(), cached ? "in the page cache" : "dropped from the page cache");
    }
    std::printf("%-4s %-8s %10s %10s %12s  %s\n", "run", "program", "wall [s]", "cpu [s]", "read [MiB]", "path");
    for (int run = 1; run <= runs; ++run)
        for (std::size_t p = 0; p < programs.size(); ++p) {
            c.lay();
            const RunFigures figures = runKavrin(c.fix(programs[p]));
            const bool ok = figures.succeeded() && c.done();
            failures += ok ? 0 : 1;
            walls[p].push_back(figures.seconds);
            cpus[p].push_back(figures.cpuSeconds);
            if (run == 1 || figures.seconds < best[p].seconds) best[p].seconds = figures.seconds;
            if (run == 1 || figures.cpuSeconds < best[p].cpuSeconds) best[p].cpuSeconds = figures.cpuSeconds;
            std::printf("%-4d %-8zu %10.2f %10.2f %12.0f  %s%s\n", run, p, figures.seconds, figures.cpuSeconds,
                        figures.storageReadMiB, installed[p].c_str(), ok ? "" : "  (failed)");
        }
    for (std::size_t p = 0; p < programs.size(); ++p) {
        std::printf("best of program %zu (%s): wall %.2f s, cpu %.2f s", p, installed[p].c_str(), best[p].seconds,
                    best[p].cpuSeconds);
        if (p > 0 && best[0].seconds > 0 && best[0].cpuSeconds > 0)
            std::printf(": %.3fx the wall, %.3fx the cpu of program 0", best[p].seconds / best[0].seconds,
                        best[p].cpuSeconds / best[0].cpuSeconds);
        std::printf("; median wall %.2f s, cpu %.2f s", median(walls[p]), median(cpus[p]));
        if (p > 0 && median(walls[0]) > 0 && median(cpus[0]) > 0)
            std::printf(": %.3fx the wall, %.3fx the cpu of program 0", median(walls[p]) / median(walls[0]),
                        median(cpus[p]) / median(cpus[0]));
        std::printf("\n");
    }
    std::error_code ec;
    fs::remove_all(c.root, ec);
    return failures == 0 ? 0 : 1;
}
