// A rom written as a new 7z archive through the program's archive layer,
// side by side with Debian's 7z program compressing the same file with the
// same settings: method (LZMA2), level, dictionary, block size and encoder
// threads as the layer hands them to the library. Zeros, random bytes and
// rom-like data of each size; wall time, cpu time and peak memory of each
// (a child process per case, its peak taken by wait4), the ratios of the
// program's figures to the tool's, and the zip writer on the same file for
// scale. Each figure is the best of a few rounds, as the machine's other load
// only adds time. The goal is a ratio of at most 1.3 in time and in memory.
//
// Usage: bench_sevenzip_vs_cli [sizes in MiB=16,128] [level=best] [threads=8] [rounds=3] [work folder]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_program.h"
#include "foundation/archives/archive_bit7z.h"
#include "foundation/archives/archive_zip.h"
#include "foundation/archives/sevenzip/library.h"
#include "foundation/archives/sevenzip/writer.h"
#include "foundation/common/logging.h"

using namespace kavrin;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// Writes `size` bytes made by `fill` (a buffer of 1 MiB at a time).
template <class Fill>
bool writeData(const fs::path& path, std::uint64_t size, Fill fill) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<unsigned char> block(kMiB);
    bool ok = true;
    for (std::uint64_t done = 0; ok && done < size; done += block.size()) {
        fill(block);
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        ok = std::fwrite(block.data(), 1, n, f) == n;
    }
    return std::fclose(f) == 0 && ok;
}

bool writeKind(const std::string& kind, const fs::path& path, std::uint64_t size) {
    std::mt19937_64 random(size);
    if (kind == "zeros") return writeData(path, size, [](auto& block) { std::fill(block.begin(), block.end(), 0); });
    if (kind == "random")
        return writeData(path, size, [&](auto& block) {
            for (auto& b : block) b = static_cast<unsigned char>(random());
        });
    // Rom-like: runs of one byte between random stretches.
    return writeData(path, size, [&](auto& block) {
        for (std::size_t i = 0; i < block.size();) {
            const std::size_t run = 16 + random() % 240;
            const auto value = static_cast<unsigned char>(random());
            const bool repeated = random() % 2 == 0;
            for (std::size_t j = 0; j < run && i < block.size(); ++j, ++i)
                block[i] = repeated ? value : static_cast<unsigned char>(random());
        }
    });
}

int levelNumber(const std::string& level) {
    return level == "best" ? 9 : level == "fast" ? 1 : level == "store" ? 0 : 5;
}

