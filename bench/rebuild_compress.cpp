// How close `kavrin rebuild -c zip` of loose files comes to what the machine
// can compress. Generates a collection shaped like a real one (mostly sets
// of one to three roms, a few large sets; rom sizes from 2 KiB to 768 KiB,
// data shaped like rom images), computes the ceiling (zlib's level-9 deflate of the same
// files on a thread per core, data already in memory), then runs the
// rebuild with the default settings, with --threads 8 and with --threads 1,
// and the same again while the benchmark keeps every core busy with a
// deflate load of its own. Prints MB/s, the share of the ceiling (for the
// idle runs one measured just before each; the idle default run is made
// three times and its share is its fastest run over the highest ceiling),
// peak
// memory and the bound on members compressed ahead; checks that every run
// wrote the same bytes. With --big-roms, one set in 160 gets a rom of 64 to
// 128 MiB as well (about half the bytes), and only the idle runs are made.
//
//   bench_rebuild_compress [--big-roms] [sets=800] [path of kavrin]
//   (KAVRIN_BENCH_KEEP=1 keeps the collection for profiling)
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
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
#include "foundation/archives/zip/member_compressor.h"
#include "loose_sets.h"

namespace fs = std::filesystem;
using namespace kavrin;

namespace {

// Bytes shaped like a rom image: code (skewed byte values), tiles of
// graphics (few values, repeated tiles), copies of earlier stretches with
// changes, noise (sound, packed data) and padding.
std::string romImage(std::mt19937_64& random, std::size_t size) {
    std::string data;
    data.reserve(size + 4096);
    std::geometric_distribution<int> opcode(0.04);
    while (data.size() < size) {
        const auto kind = random() % 20;
        const std::size_t length = 64 + random() % 1024;
        if (kind < 6) {
            for (std::size_t i = 0; i < length; ++i) data += static_cast<char>(opcode(random) & 0xFF);
        } else if (kind < 12) {
            const auto palette = random();
            std::string tile;
            for (int i = 0; i < 32; ++i) tile += static_cast<char>((palette >> (4 * (random() % 16))) & 0xFF);
            for (std::size_t i = 0; i < length / 32; ++i) {
                if (random() % 4 == 0) tile[random() % 32] = static_cast<char>(random());
                data += tile;
            }
        } else if (kind < 15 && data.size() > 8192) {
            const std::size_t from = data.size() - 8192 + random() % 4096;
            for (std::size_t i = 0; i < length; ++i)
                data += random() % 64 == 0 ? static_cast<char>(random()) : data[from + i];
        } else if (kind < 18) {
            for (std::size_t i = 0; i < length; i += 8) {
                const auto word = random();
                data.append(reinterpret_cast<const char*>(&word), 8);
            }
        } else {
            data.append(16 + random() % 2048, random() % 2 ? '\xff' : '\0');
        }
    }
    data.resize(size);
    return data;
}

fs::path generate(const fs::path& root, int sets, bool bigRoms, std::uint64_t& bytes, std::size_t& files,
                  std::uint64_t& bigBytes) {
    std::mt19937_64 random(4051);
    std::mt19937_64 shape(798);
    std::vector<int> counts;
    for (int i = 0; i < sets; ++i) {
        const auto pick = shape() % 100;
        counts.push_back(pick < 41 ? 1 : pick < 61 ? 2 : pick < 73 ? 3 : 4 + static_cast<int>(shape() % 21));
    }
    bytes = 0;
    bigBytes = 0;
    files = 0;
    // Sets 80, 240, 400, ... end with a big rom.
    auto big = [&](int set) { return bigRoms && set % 160 == 80; };
    int set = 0, left = 0;
    return writeLooseSets(
        root, sets,
        [&](int i) {
            set = i;
            left = counts[static_cast<std::size_t>(i)] + (big(i) ? 1 : 0);
            return left;
        },
        [&] {
            std::size_t size;
            if (--left == 0 && big(set)) {
                size = (64u << 20) + static_cast<std::size_t>(random() % (64u << 20));
                bigBytes += size;
            } else {
                // Log-uniform between 2 KiB and 768 KiB.
                const double exponent = std::uniform_real_distribution<double>(11.0, 19.585)(random);
                size = static_cast<std::size_t>(std::exp2(exponent));
            }
            bytes += size;
            ++files;
            return romImage(random, size);
        });
}

// Every file, the largest first: the best order for the ceiling's threads.
std::vector<std::string> readAll(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return out;
}

// The machine's one-minute load average (other programs count too).
double loadAverage() {
    double load[3] = {0, 0, 0};
    return getloadavg(load, 3) > 0 ? load[0] : -1;
}

// Every core busy with deflate until stopped.
class Load {
public:
    Load(unsigned threads, const std::string& sample) {
        for (unsigned t = 0; t < threads; ++t)
            workers_.emplace_back([this, &sample] {
                z_stream z{};
                deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
                std::vector<unsigned char> out;
                while (!stop_) deflateSize(z, sample, out);
                deflateEnd(&z);
            });
    }
    ~Load() {
        stop_ = true;
        for (auto& worker : workers_) worker.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_;
};

// The ceiling, measured in a child process: the files it holds in memory
// would otherwise count in the peak memory of every later run, which
// inherits the benchmark's own.
double ceilingMBs(const fs::path& folder, unsigned threads, std::uint64_t bytes) {
    int channel[2];
    if (pipe(channel) != 0) return 0;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const double rate = deflateAll(readAll(folder), threads, bytes);
        (void)!write(channel[1], &rate, sizeof rate);
        _exit(0);
    }
    close(channel[1]);
    double rate = 0;
    if (read(channel[0], &rate, sizeof rate) != sizeof rate) rate = 0;
    close(channel[0]);
    waitpid(child, nullptr, 0);
    return rate;
}

// Each archive by name, as its size and a hash of its bytes: the bytes
// themselves held here would count in the peak memory of the later runs.
std::map<std::string, std::pair<std::size_t, std::size_t>> archives(const fs::path& folder) {
    std::map<std::string, std::pair<std::size_t, std::size_t>> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
        out[entry.path().filename().string()] = {bytes.size(), std::hash<std::string>{}(bytes)};
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const bool bigRoms = argc > 1 && std::string(argv[1]) == "--big-roms";
    if (bigRoms) {
        --argc;
        ++argv;
    }
    const int sets = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 800;
    fs::path installed = benchedProgram(argc, argv);
    if (installed.empty()) return 1;
    auto root = fs::temp_directory_path() / fmt::format("kavrin-bench-rebuild-compress-{}", getpid());
    std::uint64_t bytes = 0, bigBytes = 0;
    std::size_t fileCount = 0;
    auto dat = generate(root, sets, bigRoms, bytes, fileCount, bigBytes);
    // The collection goes to disk now: left dirty, it would be written back
    // some thirty seconds after it was made, in whichever run came then,
    // competing with it for the disk and a core.
    sync();
    const double mb = static_cast<double>(bytes) / 1e6;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf("collection: %d sets, %zu loose roms, %.0f MB (rom-image-like data, 2 KiB to 768 KiB each)\n", sets,
                fileCount, mb);
    if (bigRoms)
        std::printf("big roms of 64 to 128 MiB: %.0f MB, %.0f%% of the bytes\n", static_cast<double>(bigBytes) / 1e6,
                    100.0 * static_cast<double>(bigBytes) / static_cast<double>(bytes));
    std::printf("members compressed ahead are held up to %llu MiB (no single one above %llu MiB)\n",
                static_cast<unsigned long long>(zip::MemberCompressor::kDefaultBudget >> 20),
                static_cast<unsigned long long>(zip::MemberCompressor::kDefaultLargestHeld >> 20));
    auto kavrin = placeBenchedProgram(installed, root);

    const double ceiling = ceilingMBs(root / "loose", cores, bytes);
    std::printf("ceiling: zlib level-9 deflate on %u threads, in memory: %.1f MB/s (load average %.1f)\n\n", cores,
                ceiling, loadAverage());

    std::mt19937_64 sampleRandom(7);
    const std::string sample = romImage(sampleRandom, 512 << 10);
    struct Setting {
        std::string name;
        std::vector<std::string> extra;
    };
    const std::vector<Setting> settings = {
        {"default", {}}, {"--threads 8", {"--threads", "8"}}, {"--threads 1", {"--threads", "1"}}};
    std::map<std::string, std::pair<std::size_t, std::size_t>> reference;
    int failures = 0, differing = 0;
    std::map<std::string, double> seconds[2];
    std::map<std::string, double> ceilings;
    // Idle runs are set against a ceiling measured just before each: other
    // programs' load on a shared machine changes from minute to minute.
    std::printf("%-14s %-8s %9s %8s %9s %11s %14s %9s\n", "setting", "load", "wall [s]", "MB/s", "ceiling",
                "of ceiling", "peak RSS [MiB]", "load avg");
    const int passes = bigRoms ? 1 : 2;
    // Other programs on a shared host only ever slow a run or a ceiling
    // down, by a few percent in a minute of theirs: the idle default run,
    // the figure that matters, is made several times, and its share is its
    // fastest run over the highest of the ceilings measured before each.
    constexpr int kDefaultRepeats = 3;
    for (int loaded = 0; loaded < passes; ++loaded) {
        std::unique_ptr<Load> load;
        if (loaded) load = std::make_unique<Load>(cores, sample);
        for (const auto& setting : settings) {
            const int repeats = loaded == 0 && &setting == &settings.front() ? kDefaultRepeats : 1;
            for (int repeat = 0; repeat < repeats; ++repeat) {
                // A folder of its own per run, all removed at the end: files
                // deleted just before a run make the file system search past
                // them for every inode the run creates, a cost the ceiling never
                // pays.
                const auto output = root / fmt::format("out-{}-{}-{}", loaded, &setting - settings.data(), repeat);
                std::vector<std::string> args = {kavrin.string(), "rebuild", "-x", dat.string(), "-i",
                                                 (root / "loose").string(), "-o", output.string(), "--bp",
                                                 (root / "backup").string(), "-r", "-c", "zip"};
                args.insert(args.end(), setting.extra.begin(), setting.extra.end());
                const double against = loaded ? ceiling : ceilingMBs(root / "loose", cores, bytes);
                if (!loaded) ceilings[setting.name] = std::max(ceilings[setting.name], against);
                // The sources come from the page cache in every run, as in the ceiling.
                auto figures = runKavrin(args);
                failures += figures.succeeded() ? 0 : 1;
                auto& fastest = seconds[loaded][setting.name];
                fastest = repeat == 0 ? figures.seconds : std::min(fastest, figures.seconds);
                const double rate = mb / figures.seconds;
                std::printf("%-14s %-8s %9.2f %8.1f %9.1f %10.0f%% %14.1f %9.1f%s\n", setting.name.c_str(),
                            loaded ? "cores" : "none", figures.seconds, rate, against, 100.0 * rate / against,
                            static_cast<double>(figures.peakKiB) / 1024.0, loadAverage(),
                            figures.succeeded() ? "" : "  (failed)");
                auto written = archives(output);
                if (written.size() != static_cast<std::size_t>(sets)) ++differing;
                if (reference.empty())
                    reference = std::move(written);
                else if (written != reference)
                    ++differing;
            }
        }
    }
    const double defaultRate = mb / seconds[0]["default"];
    const double share = defaultRate / ceilings["default"];
    std::printf("\ndefault settings: %.1f MB/s, %.0f%% of the ceiling (%.1f MB/s): fastest of %d runs, highest of "
                "the ceilings measured just before each\n",
                defaultRate, 100.0 * share, ceilings["default"], kDefaultRepeats);
    for (int loaded = 0; loaded < passes; ++loaded)
        std::printf("%s: --threads 8 takes %.2f of the time of --threads 1\n", loaded ? "under load" : "idle",
                    seconds[loaded]["--threads 8"] / seconds[loaded]["--threads 1"]);
    std::uint64_t archiveBytes = 0;
    for (const auto& [name, sizeAndHash] : reference) archiveBytes += sizeAndHash.first;
    std::printf("archives written: %llu bytes, %.2f%% of the sources\n",
                static_cast<unsigned long long>(archiveBytes), 100.0 * static_cast<double>(archiveBytes) / static_cast<double>(bytes));
    std::printf("%d runs wrote archives that differ from the first run's\n", differing);
    // KAVRIN_BENCH_KEEP keeps the collection, to profile single runs on it.
    std::error_code ec;
    if (std::getenv("KAVRIN_BENCH_KEEP"))
        std::printf("collection kept in %s\n", root.string().c_str());
    else
        fs::remove_all(root, ec);
    return failures == 0 && differing == 0 ? 0 : 1;
}
