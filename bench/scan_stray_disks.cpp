// A plain scan (no fix) of a collection of zip sets, one of which needs a
// disk image, with and without stray archives of large members named like
// disk images (zeros, and the needed image) at the top of the rom path. The
// scan tells the images by their headers: it should write next to nothing
// to its temporary folder and take about as long with the strays as
// without them.
//
// Usage: bench_scan_stray_disks [sets, default 2000] [MiB per stray member, default 256]
//
// Each scan runs in a child process; the parent samples the bytes in the
// run's temporary folder every millisecond and prints the largest sum it saw
// and what the run left there, with the wall and processor times and their
// ratios.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench_program.h"
#include "bench_scanner.h"
#include "foundation/archives/archive_bit7z.h"
#include "foundation/archives/archive_zip.h"
#include "foundation/archives/sevenzip/library.h"
#include "foundation/common/hash.h"
#include "foundation/common/logging.h"
#include "foundation/settings/settings.h"
#include "model/datfile_open.h"
#include "scanner/scanner.h"

using namespace kavrin;
namespace fs = std::filesystem;

namespace {

// Runs of each scan; the best is shown.
constexpr int kRounds = 7;

const std::string kDiskSha1 = "0123456789abcdef0123456789abcdef01234567";

// A version 5 disk image header recording kDiskSha1, then filler.
std::string diskImage() {
    std::string bytes(4096, '\x5a');
    std::memcpy(bytes.data(), "MComprHD", 8);
    const unsigned char length[4] = {0, 0, 0, 124};
    const unsigned char version[4] = {0, 0, 0, 5};
    std::memcpy(bytes.data() + 8, length, 4);
    std::memcpy(bytes.data() + 12, version, 4);
    for (std::size_t i = 0; i < 20; ++i)
        bytes[84 + i] = static_cast<char>(std::stoi(kDiskSha1.substr(2 * i, 2), nullptr, 16));
    return bytes;
}

bool addStaged(Archive& archive, const fs::path& stage, const std::vector<std::pair<std::string, std::string>>& members,
               const std::vector<std::pair<std::string, std::uint64_t>>& zeros) {
    std::vector<AddPair> items;
    for (const auto& [name, content] : members) {
        std::ofstream(stage / name, std::ios::binary) << content;
        items.emplace_back(stage / name, name);
    }
    for (const auto& [name, size] : zeros) {
        std::ofstream(stage / name, std::ios::binary).close();
        fs::resize_file(stage / name, size);  // a sparse file of zeros
        items.emplace_back(stage / name, name);
    }
    return archive.addFiles(items);
}

void generate(const fs::path& root, int sets, std::uint64_t strayBytes) {
    auto logger = makeNullLogger();
    for (auto folder : {"roms", "backup", "stage", "strays", "tmp"}) fs::create_directories(root / folder);
    std::string xml = "<mame>\n<machine name=\"disked\"><disk name=\"hd\" sha1=\"" + kDiskSha1 + "\"/></machine>\n";
    for (int set = 0; set < sets; ++set) {
        auto name = "set" + std::to_string(set);
        xml += "<machine name=\"" + name + "\">";
        std::vector<std::pair<std::string, std::string>> members;
        for (int rom = 0; rom < 3; ++rom) {
            std::string content = name + " rom " + std::to_string(rom) + " ";
            content.resize(512 + (set * 7 + rom * 13) % 512, static_cast<char>('a' + rom));
            auto romName = "rom" + std::to_string(rom) + ".bin";
            xml += "<rom name=\"" + romName + "\" size=\"" + std::to_string(content.size()) + "\" crc=\"" +
                   hashTextOfBytes<HashCRC32>(content) + "\" sha1=\"" + hashTextOfBytes<HashSHA1>(content) + "\"/>";
            members.emplace_back(romName, content);
        }
        xml += "</machine>\n";
        ArchiveZip zip(root / "roms" / (name + ".zip"), logger);
        if (!addStaged(zip, root / "stage", members, {})) std::exit(1);
    }
    xml += "</mame>\n";
    std::ofstream(root / "datfile.xml", std::ios::binary) << xml;

    ArchiveZip zip(root / "strays" / "old disks.zip", logger);
    ArchiveBit7z sevenZip(root / "strays" / "more disks.7z", logger);
    sevenZip.setCompressionLevel("fast");
    if (!addStaged(zip, root / "stage", {{"hd.chd", diskImage()}},
                   {{"a.chd", strayBytes}, {"b.chd", strayBytes}, {"c.chd", strayBytes}}) ||
        !addStaged(sevenZip, root / "stage", {}, {{"d.chd", strayBytes}})) {
        std::fprintf(stderr, "can't write the stray archives\n");
        std::exit(1);
    }
    fs::remove_all(root / "stage");
}

// One plain scan, in the calling (child) process.
bool scan(const fs::path& root) {
    auto made = benchScanner(root, makeNullLogger());
    if (!made) return false;
    Scanner& scanner = *made;
    scanner.newScan = true;
    scanner.setScanFile(root / "scans" / "result.xml");
    scanner.setFixdatFile(root / "fixdats" / "result.xml");
    if (!scanner.setPaths({(root / "roms").string()}, {}, (root / "backup").string(), {}, root)) return false;
    if (scanner.run() != RunOutcome::Ran) return false;
    // With the strays there, the result names the image in the stray zip
    // as the source of the missing disk.
    if (!fs::exists(root / "roms" / "old disks.zip")) return true;
    std::ifstream in(root / "scans" / "result.xml", std::ios::binary);
    const std::string result((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const bool found = result.find("fixable") != std::string::npos && result.find("old disks.zip") != std::string::npos;
    if (!found) std::fprintf(stderr, "the result names no disk image of the stray zip\n");
    return found;
}

std::uintmax_t bytesBelow(const fs::path& folder) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sizeError;
        if (it->is_regular_file(sizeError)) {
            const auto size = it->file_size(sizeError);
            if (!sizeError) total += size;
        }
    }
    return total;
}

struct Measured {
    RunFigures figures;
    std::uintmax_t tempPeak = 0;
    std::uintmax_t tempLeft = 0;
};

Measured measure(const fs::path& root) {
    fs::remove_all(root / "tmp");
    fs::create_directories(root / "tmp");
    std::atomic<bool> done{false};
    std::atomic<std::uintmax_t> peak{0};
    std::thread sampler([&] {
        while (!done) {
            const auto now = bytesBelow(root / "tmp");
            if (now > peak) peak = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    Measured m;
    m.figures = runInChild([&] { return scan(root); });
    done = true;
    sampler.join();
    m.tempLeft = bytesBelow(root / "tmp");
    m.tempPeak = std::max<std::uintmax_t>(peak, m.tempLeft);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const int sets = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 2000;
    const std::uint64_t strayMiB = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 256;
    if (!loadSevenZipLibrary()) {
        std::fprintf(stderr, "can't load the 7-Zip library\n");
        return 1;
    }
    const auto root = fs::temp_directory_path() / ("kavrin_bench_stray_disks_" + std::to_string(getpid()));
    std::printf("generating %d zip sets and stray archives of 4 x %llu MiB members in %s\n", sets,
                static_cast<unsigned long long>(strayMiB), root.c_str());
    std::fflush(stdout);
    generate(root, sets, strayMiB << 20);
    std::uintmax_t strayFileBytes = 0;
    for (const auto& entry : fs::directory_iterator(root / "strays")) strayFileBytes += entry.file_size();
    std::printf("stray archives: %.1f KiB on disk, %llu MiB unpacked\n", strayFileBytes / 1024.0,
                static_cast<unsigned long long>(4 * strayMiB));

    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) > 0) std::printf("load before: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    std::printf("%-22s %9s %9s %14s %16s %16s\n", "plain scan", "wall [s]", "cpu [s]", "peak RSS [MiB]",
                "temp peak [KiB]", "temp left [KiB]");
    int failures = 0;
    double seconds[2] = {0, 0};
    double cpuSeconds[2] = {0, 0};
    for (int withStrays = 0; withStrays < 2; ++withStrays) {
        if (withStrays)
            for (const auto& entry : fs::directory_iterator(root / "strays"))
                fs::rename(entry.path(), root / "roms" / entry.path().filename());
        // The best of several runs: the machine's other work only adds time,
        // and on a loaded machine a scan of a fraction of a second may lose
        // its core for a good part of it.
        Measured best;
        double leastCpu = 0;
        for (int round = 0; round < kRounds; ++round) {
            auto m = measure(root);
            if (!m.figures.succeeded()) ++failures;
            if (round == 0 || m.figures.cpuSeconds < leastCpu) leastCpu = m.figures.cpuSeconds;
            if (round == 0 || m.figures.seconds < best.figures.seconds) {
                const auto peak = std::max(best.tempPeak, m.tempPeak);
                best = m;
                best.tempPeak = peak;
            } else {
                best.tempPeak = std::max(best.tempPeak, m.tempPeak);
            }
        }
        seconds[withStrays] = best.figures.seconds;
        cpuSeconds[withStrays] = leastCpu;
        std::printf("%-22s %9.3f %9.3f %14.1f %16.1f %16.1f%s\n", withStrays ? "with stray archives" : "without them",
                    best.figures.seconds, leastCpu, best.figures.peakKiB / 1024.0, best.tempPeak / 1024.0,
                    best.tempLeft / 1024.0, best.figures.succeeded() ? "" : "  (failed)");
    }
    std::printf("time with strays / without: %.2fx wall, %.2fx cpu (best of %d each)\n",
                seconds[0] > 0 ? seconds[1] / seconds[0] : 0.0, cpuSeconds[0] > 0 ? cpuSeconds[1] / cpuSeconds[0] : 0.0,
                kRounds);
    if (getloadavg(load, 3) > 0) std::printf("load after: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    std::error_code ec;
    fs::remove_all(root, ec);
    return failures == 0 ? 0 : 1;
}
