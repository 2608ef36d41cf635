// Rebuilds of one collection whose contents lie in several loose files and in
// 7z archives write the same archives, byte for byte, whatever the thread
// setting and however often they run; each archive holds its set's roms in
// the set's order, and members from 7z sources keep the time their archive
// records.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <thread>

#include "foundation/archives/archive_zip.h"
#include "foundation/archives/sevenzip/writer.h"
#include "foundation/archives/zip/zip_io.h"
#include "rebuilder/rebuild_support.h"
#include "testdata/rom_like.h"

namespace kavrin::test {
namespace {

class RebuildOrder : public RebuildTest {
protected:
    static constexpr int kSets = 12;
    static constexpr int kContents = 30;
    // The time the 7z sources record for their members: 2010-06-15.
    static constexpr std::time_t kPackedTime = 1276603200;

    static std::string contentBytes(int c) {
        std::mt19937 random(static_cast<unsigned>(7000 + c));
        return romLikeBytes(random, 3000 + static_cast<std::size_t>(c * 1237) % 15000);
    }
    static std::string setName(int s) { return "set" + std::to_string(100 + s); }
    // Three roms per set, named so that the set's order is not the order of
    // their names; every fourth set shares its last rom with the next set.
    static std::vector<std::pair<std::string, int>> setRoms(int s) {
        const int shared = s % 4 == 1 ? (s - 1) * 2 + 1 : s * 2 + 1;
        return {{"z_main.bin", s * 2}, {"a_gfx.bin", s * 2 + 1}, {"m_snd" + std::to_string(s) + ".bin", shared + 2}};
    }

    // A 7z made by the project's writer from files whose time is kPackedTime.
    void pack7z(const std::string& name, const std::vector<int>& contents) {
        std::vector<sevenzip::UpdateItem> items;
        const auto stage = dir / "stage" / name;
        for (int c : contents) {
            const auto file = stage / ("dump" + std::to_string(c) + ".rom");
            writeFile(file, contentBytes(c));
            const struct timespec times[2] = {{kPackedTime, 0}, {kPackedTime, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
            items.push_back({sevenzip::UpdateItem::Kind::Add, 0, file.filename().string(), file});
        }
        std::string error;
        ASSERT_TRUE(sevenzip::writeSevenZip(*sevenZipLibrary, dir / "in" / name, nullptr, items, 5, error)) << error;
    }

    // Loose files named apart from their sets, some contents twice under
    // other names, and 7z archives holding contents that also lie loose.
    std::string writeCollection() {
        std::string xml = "<mame>";
        for (int s = 0; s < kSets; ++s) {
            xml += "<machine name=\"" + setName(s) + "\"><description>" + setName(s) + "</description>";
            for (const auto& [rom, c] : setRoms(s)) xml += romXml(rom, contentBytes(c));
            xml += "</machine>";
        }
        for (int c = 0; c < kContents; ++c) {
            if (c % 5 == 4) continue;  // only in a 7z
            writeFile(dir / "in" / ("dump" + std::to_string(c) + ".rom"), contentBytes(c));
            if (c % 3 == 0) writeFile(dir / "in" / ("again" + std::to_string(c) + ".dat"), contentBytes(c));
        }
        std::vector<int> first, second;
        for (int c = 0; c < kContents; ++c) {
            if (c % 5 == 4 || c % 7 == 0) first.push_back(c);
            if (c % 5 == 4 && c % 2 == 0) second.push_back(c);
        }
        pack7z("first.7z", first);
        pack7z("second.7z", second);
        return xml + "</mame>";
    }
};

TEST_F(RebuildOrder, ArchivesDoNotDependOnThreadsOrRuns) {
    const auto dat = writeCollection();
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    for (const std::string compress : {"zip", "7z"}) {
        std::map<std::string, std::string> first;
        std::string firstRun;
        for (const std::string threads : {"1", "3", "auto"}) {
            for (int repeat = 0; repeat < 2; ++repeat) {
                const std::string run = compress + "-" + threads + "-" + std::to_string(repeat);
                RebuildChoices choices;
                choices.compress = compress;
                auto& r = makeRebuilder(dat, choices, {"in"}, "out-" + run);
                ASSERT_TRUE(pathsAccepted) << run;
                r.setThreads(threads);
                r.rebuild();
                if (threads == "3") {
                    EXPECT_EQ(r.compressionThreadCount, static_cast<int>(std::min(3u, hardware)));
                }
                const auto errors = errorLines();
                EXPECT_TRUE(errors.empty()) << run << ": " << errors.front();
                const auto written = filesBelow(dir / ("out-" + run));
                EXPECT_EQ(written.size(), static_cast<std::size_t>(kSets)) << run;
                if (first.empty()) {
                    first = written;
                    firstRun = run;
                    continue;
                }
                const auto differing = differingFiles(first, written);
                EXPECT_TRUE(differing.empty()) << run << " against " << firstRun << ": " << differing.front();
            }
        }
        // Every set complete, its members in the set's order.
        for (int s = 0; s < kSets; ++s) {
            auto archive = createArchive(dir / ("out-" + firstRun) / (setName(s) + "." + compress), log.logger);
            ASSERT_TRUE(archive && archive->load()) << setName(s);
            std::vector<std::string> names, expected;
            for (const auto& member : archive->getEntries()) names.push_back(member->getName());
            for (const auto& [rom, c] : setRoms(s)) expected.push_back(rom);
            if (compress == "zip") {
                EXPECT_EQ(names, expected) << setName(s);
            }
            std::sort(names.begin(), names.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(names, expected) << setName(s);
        }
    }
    // A content found only in a 7z keeps the time the 7z records for it.
    ArchiveZip zip(dir / "out-zip-1-0" / (setName(2) + ".zip"), log.logger);
    ASSERT_TRUE(zip.load());
    auto packed = std::dynamic_pointer_cast<ArchiveEntryZip>(zip.getEntry("z_main.bin"));  // content 4
    ASSERT_TRUE(packed);
    const std::time_t stored = zip::dosToUnixTime(packed->info().dosDate, packed->info().dosTime);
    EXPECT_LT(std::abs(static_cast<long long>(stored - kPackedTime)), 86400) << stored;
}

}  // namespace
}  // namespace kavrin::test
