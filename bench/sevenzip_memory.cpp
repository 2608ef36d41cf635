// Peak memory of writing and reading large 7z members through the archive
// layer: a rom packed into a new 7z, a member copied from one 7z into
// another (the backup path), a 1 GiB member of zeros packed, extracted to a
// file and hashed. Each case runs in a child process of its own, so each
// figure is that case's own peak resident memory.
//
// Usage: bench_sevenzip_memory [rom MiB=128] [level=best] [threads=8] [work folder]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_program.h"
#include "foundation/archives/archive_bit7z.h"
#include "foundation/archives/sevenzip/library.h"
#include "foundation/common/logging.h"

using namespace kavrin;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

struct Figures {
    double seconds = 0;
    long peakKiB = 0;
    bool ok = false;
};

// Runs `work` with the library loaded in a child process and takes its wall
// time and peak memory.
Figures inChild(const std::function<bool()>& work) {
    const RunFigures run = runInChild([&] {
        std::string error;
        bool ok = loadSevenZipLibrary(&error) && work();
        releaseSevenZipLibrary();
        return ok;
    });
    return Figures{run.seconds, run.peakKiB, run.succeeded()};
}

// Rom-like data: runs of repeated bytes between random stretches, so that
// the encoder finds matches but the data does not collapse to nothing.
bool writeRom(const fs::path& path, std::uint64_t size) {
    std::mt19937_64 random(99);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<unsigned char> block(kMiB);
    for (std::uint64_t done = 0; done < size; done += block.size()) {
        for (std::size_t i = 0; i < block.size();) {
            const std::size_t run = 16 + random() % 240;
            const unsigned char value = static_cast<unsigned char>(random());
            const bool repeated = random() % 2 == 0;
            for (std::size_t j = 0; j < run && i < block.size(); ++j, ++i)
                block[i] = repeated ? value : static_cast<unsigned char>(random());
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        if (std::fwrite(block.data(), 1, n, f) != n) {
            std::fclose(f);
            return false;
        }
    }
    return std::fclose(f) == 0;
}

bool writeZeros(const fs::path& path, std::uint64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    return ::close(fd) == 0 && ok;
}

void report(const char* what, const Figures& f) {
    std::printf("%-44s %9.1f %16.1f%s\n", what, f.seconds, static_cast<double>(f.peakKiB) / 1024.0,
                f.ok ? "" : "  (failed)");
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t romMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 128;
    const std::string level = argc > 2 ? argv[2] : "best";
    const int threads = argc > 3 ? std::atoi(argv[3]) : 8;
    fs::path base = argc > 4 ? fs::path(argv[4]) : fs::temp_directory_path();
    fs::path work = base / ("kavrin-bench-7z-memory-" + std::to_string(getpid()));
    fs::create_directories(work);
    Logger logger = makeNullLogger();

    const fs::path rom = work / "rom.bin";
    const fs::path zeros = work / "zeros.bin";
    if (!writeRom(rom, romMiB * kMiB) || !writeZeros(zeros, 1024 * kMiB)) {
        std::fprintf(stderr, "can't write the sources in %s\n", work.c_str());
        return 1;
    }
    auto pack = [&](const fs::path& archive, const fs::path& source, const std::string& name) {
        return inChild([&] {
            ArchiveBit7z out(archive, logger);
            out.setCompressionLevel(level);
            out.setCompressionThreads(threads);
            return out.addFiles({{source, name}});
        });
    };

    std::printf("7z, level %s, %d threads; rom of %llu MiB\n", level.c_str(), threads,
                static_cast<unsigned long long>(romMiB));
    std::printf("%-44s %9s %16s\n", "case", "wall [s]", "peak RSS [MiB]");
    report("pack the rom into a new 7z", pack(work / "rom.7z", rom, "rom.bin"));
    report("copy the rom's member into another 7z", inChild([&] {
               ArchiveBit7z source(work / "rom.7z", logger);
               return source.copyFiles({{"rom.bin", "rom.bin"}}, work / "backup" / "rom.7z", work / "temp", true);
           }));
    report("pack 1 GiB of zeros into a new 7z", pack(work / "zeros.7z", zeros, "zeros.bin"));
    // For comparison: the 7z program on the same data with the dictionary
    // and threads that kavrin picks at level best.
    report("  the same by 7z a -mx9 -md=64m -mmt1", inChild([&] {
               const std::string tool = "cd " + work.string() + " && 7z a -bd -mx9 -md=64m -mmt1 tool.7z zeros.bin >/dev/null";
               return std::system(tool.c_str()) == 0;
           }));
    report("extract the 1 GiB member to a file", inChild([&] {
               ArchiveBit7z source(work / "zeros.7z", logger);
               return source.decompressFiles({{"zeros.bin", work / "out" / "zeros.bin"}});
           }));
    report("hash the 1 GiB member (CRC32, SHA-1)", inChild([&] {
               ArchiveBit7z source(work / "zeros.7z", logger);
               source.getHashes({HashType::Crc32, HashType::Sha1});
               auto entry = source.getEntry("zeros.bin");
               return entry && !entry->getSha1().empty();
           }));
    // The same member in an archive made elsewhere with the ultra level's
    // own dictionary of 256 MiB.
    const std::string foreign = "cd " + work.string() + " && 7z a -bd -mx9 -mmt2 foreign.7z zeros.bin >/dev/null";
    if (std::system(foreign.c_str()) == 0)
        report("extract it from a 7z made by 7z -mx9", inChild([&] {
                   ArchiveBit7z source(work / "foreign.7z", logger);
                   return source.decompressFiles({{"zeros.bin", work / "out2" / "zeros.bin"}});
               }));
    for (const char* archive : {"rom.7z", "backup/rom.7z", "zeros.7z"}) {
        const std::string test = "7z t -bd " + (work / archive).string() + " >/dev/null";
        if (std::system(test.c_str()) != 0) std::printf("7z t fails on %s\n", archive);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
