// Raw member copies per second (compressed bytes moved, nothing recompressed).
#include <cstdio>
#include <vector>

#include "bench/zip_bench_util.h"
#include "foundation/archives/archive_zip.h"
#include "foundation/archives/zip/zip_writer.h"

using namespace kavrin;

int main() {
    bench::ScratchDir dir("copy");
    constexpr int kMembers = 1000;
    const auto source = dir.path() / "source.zip";
    std::vector<std::string> names;
    {
        zip::ZipWriter writer(source);
        for (int m = 0; m < kMembers; ++m) {
            const std::string data = bench::romLikeData(16384 + 97 * m, static_cast<unsigned>(m));
            names.push_back("rom" + std::to_string(m) + ".bin");
            writer.addBuffer(names.back(), data.data(), data.size(), zip::Compression{}, 1700000000);
        }
        writer.commit(-1, false);
    }
    auto logger = makeNullLogger();
    ArchiveZip archive(source, logger);
    archive.load();

    // One call with every member into one new archive (one rewrite, one flush).
    std::vector<NamePair> pairs;
    for (const auto& n : names) pairs.emplace_back(n, "copy/" + n);
    auto start = std::chrono::steady_clock::now();
    archive.copyFiles(pairs, dir.path() / "all.zip", dir.path(), false);
    const double batch = bench::secondsSince(start);

    // One call per member, each into its own new archive, as a rebuild of
    // one-rom sets does: every call writes and flushes a whole archive.
    constexpr int kSingles = 300;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSingles; ++i)
        archive.copyFile({names[i], names[i]}, dir.path() / ("single" + std::to_string(i) + ".zip"), dir.path(), false);
    const double singles = bench::secondsSince(start);

    // The layer alone: raw copies into one archive, no flush to disk.
    zip::ZipReader reader(source);
    start = std::chrono::steady_clock::now();
    constexpr int kRounds = 10;
    for (int r = 0; r < kRounds; ++r) {
        zip::ZipWriter writer(dir.path() / "layer.zip");
        for (std::size_t i = 0; i < reader.members().size(); ++i) writer.copyRaw(reader, i, reader.members()[i].name);
        writer.commit(-1, false);
    }
    const double layer = bench::secondsSince(start);

    std::printf("raw member copies (members of 16-110 KiB, deflate)\n");
    std::printf("  copyFiles, %d members in one call:      %8.0f copies/s\n", kMembers, kMembers / batch);
    std::printf("  copyFile, one member per new archive:    %8.0f copies/s (each flushed to disk)\n", kSingles / singles);
    std::printf("  zip layer copyRaw, no flush:             %8.0f copies/s\n", kRounds * kMembers / layer);
    return 0;
}
