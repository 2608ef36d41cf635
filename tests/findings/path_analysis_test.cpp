// The walk over the rom and sample paths: set places, intermediate folders,
// the filter, and the predominant container kind.
#include "findings/findings_support.h"

namespace kavrin::test {
namespace {

// Real archives, folders and disk images are laid below dir, and the tests check what Scanner
// records of them. Most stop after walk(), before the entries it found are tested, so
// foundRomEntries still holds what the walk could not place. SetNotOnDisk runs a whole scan
// because it checks the record of each machine, and PredominantContainerKind needs no files, as it
// sets the counts by hand. Pattern, filter, progress bar and cancel handler are set between
// makeScanner() and walk().
const std::string R = "a rom of pacman";
const std::string S = "a rom of galaxian";

class PathAnalysis : public FindingsTest {
protected:
    // Both machines share one manufacturer, so a pattern built on it leads both sets to the same
    // folder, Namco.
    std::string datfile() {
        return "<mame><machine name=\"pacman\"><manufacturer>Namco</manufacturer>" + romXml("r.bin", R) +
               "</machine><machine name=\"galaxian\"><manufacturer>Namco</manufacturer>" + romXml("s.bin", S) +
               "</machine></mame>";
    }
    // Runs only the first two stages by hand, then returns to the folder kept in previous. The
    // error_code overload keeps a failed return from throwing out of the test.
    void walk() {
        scanner->prepare();
        scanner->analyzePaths();
        std::error_code ec;
        fs::current_path(previous, ec);
    }
};

TEST_F(PathAnalysis, EveryContainerAtTheSetsPlaceIsALocation) {
    makeZip(dir / "roms/pacman.zip", {{"r.bin", R}});
    make7z(dir / "roms/pacman.7z", {{"r.bin", R}});
    makeFolder(dir / "roms/pacman", {{"r.bin", R}});
    makeZip(dir / "roms2/pacman.zip", {{"r.bin", R}});
    // The datfile gives galaxian a rom and no disk, yet the folder still becomes its location: the
    // walk goes by the set's name, not by a match of content.
    auto chd = makeChd(dir / "roms/galaxian/g.chd", std::string(4096, 'g'));
    makeChd(dir / "roms/galaxian.chd", std::string(4096, 'h'));
    // roms2 is passed before roms, so the preferred path expected below can't come from the order
    // given.
    makeScanner(datfile(), "split", {}, {}, {"roms2", "roms"});
    walk();

    auto locations = scanner->romSetLocations.at("pacman");
    // The order in which locations are found is no part of the check, so they are sorted before
    // comparing.
    std::sort(locations.begin(), locations.end());
    EXPECT_EQ(locations, (std::vector<std::string>{path("roms/pacman"), path("roms/pacman.7z"), path("roms/pacman.zip"),
                                                   path("roms2/pacman.zip")}));
    // The first path in sorted order holds the set's preferred place.
    EXPECT_EQ(scanner->preferredRomPaths.at("pacman"), path("roms"));
    // The two zips are roms/pacman.zip and roms2/pacman.zip: copies of one set count separately.
    EXPECT_EQ(scanner->containerTypeCounts.at(ArchiveType::Zip), 2u);
    EXPECT_EQ(scanner->containerTypeCounts.at(ArchiveType::SevenZip), 1u);
    // Only roms/pacman counts here; galaxian's folder would make it 2.
    EXPECT_EQ(scanner->containerTypeCounts.at(ArchiveType::Uncompressed), 1u);
    // A folder of disk images only: a location and the disk path, no count.
    EXPECT_EQ(scanner->romSetLocations.at("galaxian"), std::vector<std::string>{path("roms/galaxian")});
    EXPECT_EQ(scanner->preferredDiskPaths.at("galaxian"), path("roms"));
    // A disk image named like the set is an occurrence, not a location, and is tested later.
    EXPECT_EQ(scanner->romSetOccurrences.at("galaxian").size(), 2u);
    EXPECT_EQ(scanner->foundRomEntries, std::vector<std::string>{path("roms/galaxian.chd")});
    (void)chd;
}

TEST_F(PathAnalysis, IntermediateFoldersOfThePatternAreDescended) {
    makeZip(dir / "roms/Namco/pacman.zip", {{"r.bin", R}});
    // The pattern puts galaxian below Namco, so Other is never entered and the zip in it stays
    // unknown to the walk, though its name fits the set.
    makeZip(dir / "roms/Other/galaxian.zip", {{"s.bin", S}});
    makeScanner(datfile());
    scanner->setPattern("#MANUFACTURER#");
    walk();
    EXPECT_EQ(scanner->romSetLocations.at("pacman"), std::vector<std::string>{path("roms/Namco/pacman.zip")});
    EXPECT_EQ(scanner->viewBuilder->destinationFolders.at("./Namco/"),
              (std::vector<DestinationFind>{{path("roms"), false}}));
    // A folder that is no place of the layout is listed as a whole.
    EXPECT_EQ(scanner->foundRomEntries, std::vector<std::string>{path("roms/Other")});
    EXPECT_EQ(scanner->romSetLocations.count("galaxian"), 0u);
}

TEST_F(PathAnalysis, FilterModeDecidesWhetherLeftOutSetsAreListed) {
    for (auto [mode, listed] : {std::pair{"soft", false}, std::pair{"hard", true}}) {
        SCOPED_TRACE(mode);
        fs::remove_all(dir / "roms");
        makeZip(dir / "roms/pacman.zip", {{"r.bin", R}});
        makeZip(dir / "roms/galaxian.zip", {{"s.bin", S}});
        makeScanner(datfile());
        scanner->setFilter("pacman");
        scanner->setFilterMode(mode);
        walk();
        EXPECT_EQ(scanner->romSetLocations.count("galaxian"), 0u);
        EXPECT_EQ(scanner->foundRomEntries.size(), listed ? 1u : 0u);
        // Left alone, it counts with the sets; listed, it counts only once
        // its test finds a set in it.
        EXPECT_EQ(scanner->containerTypeCounts.at(ArchiveType::Zip), listed ? 1u : 2u);
    }
}

TEST_F(PathAnalysis, PredominantContainerKind) {
    // Counts are given in the order loose, zip, rar, 7z; method only shows in the text of the zip
    // kinds.
    struct Case {
        std::uint64_t loose, zip, rar, sevenZip;
        int method;
        int expected;
        const char* text;
    };
    // The highest count wins, rar aside. Ties go to 7z over zip (10 to 10) and to zip over loose
    // (5 to 5). Rar is not added to zip either: with 4 loose, 2 zip and 9 rar the result is loose,
    // where a sum of 11 would have made it zip. With nothing usable counted, zip is the default.
    const Case cases[] = {
        {12, 10, 0, 10, 0, ArchiveType::Uncompressed, "not compressed machines"},
        {0, 10, 0, 10, 0, ArchiveType::SevenZip, "7z archives"},
        // Rar archives can't be written: never the kind of a new container.
        {0, 2, 3, 0, 0, ArchiveType::Zip, "zip (deflate) archives"},
        {4, 2, 9, 0, 0, ArchiveType::Uncompressed, "not compressed machines"},
        {0, 0, 3, 0, 0, ArchiveType::Zip, "zip (deflate) archives"},
        {5, 5, 0, 0, 1, ArchiveType::Zip, "zip (zstandard) archives"},
        {0, 0, 0, 0, 0, ArchiveType::Zip, "zip (deflate) archives"},
    };
    for (const auto& c : cases) {
        // A fresh logger and scanner for each case, so that the single info line expected below is
        // this case's own.
        CapturedLogger captured;
        Scanner scanner(nullptr, nullptr);
        scanner.setLogger(captured.logger);
        scanner.compressionMethod = c.method;
        scanner.containerTypeCounts = {{ArchiveType::Uncompressed, c.loose},
                                       {ArchiveType::Zip, c.zip},
                                       {ArchiveType::Rar, c.rar},
                                       {ArchiveType::SevenZip, c.sevenZip}};
        // No path was prepared, so the walk adds nothing and the counts set above still stand when
        // the kind is chosen.
        scanner.analyzePaths();
        scanner.choosePredominantType();
        EXPECT_EQ(scanner.predominantType, c.expected) << c.text;
        EXPECT_EQ(captured.sink->texts(spdlog::level::info), std::vector<std::string>{std::string("preferring ") + c.text});
    }
}

TEST_F(PathAnalysis, SetNotOnDisk) {
    makeScanner("<mame><machine name=\"quiet\" sampleof=\"quiet\"><sample name=\"s1\"/></machine>"
                "<machine name=\"blank\"></machine></mame>");
    scan();
    // Samples only and no sample path: nothing is missing.
    EXPECT_FALSE(record("quiet").hasIssues());
    EXPECT_FALSE(record("blank").hasIssues());
    EXPECT_FALSE(scanner->missingFound);

    // The same machine, now with a sample path to look in: the set that was ignored before is
    // wholly missing.
    makeScanner("<mame><machine name=\"quiet\" sampleof=\"quiet\"><sample name=\"s1\"/></machine></mame>", "split",
                {"samples"});
    scan();
    EXPECT_TRUE(record("quiet").wholeSetMissing);
    EXPECT_EQ(keys(record("quiet").missingSamples), std::set<std::string>{"s1"});
    // Missing samples are recorded with the machine but do not raise missingFound.
    EXPECT_FALSE(scanner->missingFound);
}

}  // namespace
}  // namespace kavrin::test

