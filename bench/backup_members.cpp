// Backup of members of no use, for growing numbers of members in one
// archive: a fix run over a set archive that holds its one rom and N members
// of no use (backed up, then removed), and the backup of an archive of no use
// whose name the backup folder holds already (its N members merge into the
// older backup archive). Prints the seconds of each; both must grow in
// proportion to N.
//
// Usage: bench_backup_members [largest N, default 70000]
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
#include "foundation/archives/zip/zip_writer.h"
#include "foundation/common/hash.h"
#include "foundation/common/logging.h"
#include "foundation/files/backup.h"
#include "foundation/settings/settings.h"
#include "model/datfile_open.h"
#include "scanner/scanner.h"

using namespace kavrin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kRom = "the one rom of the set alpha";

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// An archive of `rom` (when not empty) and `count` small members of no use.
void writeZip(const fs::path& path, const std::string& rom, int count, const std::string& prefix) {
    fs::create_directories(path.parent_path());
    zip::ZipWriter writer(path);
    if (!rom.empty()) writer.addBuffer("a.bin", rom.data(), rom.size(), {}, 1700000000);
    for (int i = 0; i < count; ++i) {
        const std::string data = prefix + " member " + std::to_string(i) + " of no use";
        writer.addBuffer(prefix + "/" + std::to_string(i) + ".bin", data.data(), data.size(), {}, 1700000000);
    }
    writer.commit(-1, false);
}

std::size_t membersOf(const fs::path& path) {
    ArchiveZip archive(path, makeNullLogger());
    return archive.getEntryCount();
}

SettingsPtr settingsIn(const fs::path& root) {
    auto settings = std::make_shared<Settings>();
    settings->load(root / "no-settings.xml");
    fs::create_directories(root / "tmp");
    settings->setValue("TempFolder", (root / "tmp").string(), false, "");
    return settings;
}

// A whole "--fix" run: the members of no use are backed up and removed.
double fixRun(const fs::path& root, int count, bool& ok) {
    writeZip(root / "roms/alpha.zip", kRom, count, "junk");
    fs::create_directories(root / "backup");
    std::ofstream(root / "datfile.xml") << "<mame><machine name=\"alpha\"><description>alpha</description>"
                                           "<rom name=\"a.bin\" size=\""
                                        << kRom.size() << "\" crc=\"" << hashTextOfBytes<HashCRC32>(kRom)
                                        << "\"/></machine></mame>\n";
    auto logger = makeNullLogger();
    auto datFile = openDatFile(root / "datfile.xml", {}, logger);
    datFile->load(true, logger);
    Scanner scanner(datFile, settingsIn(root));
    scanner.setLogger(logger);
    scanner.setPaths({(root / "roms").string()}, {}, (root / "backup").string(), {}, root);
    scanner.fix = true;
    scanner.setScanFile(root / "scans/result.xml");
    scanner.setFixdatFile(root / "fixdats/result.xml");
    const auto start = Clock::now();
    scanner.run();
    const double seconds = secondsSince(start);
    ok = membersOf(root / "roms/alpha.zip") == 1 && membersOf(root / "backup/alpha.zip") == std::size_t(count);
    return seconds;
}

// One archive of no use merged into an older backup of the same name.
double merge(const fs::path& root, int count, bool& ok) {
    writeZip(root / "roms/junk.zip", "", count, "stray");
    writeZip(root / "backup/junk.zip", "an older backup", 0, "old");
    auto logger = makeNullLogger();
    const auto start = Clock::now();
    const bool done = backupFile(FileInfo({}, (root / "roms/junk.zip").string()), ModuleScanner, root / "backup",
                                 {root / "roms"}, settingsIn(root), logger);
    const double seconds = secondsSince(start);
    ok = done && membersOf(root / "backup/junk.zip") == std::size_t(count) + 1;
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int largest = argc > 1 ? std::atoi(argv[1]) : 70000;
    loadSevenZipLibrary();
    const auto base = fs::temp_directory_path() / ("kavrin_bench_backup_members_" + std::to_string(getpid()));
    const auto program = fs::current_path();
    std::printf("%8s %22s %22s\n", "members", "fix run (backup+rm) s", "merge into backup s");
    int failures = 0;
    for (int count : {250, 500, 1000, 2000, 4000, 70000}) {
        if (count > largest) break;
        bool fixOk = false, mergeOk = false;
        const double fix = fixRun(base / ("fix" + std::to_string(count)), count, fixOk);
        const double merged = merge(base / ("merge" + std::to_string(count)), count, mergeOk);
        std::printf("%8d %22.2f %22.2f%s\n", count, fix, merged, fixOk && mergeOk ? "" : "  (not all backed up)");
        std::fflush(stdout);
        failures += !(fixOk && mergeOk);
    }
    std::error_code ec;
    fs::current_path(program, ec);
    fs::remove_all(base, ec);
    return failures == 0 ? 0 : 1;
}