std::uint64_t fileSize(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// The best of `rounds` runs of `run`: least wall time, least cpu time, least
// peak memory; failed when any round failed.
RunFigures bestOf(int rounds, const std::function<RunFigures()>& run) {
    RunFigures best = run();
    for (int i = 1; i < rounds; ++i) {
        const RunFigures next = run();
        best.seconds = std::min(best.seconds, next.seconds);
        best.cpuSeconds = std::min(best.cpuSeconds, next.cpuSeconds);
        best.peakKiB = std::min(best.peakKiB, next.peakKiB);
        if (!next.succeeded()) best.status = next.status;
    }
    return best;
}

void printRow(const std::string& what, const RunFigures& f, std::uint64_t archiveSize) {
    std::printf("  %-26s %9.2f %9.2f %12.1f %14llu%s\n", what.c_str(), f.seconds, f.cpuSeconds,
                static_cast<double>(f.peakKiB) / 1024.0, static_cast<unsigned long long>(archiveSize),
                f.succeeded() ? "" : "  (failed)");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::uint64_t> sizes;
    {
        std::stringstream list(argc > 1 ? argv[1] : "16,128");
        for (std::string item; std::getline(list, item, ',');)
            if (std::strtoull(item.c_str(), nullptr, 10) > 0) sizes.push_back(std::strtoull(item.c_str(), nullptr, 10));
    }
    const std::string level = argc > 2 ? argv[2] : "best";
    const int threads = argc > 3 && std::atoi(argv[3]) > 0 ? std::atoi(argv[3]) : 8;
    const int rounds = argc > 4 && std::atoi(argv[4]) > 0 ? std::atoi(argv[4]) : 3;
    const fs::path base = argc > 5 ? fs::path(argv[5]) : fs::temp_directory_path();
    const fs::path work = base / ("kavrin-bench-7z-cli-" + std::to_string(getpid()));
    fs::create_directories(work);
    Logger logger = makeNullLogger();
    const std::string tool = "/usr/bin/7z";

    std::printf("7z writes at level %s with %d threads, kavrin beside %s with the same settings, best of %d\n",
                level.c_str(), threads, tool.c_str(), rounds);
    std::printf("  %-26s %9s %9s %12s %14s\n", "", "wall [s]", "cpu [s]", "peak [MiB]", "archive [B]");
    bool allOk = true;
    double worstTime = 0, worstMemory = 0;
    for (const std::uint64_t mib : sizes) {
        for (const std::string kind : {"zeros", "random", "rom-like"}) {
            const fs::path source = work / (kind + ".bin");
            if (!writeKind(kind, source, mib * kMiB)) {
                std::fprintf(stderr, "can't write %s\n", source.c_str());
                return 1;
            }
            const auto settings = sevenzip::encoderSettings(levelNumber(level), mib * kMiB, threads);
            std::vector<std::string> args{tool, "a", "-t7z", "-bd", "-y", "-mtc=off", "-mta=off",
                                          "-mx=" + std::to_string(levelNumber(level)),
                                          "-mmt=" + std::to_string(settings.threads)};
            if (settings.dictionaryLog != 0) {
                args.push_back("-md=" + std::to_string(std::uint64_t{1} << settings.dictionaryLog) + "b");
                args.push_back("-mc=" + std::to_string(settings.blockSize) + "b");
            }
            std::printf("%s, %llu MiB (dictionary 2^%u, block %llu MiB, %d encoder threads)\n", kind.c_str(),
                        static_cast<unsigned long long>(mib), settings.dictionaryLog,
                        static_cast<unsigned long long>(settings.blockSize / kMiB), settings.threads);

            const fs::path ours = work / "kavrin.7z";
            const RunFigures kavrin = bestOf(rounds, [&] { return runInChild([&] {
                std::error_code ec;
                fs::remove(ours, ec);  // a new archive each round
                std::string error;
                bool ok = loadSevenZipLibrary(&error);
                if (ok) {
                    ArchiveBit7z out(ours, logger);
                    out.setCompressionLevel(level);
                    out.setCompressionThreads(threads);
                    ok = out.addFiles({{source, "rom.bin"}});
                }
                releaseSevenZipLibrary();
                return ok;
            }); });
            printRow("kavrin", kavrin, fileSize(ours));

            const fs::path theirs = work / "tool.7z";
            args.push_back(theirs.string());
            args.push_back(source.string());
            const RunFigures cli = bestOf(rounds, [&] {
                std::error_code ec;
                fs::remove(theirs, ec);  // a new archive each round, as the program writes
                return runKavrin(args);
            });
            printRow("7z a", cli, fileSize(theirs));

            const fs::path zip = work / "kavrin.zip";
            const RunFigures zipped = runInChild([&] {
                std::error_code ec;
                fs::remove(zip, ec);
                ArchiveZip out(zip, logger);
                out.setCompressionLevel(level);
                out.setCompressionThreads(threads);
                return out.addFiles({{source, "rom.bin"}});
            });
            printRow("kavrin, zip (for scale)", zipped, fileSize(zip));

            const double timeRatio = kavrin.seconds / std::max(cli.seconds, 1e-3);
            const double memoryRatio = static_cast<double>(kavrin.peakKiB) / static_cast<double>(std::max(cli.peakKiB, 1L));
            std::printf("  kavrin / 7z: time %.2f, peak memory %.2f\n", timeRatio, memoryRatio);
            worstTime = std::max(worstTime, timeRatio);
            worstMemory = std::max(worstMemory, memoryRatio);
            allOk = allOk && kavrin.succeeded() && cli.succeeded() && zipped.succeeded();
            std::error_code ec;
            for (const auto& file : {ours, theirs, zip, source}) fs::remove(file, ec);
        }
    }
    std::printf("worst kavrin / 7z: time %.2f, peak memory %.2f (goal: at most 1.3 each)\n", worstTime, worstMemory);
    std::error_code ec;
    fs::remove_all(work, ec);
    return allOk ? 0 : 1;
}
