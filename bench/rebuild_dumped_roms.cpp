// A rebuild to zip from one folder of dumped roms: loose files named apart
// from their sets (dump00000.bin, ...), in no order of the sets, many of them
// feeding several sets. Watches the destination and counts how often each
// archive is written (1 is the aim: an archive rewritten per member copies
// its kept members and syncs again each time), and measures the default
// settings and --threads 1 against the ceiling: zlib's level-9 deflate of the
// same files on a thread per core, data already in memory.
//
//   bench_rebuild_dumped_roms [sets=340] [path of kavrin]
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_program.h"
#include "deflate_ceiling.h"
#include "foundation/common/hash.h"
#include "testdata/rom_like.h"

namespace fs = std::filesystem;
using namespace kavrin;

namespace {

struct Collection {
    fs::path dat;
    std::vector<std::string> contents;  // each dump's bytes
    std::uint64_t bytes = 0;
    std::size_t targets = 0;
};

// Sets of 2 to 12 roms; a third of the roms are contents of earlier sets
// (shared roms), the rest new. Every content lies once, as a dump.
Collection generate(const fs::path& root, int sets) {
    std::mt19937_64 random(2291);
    Collection c;
    fs::remove_all(root);
    fs::create_directories(root / "dumps");
    fs::create_directories(root / "backup");
    std::string dat = "<?xml version=\"1.0\"?>\n<mame build=\"bench\">\n";
    std::vector<std::pair<std::string, std::string>> hashes;  // crc, sha1 of each content
    for (int s = 0; s < sets; ++s) {
        dat += fmt::format("\t<machine name=\"set{:05d}\">\n\t\t<description>Set {}</description>\n", s, s);
        const int roms = 2 + static_cast<int>(random() % 11);
        for (int r = 0; r < roms; ++r) {
            std::size_t content;
            if (!c.contents.empty() && random() % 3 == 0) {
                content = random() % c.contents.size();
            } else {
                const std::size_t size = 2048 + random() % (256 << 10);
                c.contents.push_back(test::romLikeBytes(random, size));
                c.bytes += size;
                const auto& data = c.contents.back();
                hashes.emplace_back(hashTextOfBytes<HashCRC32>(data), hashTextOfBytes<HashSHA1>(data));
                content = c.contents.size() - 1;
            }
            dat += fmt::format("\t\t<rom name=\"{}.r{}\" size=\"{}\" crc=\"{}\" sha1=\"{}\"/>\n", s, r,
                               c.contents[content].size(), hashes[content].first, hashes[content].second);
            ++c.targets;
        }
        dat += "\t</machine>\n";
    }
    dat += "</mame>\n";
    // The dumps are numbered in an order of their own.
    std::vector<std::size_t> order(c.contents.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    for (std::size_t i = 0; i < order.size(); ++i)
        std::ofstream(root / "dumps" / fmt::format("dump{:05d}.bin", i), std::ios::binary) << c.contents[order[i]];
    c.dat = root / "bench.xml";
    std::ofstream(c.dat) << dat;
    return c;
}

// Counts, per file name, how often something is renamed into the folder
// (every archive write ends with a rename over the archive).
class WriteCounter {
public:
    explicit WriteCounter(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
        thread_ = std::thread([this] { loop(); });
    }
    std::map<std::string, int> stop() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) close(fd_);
        return counts_;
    }

private:
    void loop() {
        alignas(inotify_event) char buffer[1 << 16];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            const bool last = stop_;
            if (poll(&p, 1, 50) > 0) {
                for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;)
                    for (char* at = buffer; at < buffer + n;) {
                        const auto* event = reinterpret_cast<const inotify_event*>(at);
                        if (event->len > 0) ++counts_[event->name];
                        at += sizeof(inotify_event) + event->len;
                    }
            }
            if (last) return;
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::map<std::string, int> counts_;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    const int sets = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 340;
    const fs::path installed = benchedProgram(argc, argv);
    if (installed.empty()) return 1;
    const auto root = fs::temp_directory_path() / fmt::format("kavrin-bench-rebuild-dumps-{}", getpid());
    auto collection = generate(root, sets);
    const auto kavrin = placeBenchedProgram(installed, root);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const double mb = static_cast<double>(collection.bytes) / 1e6;
    std::printf("collection: %d sets, %zu roms from %zu dumps in one folder (%.0f MB), named apart from the sets\n",
                sets, collection.targets, collection.contents.size(), mb);
    // Packed bytes: each content once per set that holds it.
    const double ceiling = deflateAll(collection.contents, cores, collection.bytes);
    collection.contents.clear();
    collection.contents.shrink_to_fit();
    std::printf("ceiling: zlib level-9 deflate of the dumps on %u threads, in memory: %.1f MB/s\n\n", cores, ceiling);

    std::printf("%-14s %9s %10s %12s %16s %16s\n", "setting", "wall [s]", "of ceiling", "archives", "writes/archive",
                "most writes of one");
    int failures = 0;
    std::map<std::string, double> seconds;
    for (const auto& [name, extra] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"default", {}}, {"--threads 1", {"--threads", "1"}}}) {
        const auto output = root / "out";
        std::error_code ec;
        fs::remove_all(output, ec);
        fs::create_directories(output);
        std::vector<std::string> args = {kavrin.string(), "rebuild", "-x", collection.dat.string(), "-i",
                                         (root / "dumps").string(), "-o", output.string(), "--bp",
                                         (root / "backup").string(), "-c", "zip"};
        args.insert(args.end(), extra.begin(), extra.end());
        WriteCounter counter(output);
        const auto figures = runKavrin(args);
        const auto writes = counter.stop();
        failures += figures.succeeded() ? 0 : 1;
        seconds[name] = figures.seconds;
        std::size_t archives = 0, total = 0;
        int most = 0;
        for (const auto& [file, count] : writes) {
            if (fs::path(file).extension() != ".zip") continue;
            ++archives;
            total += static_cast<std::size_t>(count);
            most = std::max(most, count);
        }
        if (archives != static_cast<std::size_t>(sets)) ++failures;
        // The work the ceiling measures is the dumps' bytes once; the
        // rebuild packs shared ones again for each set.
        std::printf("%-14s %9.2f %9.0f%% %12zu %16.2f %16d%s\n", name.c_str(), figures.seconds,
                    100.0 * mb / figures.seconds / ceiling, archives,
                    archives ? static_cast<double>(total) / static_cast<double>(archives) : 0.0, most,
                    figures.succeeded() ? "" : "  (failed)");
    }
    std::printf("\nthe default takes %.2f of the time of --threads 1\n", seconds["default"] / seconds["--threads 1"]);
    std::error_code ec;
    fs::remove_all(root, ec);
    return failures == 0 ? 0 : 1;
}
