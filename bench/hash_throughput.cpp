// Throughput of the CRC32, SHA-1 and MD5 calculators: over one 256 MiB
// buffer fed in 8 MiB pieces (as the file and zip readers feed them), and
// over a folder of loose files hashed through ArchiveEntryFile::getHash.
// The SHA-1 figure is set beside OpenSSL's own `openssl speed -evp sha1`
// for 16 KiB blocks. MB are 10^6 bytes, as openssl counts them.
//
// Usage: bench_hash_throughput [folder of loose files]
// Without a folder, 256 MiB of files (1024 x 256 KiB) are written to a
// temporary folder and removed afterwards.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "foundation/archives/archive_entry_file.h"
#include "foundation/common/hash.h"
#include "foundation/common/logging.h"

using namespace kavrin;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBufferSize = 256u << 20;
constexpr std::size_t kPiece = 8u << 20;
constexpr int kRounds = 3;

struct Kind {
    const char* name;
    HashTypeSet types;
};
const Kind kKinds[] = {
    {"CRC32", {HashType::Crc32}},
    {"SHA-1", {HashType::Sha1}},
    {"MD5", {HashType::Md5}},
    {"all three", {HashType::Crc32, HashType::Sha1, HashType::Md5}},
};

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double bufferRate(const std::vector<unsigned char>& buffer, const HashTypeSet& types) {
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        auto hashes = createHashes(types, {});
        initHashes(hashes);
        for (std::size_t pos = 0; pos < buffer.size(); pos += kPiece)
            updateHashes(hashes, buffer.data() + pos, std::min(kPiece, buffer.size() - pos));
        HashValueMap out;
        finalizeHashes(hashes, out);
        best = std::max(best, static_cast<double>(buffer.size()) / 1e6 / seconds(start));
    }
    return best;
}

double folderRate(const std::vector<fs::path>& files, std::uint64_t totalBytes, const HashTypeSet& types,
                  const Logger& logger) {
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        for (const auto& file : files) {
            ArchiveEntryFile entry(file, logger);
            entry.getHash(types);
        }
        best = std::max(best, static_cast<double>(totalBytes) / 1e6 / seconds(start));
    }
    return best;
}

// OpenSSL's own SHA-1 figure for 16 KiB blocks in MB/s, 0 when unavailable.
double opensslSha1Rate() {
    FILE* pipe = popen("openssl speed -evp sha1 -bytes 16384 -seconds 3 -mr 2>/dev/null", "r");
    if (!pipe) return 0;
    double bytesPerSecond = 0;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        // "+F:<n>:sha1:<bytes per second>"
        std::string text(line);
        if (text.rfind("+F:", 0) != 0) continue;
        auto colon = text.rfind(':');
        bytesPerSecond = std::strtod(text.c_str() + colon + 1, nullptr);
    }
    pclose(pipe);
    return bytesPerSecond / 1e6;
}

std::vector<fs::path> makeLooseFiles(const fs::path& folder) {
    constexpr std::size_t kFileSize = 256u << 10;
    constexpr int kFiles = 1024;
    fs::create_directories(folder);
    std::mt19937 gen(1);
    std::vector<char> data(kFileSize);
    std::vector<fs::path> files;
    for (int i = 0; i < kFiles; ++i) {
        for (auto& c : data) c = static_cast<char>(gen());
        auto path = folder / ("rom" + std::to_string(i) + ".bin");
        std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        files.push_back(path);
    }
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    auto logger = makeNullLogger();

    std::vector<unsigned char> buffer(kBufferSize);
    std::mt19937 gen(42);
    for (auto& b : buffer) b = static_cast<unsigned char>(gen());

    std::printf("256 MiB buffer, 8 MiB pieces (best of %d):\n", kRounds);
    double sha1Buffer = 0;
    for (const auto& kind : kKinds) {
        double rate = bufferRate(buffer, kind.types);
        if (kind.types == HashTypeSet{HashType::Sha1}) sha1Buffer = rate;
        std::printf("  %-10s %8.0f MB/s\n", kind.name, rate);
    }
    buffer = {};

    fs::path folder;
    bool own = argc < 2;
    std::vector<fs::path> files;
    if (own) {
        folder = fs::temp_directory_path() / ("kavrin-bench-" + std::to_string(std::random_device{}()));
        files = makeLooseFiles(folder);
    } else {
        folder = argv[1];
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::uint64_t total = 0;
    for (const auto& f : files) total += fs::file_size(f);
    // One untimed pass so that every round reads from the page cache.
    folderRate(files, total, {HashType::Crc32}, logger);

    std::printf("loose files through ArchiveEntryFile::getHash: %zu files, %.1f MiB in %s (best of %d, warm cache):\n",
                files.size(), static_cast<double>(total) / (1 << 20), folder.string().c_str(), kRounds);
    for (const auto& kind : kKinds)
        std::printf("  %-10s %8.0f MB/s\n", kind.name, folderRate(files, total, kind.types, logger));
    if (own) fs::remove_all(folder);

    double reference = opensslSha1Rate();
    if (reference > 0)
        std::printf("SHA-1: %.0f MB/s here, openssl speed -evp sha1 (16 KiB blocks) %.0f MB/s: %.1f%%\n", sha1Buffer,
                    reference, 100.0 * sha1Buffer / reference);
    else
        std::printf("SHA-1: %.0f MB/s here; openssl speed not available\n", sha1Buffer);
    return 0;
}
