// Runs `kavrin scan` over a generated collection of zip sets against its
// datfile and prints the wall time and peak memory of a first scan, of a
// fastscan rerun and of a scan with SHA1 checks.
//
//   bench_scan_cli [sets=5000] [path of kavrin]
//
// Two sets in a hundred are missing and one in a hundred lacks a rom, so the
// fastscan rerun has sets to look at again.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "bench_program.h"
#include "foundation/archives/archive_zip.h"
#include "foundation/common/hash.h"
#include "foundation/common/logging.h"

namespace fs = std::filesystem;
using namespace kavrin;

namespace {

// Writes the datfile and the rom folder (zips made by the engine's own zip
// code); returns the datfile path.
fs::path generateCollection(const fs::path& root, int sets) {
    fs::remove_all(root);
    fs::create_directories(root / "roms");
    fs::create_directories(root / "backup");
    fs::create_directories(root / "stage");
    auto logger = makeNullLogger();
    std::mt19937 random(12345);
    std::string dat = "<?xml version=\"1.0\"?>\n<mame build=\"bench\">\n";
    for (int i = 0; i < sets; ++i) {
        auto name = fmt::format("set{:05d}", i);
        std::vector<AddPair> members;
        dat += fmt::format("\t<machine name=\"{}\">\n\t\t<description>Set {}</description>\n\t\t<year>1990</year>\n"
                           "\t\t<manufacturer>Bench</manufacturer>\n",
                           name, i);
        for (int r = 0; r < 3; ++r) {
            auto romName = fmt::format("{}.{}", name, r);
            std::string data(1024 + (random() % 3072), '\0');
            for (auto& c : data) c = static_cast<char>(random());
            dat += fmt::format("\t\t<rom name=\"{}\" size=\"{}\" crc=\"{}\" sha1=\"{}\"/>\n", romName, data.size(),
                               hashTextOfBytes<HashCRC32>(data), hashTextOfBytes<HashSHA1>(data));
            auto staged = root / "stage" / romName;
            std::ofstream(staged, std::ios::binary) << data;
            members.emplace_back(staged, romName);
        }
        dat += "\t</machine>\n";
        if (i % 50 == 7) continue;            // missing set
        if (i % 100 == 3) members.pop_back();  // set lacking a rom
        ArchiveZip zip(root / "roms" / (name + ".zip"), logger);
        if (!zip.addFiles(members)) {
            std::fprintf(stderr, "can't write %s\n", name.c_str());
            std::exit(1);
        }
    }
    fs::remove_all(root / "stage");
    dat += "</mame>\n";
    auto datPath = root / "bench.xml";
    std::ofstream(datPath) << dat;
    return datPath;
}

// Machines with at least one issue in a result file, or -1 if it can't be read.
int machinesWithIssues(const fs::path& result) {
    pugi::xml_document document;
    if (!document.load_file(result.c_str())) return -1;
    int count = 0;
    for (auto machine : document.select_nodes("//machine"))
        if (machine.node().child("issue")) ++count;
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    int sets = argc > 1 ? std::atoi(argv[1]) : 5000;
    if (sets <= 0) sets = 5000;
    fs::path installed = benchedProgram(argc, argv);
    if (installed.empty()) return 1;
    auto root = fs::temp_directory_path() / fmt::format("kavrin-bench-scan-{}", getpid());
    auto generateStart = std::chrono::steady_clock::now();
    auto dat = generateCollection(root, sets);
    std::printf("collection: %d zip sets in %s, generated in %.1f s\n", sets, root.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - generateStart).count());

    auto kavrin = placeBenchedProgram(installed, root);
    std::error_code ec;
    auto scanFile = root / "bin" / "scans" / "bench.xml";

    std::vector<std::string> base = {kavrin.string(), "scan", "-x", dat.string(), "--rp", (root / "roms").string(),
                                     "--bp", (root / "backup").string()};
    struct Step {
        const char* what;
        std::vector<std::string> extra;
    };
    const Step steps[] = {{"first scan", {}}, {"fastscan rerun", {}}, {"--sha1 scan", {"--sha1"}}};
    std::printf("%-16s %10s %14s %18s\n", "run", "wall [s]", "peak RSS [MiB]", "sets with issues");
    int failures = 0;
    for (const auto& step : steps) {
        auto args = base;
        args.insert(args.end(), step.extra.begin(), step.extra.end());
        auto figures = runKavrin(args);
        bool ok = figures.succeeded();
        int issues = machinesWithIssues(scanFile);
        failures += ok && issues >= 0 ? 0 : 1;
        std::printf("%-16s %10.2f %14.1f %18d%s\n", step.what, figures.seconds,
                    static_cast<double>(figures.peakKiB) / 1024.0, issues, ok ? "" : "  (failed)");
    }
    fs::remove_all(root, ec);
    return failures == 0 ? 0 : 1;
}
