// Speed and memory of fix mode over a collection of zip sets in which every
// set has one rom under a wrong name and lacks another, which add-path zips
// supply. Prints the scan alone, the scan with its fixes, and a whole fix
// run (fixes, backup and removal of what was used, the rescan of the fixed
// sets, the result) on copies of the same collection, each in a child
// process of its own so that its peak resident memory is its own; a new
// scan afterwards checks that every set was fixed. Beside it, a whole fix
// run over a mixed collection of as many sets (folders, zip and 7z sets and
// loose files in one rom path, one set in twelve with a defect).
//
// Usage: bench_fix_sets [number of sets, default 2000]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_program.h"
#include "foundation/archives/archive_zip.h"
#include "foundation/archives/sevenzip/library.h"
#include "foundation/common/hash.h"
#include "foundation/common/logging.h"
#include "foundation/settings/settings.h"
#include "model/datfile_open.h"
#include "scanner/scanner.h"
#include "testdata/mixed_collection.h"

using namespace kavrin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRomsPerSet = 4;
constexpr int kSetsPerAddZip = 50;

std::string romContent(int set, int rom) {
    std::string text = "set " + std::to_string(set) + " rom " + std::to_string(rom) + " ";
    text.resize(256 + (set * 7 + rom * 13) % 512, static_cast<char>('a' + rom));
    return text;
}

void addOrDie(ArchiveZip& zip, const std::vector<AddPair>& items) {
    if (!zip.addFiles(items)) {
        std::fprintf(stderr, "can't write %s\n", zip.getPath().c_str());
        std::exit(1);
    }
}

// Set n holds rom0 as "old0.bin", rom1 and rom2 rightly named, and lacks
// rom3, which lies in add/pack<n / 50>.zip.
void generate(const fs::path& root, int sets) {
    auto logger = makeNullLogger();
    for (auto folder : {"roms", "add", "backup", "stage"}) fs::create_directories(root / folder);
    std::string xml = "<mame>\n";
    std::vector<AddPair> pack;
    for (int set = 0; set < sets; ++set) {
        auto name = "set" + std::to_string(set);
        xml += "<machine name=\"" + name + "\"><description>" + name + "</description>";
        std::vector<AddPair> items;
        for (int rom = 0; rom < kRomsPerSet; ++rom) {
            auto content = romContent(set, rom);
            auto romName = "rom" + std::to_string(rom) + ".bin";
            auto staged = root / "stage" / (name + "_" + romName);
            std::ofstream(staged, std::ios::binary) << content;
            if (rom == 0) items.emplace_back(staged, "old0.bin");
            else if (rom < kRomsPerSet - 1) items.emplace_back(staged, romName);
            else pack.emplace_back(staged, name + "_" + romName);
            xml += "<rom name=\"" + romName + "\" size=\"" + std::to_string(content.size()) + "\" crc=\"" +
                   hashTextOfBytes<HashCRC32>(content) + "\" sha1=\"" + hashTextOfBytes<HashSHA1>(content) + "\"/>";
        }
        ArchiveZip zip(root / "roms" / (name + ".zip"), logger);
        addOrDie(zip, items);
        if (pack.size() == kSetsPerAddZip || set + 1 == sets) {
            ArchiveZip add(root / "add" / ("pack" + std::to_string(set / kSetsPerAddZip) + ".zip"), logger);
            addOrDie(add, pack);
            pack.clear();
        }
        xml += "</machine>\n";
    }
    xml += "</mame>\n";
    std::ofstream(root / "datfile.xml", std::ios::binary) << xml;
    fs::remove_all(root / "stage");
}

struct Run {
    std::shared_ptr<DatFile> datFile;
    std::shared_ptr<Settings> settings;
};

std::unique_ptr<Scanner> makeScanner(const fs::path& root, const Run& run) {
    auto scanner = std::make_unique<Scanner>(run.datFile, run.settings);
    scanner->setLogger(makeNullLogger());
    if (!scanner->setPaths({(root / "roms").string()}, {}, (root / "backup").string(), {(root / "add").string()},
                           root))
        return nullptr;
    return scanner;
}

// The finding stages of a run.
void scan(Scanner& s) {
    s.prepare();
    s.readFastScanInformation();
    s.findIssues();
}

std::size_t completeSets(const Scanner& s) {
    std::size_t complete = 0;
    for (const auto& [name, record] : s.machineResults)
        if (!record.hasIssues()) ++complete;
    return complete;
}

enum class Mode { Scan, Fix, WholeRun, MixedRun };

