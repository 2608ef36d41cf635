// Hashing throughput of one large deflate member, next to zlib's raw inflate
// of the same data.
#include <zlib.h>

#include <cstdio>
#include <vector>

#include "bench/zip_bench_util.h"
#include "foundation/archives/archive_zip.h"
#include "foundation/archives/zip/zip_writer.h"

using namespace kavrin;

// Compares three ways over one big member (bare inflate, a pass over the archive, a single entry),
// then hashes many small sets. Each figure comes from the fastest of three rounds, which keeps out
// most disturbance by other processes.
int main() {
    bench::ScratchDir dir("hash");
    constexpr std::size_t kSize = 256u << 20;
    const std::string data = bench::romLikeData(kSize, 42);
    const auto path = dir.path() / "big.zip";
    {
        zip::ZipWriter writer(path);
        writer.addBuffer("big.bin", data.data(), data.size(), zip::Compression{zip::kMethodDeflate, 9}, 1700000000);
        writer.commit(-1, false);
    }
    zip::ZipReader reader(path);
    const auto& info = reader.members()[0];
    std::printf("member: %zu MiB, deflate %.1f%% of its size\n", kSize >> 20, 100.0 * info.compressedSize / info.uncompressedSize);
    // Rates count decimal megabytes, while the size above is printed in MiB: 256 MiB are 268.4 MB
    // here.
    const double mb = static_cast<double>(kSize) / 1e6;

    // zlib alone: the compressed bytes from memory, inflated into a 256 KiB
    // buffer that is thrown away (no CRC, no hashing, no file reads).
    std::string compressed(info.compressedSize, '\0');
    reader.file().readAt(compressed.data(), compressed.size(), zip::memberDataOffset(reader.file(), info));
    double zlibBest = 1e9;
    std::vector<unsigned char> out(256 * 1024);
    for (int round = 0; round < 3; ++round) {
        auto start = std::chrono::steady_clock::now();
        z_stream z{};
        // Negative window bits select raw deflate: a zip member has no zlib header or trailer, and
        // inflate would refuse it otherwise.
        inflateInit2(&z, -MAX_WBITS);
        z.next_in = reinterpret_cast<Bytef*>(compressed.data());
        z.avail_in = static_cast<uInt>(compressed.size());
        int rc;
        do {
            // Each call writes over the same 256 KiB, so the 256 MiB take about 1024 calls. Z_OK
            // means that there is more to do; Z_STREAM_END leaves the loop.
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            rc = inflate(&z, Z_NO_FLUSH);
        } while (rc == Z_OK);
        inflateEnd(&z);
        zlibBest = std::min(zlibBest, bench::secondsSince(start));
    }

    auto logger = makeNullLogger();
    // Gives MB/s for one set of hashes, through getHashes when pass is true and through the
    // entry's getHash otherwise. Every round makes a new ArchiveZip, so none can reuse what an
    // earlier object holds, and makes it before the clock starts. A best round of 0.5 s gives
    // 268.4 / 0.5, about 537 MB/s.
    auto measure = [&](HashTypeSet wanted, bool pass) {
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
            ArchiveZip archive(path, logger);
            auto start = std::chrono::steady_clock::now();
            if (pass)
                archive.getHashes(wanted);
            else
                archive.getEntry("big.bin")->getHash(wanted);
            best = std::min(best, bench::secondsSince(start));
        }
        return mb / best;
    };
    std::printf("zlib raw inflate (memory, no CRC):          %7.0f MB/s\n", mb / zlibBest);
    std::printf("getHashes {CRC32}          (CRC checked):   %7.0f MB/s\n", measure({HashType::Crc32}, true));
    std::printf("getHashes {CRC32, SHA-1}:                   %7.0f MB/s\n", measure({HashType::Crc32, HashType::Sha1}, true));
    std::printf("entry getHash {CRC32, SHA-1, MD5}:          %7.0f MB/s\n",
                measure({HashType::Crc32, HashType::Sha1, HashType::Md5}, false));

    // The common case of a scan: many sets of small members, one pass each.
    std::vector<std::filesystem::path> sets;
    std::uint64_t bytes = 0;
    for (int a = 0; a < 1000; ++a) {
        sets.push_back(dir.path() / ("set" + std::to_string(a) + ".zip"));
        zip::ZipWriter writer(sets.back());
        for (int m = 0; m < 8; ++m) {
            // m stays below 9, so a * 9 + m gives every member a seed of its own. The sizes run
            // from 32768 to 61440 bytes, 376832 per set and about 377 MB in all.
            const std::string rom = bench::romLikeData(32768 + 4096 * m, static_cast<unsigned>(a * 9 + m));
            bytes += rom.size();
            writer.addBuffer("rom" + std::to_string(m), rom.data(), rom.size(), zip::Compression{}, 1700000000);
        }
        writer.commit(-1, false);
    }
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        auto start = std::chrono::steady_clock::now();
        // Here the construction of each archive is timed too, unlike in measure: with small sets
        // the cost per archive is part of the result.
        for (const auto& p : sets) ArchiveZip(p, logger).getHashes({HashType::Crc32, HashType::Sha1});
        best = std::min(best, bench::secondsSince(start));
    }
    // The 8000 is 1000 sets times 8 members and has to follow the bounds of the loops above.
    std::printf("getHashes {CRC32, SHA-1}, 1000 sets x 8 members of 32-60 KiB: %.0f MB/s, %.0f members/s\n",
                static_cast<double>(bytes) / 1e6 / best, 8000 / best);
    return 0;
}
