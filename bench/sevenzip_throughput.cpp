// 7z archives through the 7-Zip library layer: how many small archives are
// listed per second, and the extraction and one-pass hashing throughput of a
// 100 MB 7z, set beside Debian's `7z t` on the same file. MB are 10^6 bytes
// of uncompressed data.
//
// Usage: bench_sevenzip_throughput [work folder]
// The archives are written below the folder (default: the system's
// temporary folder) and removed afterwards.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "foundation/archives/archive_bit7z.h"
#include "foundation/archives/sevenzip/library.h"
#include "foundation/common/logging.h"

using namespace kavrin;
namespace fs = std::filesystem;

namespace {

// Generated source files are packed into many small archives and one big one, and these are then
// listed, extracted and hashed against the clock. The library has to be loaded before the first
// archive object is made, and it is released after the last one has gone out of scope. Each read
// figure is the best of the rounds, while the big write is timed once. A failed step or a wrong
// entry count ends the run with exit code 1 before the results are printed.
constexpr int kSmallArchives = 200;
constexpr int kSmallMembers = 20;
constexpr std::size_t kBigFiles = 10;
constexpr std::size_t kBigFileSize = 10'000'000;
constexpr int kRounds = 3;

// Reads the steady clock, so a change of the system time during a run can't distort a figure.
double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Text-like data that compresses to roughly a third, so the decoder works.
void writeData(const fs::path& path, std::size_t size, std::mt19937& random) {
    // The array must keep 16 entries, as the index below is drawn modulo 16.
    static const char* words[] = {"rom", "set", "machine", "clone", "parent", "bios", "disk", "sample",
                                  "crc", "sha1", "merge", "driver", "status", "good", "dump", "region"};
    std::string data;
    data.reserve(size);
    while (data.size() < size) {
        data += words[random() % 16];
        data += static_cast<char>('0' + random() % 10);
        data += static_cast<char>(random() % 4 == 0 ? '\n' : ' ');
    }
    // The loop stops at or just past the size, as a word, a digit and a separator go in together:
    // at 995 of 1000 bytes, "machine" brings it to 1004, and the last 4 are cut here.
    data.resize(size);
    // The temporary stream closes at the end of this statement, so the file is complete before an
    // archive reads it.
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    if (!loadSevenZipLibrary(&error)) {
        std::fprintf(stderr, "can't load 7z.so: %s\n", error.c_str());
        return 1;
    }
    fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    fs::path work = base / ("kavrin-bench-7z-" + std::to_string(std::random_device{}()));
    fs::create_directories(work / "src");
    Logger logger = makeNullLogger();
    // The fixed seed gives the same sizes and contents in every run. The one generator is passed
    // on by reference, so each file continues the sequence and differs from the one before.
    std::mt19937 random(12345);

    // Small archives: 20 members of 1-4 KB each.
    std::vector<AddPair> members;
    for (int m = 0; m < kSmallMembers; ++m) {
        auto path = work / "src" / ("m" + std::to_string(m) + ".bin");
        // Sizes run from 1000 to 3999 bytes.
        writeData(path, 1000 + static_cast<std::size_t>(random() % 3000), random);
        members.emplace_back(path, "game/m" + std::to_string(m) + ".bin");
    }
    std::vector<fs::path> small;
    for (int i = 0; i < kSmallArchives; ++i) {
        small.push_back(work / "small" / ("set" + std::to_string(i) + ".7z"));
        ArchiveBit7z archive(small.back(), logger);
        archive.setCompressionLevel("normal");
        if (!archive.addFiles(members)) return 1;
    }
    double listRate = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        std::size_t entries = 0;
        for (auto& path : small) {
            ArchiveBit7z archive(path, logger);
            entries += archive.getEntryCount();
        }
        // 200 archives of 20 members must give 4000 entries; otherwise the rate would count
        // archives that were not fully listed.
        if (entries != static_cast<std::size_t>(kSmallArchives) * kSmallMembers) return 1;
        // The highest rate is kept, as other load on the machine can only slow a round down.
        listRate = std::max(listRate, kSmallArchives / seconds(start));
    }

    // One 100 MB archive of 10 members.
    std::vector<AddPair> bigMembers;
    for (std::size_t i = 0; i < kBigFiles; ++i) {
        auto path = work / "src" / ("big" + std::to_string(i) + ".bin");
        writeData(path, kBigFileSize, random);
        bigMembers.emplace_back(path, "big" + std::to_string(i) + ".bin");
    }
    // 10 files of 10,000,000 bytes make 100 MB, the numerator of each throughput below.
    const double totalMB = static_cast<double>(kBigFiles * kBigFileSize) / 1e6;
    fs::path big = work / "big.7z";
    auto writeStart = std::chrono::steady_clock::now();
    {
        ArchiveBit7z archive(big, logger);
        archive.setCompressionLevel("fast");
        if (!archive.addFiles(bigMembers)) return 1;
    }
    double writeRate = totalMB / seconds(writeStart);

    double extractRate = 0, hashRate = 0, toolRate = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Each round extracts into an absent folder, so no round overwrites earlier output. In the
        // first round there is nothing to remove, which is not an error.
        fs::remove_all(work / "out");
        ArchiveBit7z archive(big, logger);
        std::vector<ExtractPair> pairs;
        // The pairs are built before the clock starts, which keeps listing the entries out of the
        // extraction time.
        for (auto& e : archive.getEntries()) pairs.emplace_back(e->getName(), work / "out" / e->getName());
        auto start = std::chrono::steady_clock::now();
        if (!archive.decompressFiles(pairs)) return 1;
        extractRate = std::max(extractRate, totalMB / seconds(start));

        // A new object, loaded before the clock restarts, so the time covers the hashing and not
        // the opening.
        ArchiveBit7z hashing(big, logger);
        hashing.load();
        start = std::chrono::steady_clock::now();
        hashing.getHashes({HashType::Crc32, HashType::Sha1});
        hashRate = std::max(hashRate, totalMB / seconds(start));

        start = std::chrono::steady_clock::now();
        // This time includes starting a shell and the 7z process, which the in-process figures
        // don't have.
        if (std::system(("7z t -bd " + big.string() + " >/dev/null").c_str()) != 0) return 1;
        toolRate = std::max(toolRate, totalMB / seconds(start));
    }

    std::printf("7z listing (%d archives of %d members):  %8.0f archives/s\n", kSmallArchives, kSmallMembers,
                listRate);
    // The size is read from the archive on disk, so this has to come before the work folder is
    // removed.
    std::printf("100 MB 7z (%zu members, %.1f MB on disk, level fast):\n", kBigFiles,
                static_cast<double>(fs::file_size(big)) / 1e6);
    std::printf("  write (addFiles)                       %8.1f MB/s\n", writeRate);
    std::printf("  extract to files (decompressFiles)     %8.1f MB/s\n", extractRate);
    std::printf("  CRC32+SHA-1 in one pass (getHashes)    %8.1f MB/s\n", hashRate);
    std::printf("  7z t on the same file                  %8.1f MB/s\n", toolRate);
    fs::remove_all(work);
    releaseSevenZipLibrary();
    return 0;
}