// One configuration, in the calling (child) process.
int measure(const fs::path& root, int sets, Mode mode) {
    const bool fix = mode != Mode::Scan;
    loadSevenZipLibrary();
    auto logger = makeNullLogger();
    Run run{openDatFile(root / "datfile.xml", {}, logger), std::make_shared<Settings>()};
    if (!run.datFile) return 1;
    run.datFile->load(true, logger);
    run.settings->load(root / "no-settings.xml");
    run.settings->setValue("TempFolder", (root / "tmp").string(), false, "");
    auto scanner = makeScanner(root, run);
    if (!scanner) return 1;
    scanner->fix = fix;

    auto start = Clock::now();
    if (mode == Mode::WholeRun || mode == Mode::MixedRun) {
        // Of the mixed collection, only the sets some input can complete.
        const bool mixed = mode == Mode::MixedRun;
        const auto expected = mixed ? static_cast<std::size_t>(std::atoi(std::getenv("KAVRIN_BENCH_COMPLETABLE")))
                                    : static_cast<std::size_t>(sets);
        scanner->setScanFile(root / "result.xml");
        scanner->setFixdatFile(root / "fixdat.xml");
        scanner->run();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const long peak = peakResidentKiB();
        auto check = makeScanner(root, run);
        check->newScan = true;
        scan(*check);
        const auto complete = completeSets(*check);
        std::printf("%s %8.0f sets/s (%.2f s), peak %6.1f MiB; afterwards %zu of %d sets complete (%zu can be)\n",
                    mixed ? "whole fix run, mixed collection:" : "whole fix run, zip collection:  ", sets / seconds,
                    seconds, peak / 1024.0, complete, sets, expected);
        std::fflush(stdout);
        check->cleanup();
        return complete == expected ? 0 : 1;
    }
    scan(*scanner);
    double scanSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!fix) {
        std::printf("scan alone:      %8.0f sets/s (%.2f s), peak %6.1f MiB, %zu of %d sets complete\n",
                    sets / scanSeconds, scanSeconds, peakResidentKiB() / 1024.0, completeSets(*scanner), sets);
        std::fflush(stdout);
        scanner->cleanup();
        return 0;
    }
    UsedFixSources used;
    RelocatedFiles relocated;
    auto fixStart = Clock::now();
    scanner->fixSets(used, relocated);
    double fixSeconds = std::chrono::duration<double>(Clock::now() - fixStart).count();
    long peak = peakResidentKiB();
    scanner->cleanup();

    // A new scan: every set must be complete now.
    auto check = makeScanner(root, run);
    check->newScan = true;
    scan(*check);
    auto complete = completeSets(*check);
    std::printf("scan with fixes: scan %8.0f sets/s (%.2f s), fixes %8.0f sets fixed/s (%.2f s), peak %6.1f MiB;"
                " afterwards %zu of %d sets complete\n",
                sets / scanSeconds, scanSeconds, sets / fixSeconds, fixSeconds, peak / 1024.0, complete, sets);
    std::fflush(stdout);
    check->cleanup();
    return complete == static_cast<std::size_t>(sets) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int sets = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (sets <= 0) sets = 2000;
    auto base = fs::temp_directory_path() / ("kavrin_bench_fix_sets_" + std::to_string(getpid()));
    auto program = fs::current_path();
    std::printf("generating %d zip sets in %s\n", sets, base.string().c_str());
    std::fflush(stdout);
    generate(base / "master", sets);

    int failures = 0;
    for (const auto& [mode, name] : {std::pair{Mode::Scan, "scan"}, std::pair{Mode::Fix, "fix"},
                                     std::pair{Mode::WholeRun, "run"}}) {
        auto root = base / name;
        fs::copy(base / "master", root, fs::copy_options::recursive);
        pid_t child = fork();
        if (child == 0) _exit(measure(root, sets, mode));
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("%s failed\n", name);
            ++failures;
        }
        fs::remove_all(root);
    }

    // The mixed collection: folders predominate, one set in twelve has a
    // defect, some sets no input can complete.
    {
        auto root = base / "mixed";
        loadSevenZipLibrary();  // the 7z sets are written here
        bool written = false;
        auto collection = kavrin::test::writeMixedCollection(root, sets, false, makeNullLogger(), written);
        fs::rename(root / "dat.xml", root / "datfile.xml");
        fs::create_directories(root / "backup");
        const auto completable = static_cast<std::size_t>(sets) - collection.incomplete.size();
        setenv("KAVRIN_BENCH_COMPLETABLE", std::to_string(completable).c_str(), 1);
        std::printf("mixed collection of %d sets: %d folders, %d zip, %d 7z, %d loose, %d in the add path only,"
                    " %d nowhere\n",
                    sets, collection.kinds["folder"], collection.kinds["zip"], collection.kinds["7z"],
                    collection.kinds["loose"], collection.kinds["add"], collection.kinds["nowhere"]);
        std::fflush(stdout);
        pid_t child = written ? fork() : -1;
        if (child == 0) _exit(measure(root, sets, Mode::MixedRun));
        int status = 0;
        if (child > 0) waitpid(child, &status, 0);
        if (child <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("mixed run failed\n");
            ++failures;
        }
        fs::remove_all(root);
    }
    std::error_code ec;
    fs::current_path(program, ec);
    fs::remove_all(base, ec);
    return failures == 0 ? 0 : 1;
}
