// Speed and memory of the per-set scan over a collection of zip sets. In
// CRC mode only the central directories are read; "--sha1" unpacks every
// member once to hash it.
//
// Usage: bench_scan_sets [number of sets, default 5000]
// The collection (four small roms per set, each zip also holding one file of
// no use) and its datfile are written to a temporary folder and removed
// afterwards. Every configuration runs in a child process of its own, so
// that its peak resident memory is its own.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "bench_program.h"
#include "bench_scanner.h"
#include "foundation/archives/archive_zip.h"
#include "foundation/common/hash.h"
#include "foundation/common/logging.h"
#include "model/view_builder.h"
#include "scanner/scanner.h"

using namespace kavrin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRomsPerSet = 4;

std::string romContent(int set, int rom) {
    std::string text = "set " + std::to_string(set) + " rom " + std::to_string(rom) + " ";
    text.resize(256 + (set * 7 + rom * 13) % 512, static_cast<char>('a' + rom));
    return text;
}

// The zips, written with the engine's own zip code, and the datfile.
void generate(const fs::path& root, int sets) {
    auto logger = makeNullLogger();
    fs::create_directories(root / "roms");
    fs::create_directories(root / "backup");
    fs::create_directories(root / "stage");
    std::string xml = "<mame>\n";
    for (int set = 0; set < sets; ++set) {
        auto name = "set" + std::to_string(set);
        xml += "<machine name=\"" + name + "\">";
        std::vector<AddPair> items;
        for (int rom = 0; rom < kRomsPerSet; ++rom) {
            auto content = romContent(set, rom);
            auto romName = "rom" + std::to_string(rom) + ".bin";
            auto staged = root / "stage" / romName;
            std::ofstream(staged, std::ios::binary) << content;
            items.emplace_back(staged, romName);
            xml += "<rom name=\"" + romName + "\" size=\"" + std::to_string(content.size()) + "\" crc=\"" +
                   hashTextOfBytes<HashCRC32>(content) + "\" sha1=\"" + hashTextOfBytes<HashSHA1>(content) +
                   "\"/>";
        }
        std::ofstream(root / "stage" / "readme.txt", std::ios::binary) << "nothing to see " << set;
        items.emplace_back(root / "stage" / "readme.txt", "readme.txt");
        ArchiveZip zip(root / "roms" / (name + ".zip"), logger);
        if (!zip.addFiles(items)) {
            std::fprintf(stderr, "can't write %s\n", name.c_str());
            std::exit(1);
        }
        xml += "</machine>\n";
    }
    xml += "</mame>\n";
    std::ofstream(root / "datfile.xml", std::ios::binary) << xml;
}

// One configuration, in the calling (child) process.
int measure(const fs::path& root, int sets, int threads, bool sha1Mode) {
    auto made = benchScanner(root, makeNullLogger());
    if (!made) return 1;
    Scanner& scanner = *made;
    scanner.setThreads(std::to_string(threads));
    scanner.sha1Mode = sha1Mode;
    if (!scanner.setPaths({(root / "roms").string()}, {}, (root / "backup").string(), {}, root)) return 1;

    scanner.prepare();
    auto start = Clock::now();
    scanner.analyzePaths();
    scanner.testFoundUnneeded();
    auto scanStart = Clock::now();
    scanner.scanMachines();
    auto scanEnd = Clock::now();
    scanner.updateMissingInformation();
    auto end = Clock::now();

    std::size_t complete = 0;
    for (const auto& [name, record] : scanner.machineResults)
        if (record.missingRoms.empty() && record.wrongNamedRoms.empty()) ++complete;
    double scanSeconds = std::chrono::duration<double>(scanEnd - scanStart).count();
    double allSeconds = std::chrono::duration<double>(end - start).count();
    std::printf("%-6s threads %d: per-set scan %8.0f sets/s, all finding stages %8.0f sets/s, peak %6.1f MiB"
                " (%zu of %d sets complete)\n",
                sha1Mode ? "sha1" : "crc", threads, sets / scanSeconds, sets / allSeconds,
                peakResidentKiB() / 1024.0, complete, sets);
    std::fflush(stdout);
    scanner.cleanup();
    return complete == static_cast<std::size_t>(sets) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int sets = argc > 1 ? std::atoi(argv[1]) : 5000;
    if (sets <= 0) sets = 5000;
    auto root = fs::temp_directory_path() / ("kavrin_bench_scan_sets_" + std::to_string(getpid()));
    auto program = fs::current_path();
    std::printf("generating %d zip sets in %s\n", sets, root.string().c_str());
    std::fflush(stdout);
    auto genStart = Clock::now();
    generate(root, sets);
    std::printf("generated in %.1f s\n", std::chrono::duration<double>(Clock::now() - genStart).count());
    std::fflush(stdout);

    int failures = 0;
    for (bool sha1Mode : {false, true}) {
        for (int threads : {1, 2, 4, 8}) {
            pid_t child = fork();
            if (child == 0) _exit(measure(root, sets, threads, sha1Mode));
            int status = 0;
            waitpid(child, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::printf("configuration %s/%d failed\n", sha1Mode ? "sha1" : "crc", threads);
                ++failures;
            }
        }
    }
    std::error_code ec;
    fs::current_path(program, ec);
    fs::remove_all(root, ec);
    return failures == 0 ? 0 : 1;
}
