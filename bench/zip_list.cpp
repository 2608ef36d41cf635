// Archives listed per second: 10,000 small zips, central directory only.
#include <cstdio>
#include <vector>

#include "bench/zip_bench_util.h"
#include "foundation/archives/archive_zip.h"
#include "foundation/archives/zip/zip_writer.h"

using namespace kavrin;

// Writes the zips, then times two ways of listing them, through ArchiveZip and through the bare
// ZipReader; the gap between the two is what the upper class costs.
int main() {
    bench::ScratchDir dir("list");
    constexpr int kArchives = 10000;
    constexpr int kMembers = 6;
    std::vector<std::filesystem::path> paths;
    for (int a = 0; a < kArchives; ++a) {
        auto path = dir.path() / ("set" + std::to_string(a) + ".zip");
        zip::ZipWriter writer(path);
        for (int m = 0; m < kMembers; ++m) {
            // Members are tiny (512 to 832 bytes), as their data isn't asked for when listing; a *
            // 7 + m gives each a different seed.
            const std::string data = bench::romLikeData(512 + 64 * m, static_cast<unsigned>(a * 7 + m));
            writer.addBuffer("rom" + std::to_string(m) + ".bin", data.data(), data.size(), zip::Compression{}, 1700000000);
        }
        writer.commit(-1, false);
        paths.push_back(path);
    }
    auto logger = makeNullLogger();
    std::size_t members = 0;
    double best = 1e9, bestLayer = 1e9;
    for (int round = 0; round < 3; ++round) {
        auto start = std::chrono::steady_clock::now();
        for (const auto& p : paths) {
            ArchiveZip archive(p, logger);
            members += archive.getEntryCount();
        }
        best = std::min(best, bench::secondsSince(start));
        // The clock is started again so that the reader's loop is not charged for the ArchiveZip
        // loop before it.
        start = std::chrono::steady_clock::now();
        for (const auto& p : paths) {
            zip::ZipReader reader(p);
            members += reader.members().size();
        }
        bestLayer = std::min(bestLayer, bench::secondsSince(start));
    }
    // The leading 6 is three rounds times two ways of listing, not kMembers: 6 * 10000 * 6 makes
    // 360000. A mismatch is printed, but the figures still follow.
    if (members != 6ull * kArchives * kMembers) std::printf("unexpected member count %zu\n", members);
    std::printf("listing %d zips of %d members (central directory only)\n", kArchives, kMembers);
    // A best round of 0.5 s prints 20000 archives/s and 50.0 us each.
    std::printf("  ArchiveZip load:  %.0f archives/s (%.1f us each)\n", kArchives / best, best / kArchives * 1e6);
    std::printf("  zip layer only:   %.0f archives/s (%.1f us each)\n", kArchives / bestLayer, bestLayer / kArchives * 1e6);
    return 0;
}
