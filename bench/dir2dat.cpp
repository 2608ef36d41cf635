// Dir2Dat with SHA-1 over a generated collection of zip sets and over a
// folder of large loose files: files and members per second and MB/s of
// uncompressed data, beside the SHA-1 throughput of one core.
// MB are 10^6 bytes.
//
// Usage: bench_dir2dat [zip sets (default 5000)] [loose files of 128 MiB (default 4)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dir2dat/dir2dat.h"
#include "foundation/archives/zip/zip_writer.h"
#include "foundation/common/hash.h"
#include "foundation/common/logging.h"
#include "foundation/settings/settings.h"
#include "zip_bench_util.h"

using namespace kavrin;
namespace fs = std::filesystem;

namespace {

constexpr int kMembersPerSet = 4;
constexpr std::size_t kLooseSize = 128u << 20;

double sha1OneCore() {
    const std::string data = bench::romLikeData(256u << 20, 7);
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        auto start = std::chrono::steady_clock::now();
        HashSHA1 hash;
        hash.init();
        for (std::size_t pos = 0; pos < data.size(); pos += 8u << 20)
            hash.update(reinterpret_cast<const unsigned char*>(data.data() + pos),
                        static_cast<std::uint32_t>(std::min<std::size_t>(8u << 20, data.size() - pos)));
        hash.finalize();
        best = std::max(best, static_cast<double>(data.size()) / 1e6 / bench::secondsSince(start));
    }
    return best;
}

// The best of three runs, in seconds; the datfile is written each time.
double runDir2Dat(const fs::path& input, const fs::path& output, const std::string& threads) {
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
        Dir2Dat d(std::make_shared<Settings>());
        d.setLogger(makeNullLogger());
        d.singleFileMode = false;
        d.setThreads(threads);
        if (!d.setPaths(input.string(), output.string(), fs::current_path())) std::exit(1);
        auto start = std::chrono::steady_clock::now();
        d.run();
        best = std::min(best, bench::secondsSince(start));
        if (!d.outputWritten()) std::exit(1);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int setCount = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int looseCount = argc > 2 ? std::atoi(argv[2]) : 4;
    bench::ScratchDir dir("dir2dat");
    std::printf("hardware threads: %u\n", std::thread::hardware_concurrency());
    std::printf("SHA-1, one core, in memory:                 %7.0f MB/s\n", sha1OneCore());

    // Sets as a collection holds them: a few roms of 16-64 KiB each, deflated.
    std::uint64_t setBytes = 0;
    fs::create_directories(dir.path() / "sets");
    for (int s = 0; s < setCount; ++s) {
        zip::ZipWriter writer(dir.path() / "sets" / ("set" + std::to_string(s) + ".zip"));
        for (int m = 0; m < kMembersPerSet; ++m) {
            const std::string rom = bench::romLikeData(16384u << (m % 3), static_cast<unsigned>(s * 7 + m));
            setBytes += rom.size();
            writer.addBuffer("rom" + std::to_string(m) + ".bin", rom.data(), rom.size(), zip::Compression{},
                             1700000000);
        }
        writer.commit(-1, false);
    }
    // With the pool's own choice (a thread per hardware thread for archives)
    // and with one thread, which shows how the stage scales.
    for (const std::string& threads : std::vector<std::string>{"auto", "1"}) {
        const double seconds = runDir2Dat(dir.path() / "sets", dir.path() / "sets.xml", threads);
        std::printf("%d zip sets x %d members (%.0f MB), threads %-4s: %.2f s, %.0f sets/s, %.0f members/s, %.0f MB/s\n",
                    setCount, kMembersPerSet, static_cast<double>(setBytes) / 1e6, threads.c_str(), seconds,
                    setCount / seconds, setCount * kMembersPerSet / seconds,
                    static_cast<double>(setBytes) / 1e6 / seconds);
    }

    // Loose files: the pool takes one thread for them ("auto"); a second
    // figure with a thread per file.
    fs::create_directories(dir.path() / "loose");
    const std::string block = bench::romLikeData(kLooseSize, 11);
    for (int f = 0; f < looseCount; ++f) {
        std::ofstream out(dir.path() / "loose" / ("big" + std::to_string(f) + ".bin"), std::ios::binary);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        out.write(reinterpret_cast<const char*>(&f), sizeof f);  // files differ
    }
    const double looseMb = static_cast<double>(looseCount) * (kLooseSize + sizeof(int)) / 1e6;
    for (const std::string& threads : std::vector<std::string>{"auto", std::to_string(looseCount)}) {
        const double seconds = runDir2Dat(dir.path() / "loose", dir.path() / "loose.xml", threads);
        std::printf("%d loose files of 128 MiB, threads %-4s:   %.2f s, %.1f files/s, %.0f MB/s\n", looseCount,
                    threads.c_str(), seconds, looseCount / seconds, looseMb / seconds);
    }
    return 0;
}