namespace kavrin::test {
namespace {

// The counter is atomic so that step() may be called from several threads at once; totals has no
// such guard, so calls of init() must not overlap.
class CountingProgress final : public ProgressBar {
public:
    void step(const std::string&) override { ++steps; }
    void setText(const std::string&) override {}
    void init(std::uint64_t total) override { totals.push_back(total); }
    void setMarquee(bool, const std::string&) override {}
    std::atomic<int> steps{0};
    std::vector<std::uint64_t> totals;
};

TEST_F(PathAnalysis, StagesStopQueueingWhenCancelled) {
    // The misspelt name is no set's place, so the walk lists this zip for testing; galaxian.zip is
    // at its place and is not listed.
    makeZip(dir / "roms/pacmn.zip", {{"r.bin", R}});
    makeZip(dir / "roms/galaxian.zip", {{"s.bin", S}});
    makeScanner(datfile());
    auto progress = std::make_shared<CountingProgress>();
    auto cancel = std::make_shared<CancelFlag>();
    scanner->setProgressBar(progress);
    scanner->setCancelHandler(cancel);
    walk();
    // With no entry waiting, the checks after the cancel would hold without proving anything, so
    // the test ends here if the list is not as expected.
    ASSERT_EQ(scanner->foundRomEntries.size(), 1u);
    // Cancelled only after the walk, so that the two later stages start with work to do and the
    // flag already set.
    cancel->cancel();
    scanner->testFoundUnneeded();
    EXPECT_EQ(progress->steps, 0);
    EXPECT_TRUE(scanner->unneededFiles.empty());
    // The machine in hand is finished; later ones get no record.
    scanner->scanMachines();
    // The count runs on from 0 over both stages, so this one step belongs to the first of the
    // datfile's two machines.
    EXPECT_EQ(progress->steps, 1);
    EXPECT_EQ(scanner->machineResults.size(), 1u);
}

}  // namespace
}  // namespace kavrin::test
