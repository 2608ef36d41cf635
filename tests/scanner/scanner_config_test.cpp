/*
 * Checks the state of a newly made Scanner, how its setters turn text into stored values, how it
 * registers fix sources, and which file name a datfile's result gets. Fix sources go in through
 * addFixSource() and are found again by item key, while an index by file lets several items share
 * one object. The name tests work on real folders, since resultFileName() depends on the results
 * that already lie in the scans folder.
 */
#include <gtest/gtest.h>

#include "foundation/settings/settings.h"
#include "scanner/scanner.h"
#include "foundation/common/strings.h"
#include "support/capture_sink.h"
#include "support/temp_dir.h"

namespace kavrin {
namespace {

// The path is one that should not exist, so the tests see built-in values and not the settings of
// the machine they run on.
std::shared_ptr<Settings> defaultSettings() {
    auto settings = std::make_shared<Settings>();
    settings->load("/nonexistent/settings.xml");
    return settings;
}

TEST(ScannerConfig, DefaultsOfANewScanner) {
    Scanner scanner(nullptr, defaultSettings());
    EXPECT_EQ(scanner.toolName, "scanner");
    EXPECT_EQ(scanner.threads, "auto");
    EXPECT_EQ(scanner.getCompressionLevel(), "best");
    EXPECT_EQ(scanner.mergeMode, 0);
    EXPECT_EQ(scanner.filterMode, FilterMode::Soft);
    EXPECT_EQ(scanner.predominantType, 3);
    EXPECT_EQ(scanner.chdVersion, 5);
    // One expectation covers six switches: a failure says that one of them is on, not which.
    EXPECT_FALSE(scanner.fix || scanner.sha1Mode || scanner.newScan || scanner.backupAsAddPath ||
                 scanner.addPathRemove || scanner.chdVersionBadDumps);
    EXPECT_EQ(scanner.archiveCounts, (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
    EXPECT_EQ(scanner.looseCounts, (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
    EXPECT_EQ(scanner.sampleExtensions, (std::vector<std::string>{".wav", ".flac"}));
    // An assertion, because the cancel handler is dereferenced two lines on.
    ASSERT_TRUE(scanner.getProgressBar());
    ASSERT_TRUE(scanner.getCancelHandler());
    EXPECT_FALSE(scanner.getCancelHandler()->isCancelled());
    EXPECT_TRUE(scanner.getLogger());  // usable before the front end hands one over
}

TEST(ScannerConfig, TextsAreNormalised) {
    Scanner scanner(nullptr, defaultSettings());
    // Only the outer blanks and tabs go: " a b " keeps the blank between its letters.
    scanner.setFilter("  ^(pac|ms).* \t");
    EXPECT_EQ(scanner.filter, "^(pac|ms).*");
    scanner.setUnneededMask(" a b ");
    EXPECT_EQ(scanner.unneededMask, "a b");

    struct ModeCase {
        const char* text;
        int mode;
        const char* name;
    };
    // The match is exact: "Full" and the empty text both fall back to 0, "split".
    for (auto c : {ModeCase{"full", 1, "full"}, ModeCase{"standalone", 2, "standalone"},
                   ModeCase{"nonmerged", 3, "nonmerged"}, ModeCase{"split", 0, "split"}, ModeCase{"Full", 0, "split"},
                   ModeCase{"", 0, "split"}}) {
        scanner.setMergeMode(c.text);
        EXPECT_EQ(scanner.mergeMode, c.mode) << c.text;
        EXPECT_EQ(scanner.getMergeModeName(), c.name) << c.text;
    }
    // Set directly, past setMergeMode(), to reach a number that has no name.
    scanner.mergeMode = 7;
    EXPECT_EQ(scanner.getMergeModeName(), "unknown");

    // Hard comes first, so the Soft after the unknown "Hard" is a real fallback and not just the
    // default still standing.
    scanner.setFilterMode("hard");
    EXPECT_EQ(scanner.filterMode, FilterMode::Hard);
    scanner.setFilterMode("Hard");
    EXPECT_EQ(scanner.filterMode, FilterMode::Soft);
}

TEST(ScannerConfig, FixSourcesAreSharedPerFileAndAddFilesAnswerFalse) {
    Scanner scanner(nullptr, defaultSettings());
    FileInfo fromSet("/roms/a.zip", "x.bin", true, false, FileTag::ValidSet);
    EXPECT_TRUE(scanner.addFixSource(makeItemKey("b", "x.bin"), fromSet));
    // Same archive and same name inside it as above, but another item and another tag. The tag
    // given here is dropped, because the file is already registered.
    EXPECT_TRUE(scanner.addFixSource(makeItemKey("c", "y.bin"), FileInfo("/roms/a.zip", "x.bin", false, false, "other")));
    // One file, one object, with the fields of its first registration.
    ASSERT_EQ(scanner.fixSourcesByPath.size(), 1u);
    EXPECT_EQ(scanner.fixSourcesByItem.at("c/y.bin").front()->tag, FileTag::ValidSet);
    EXPECT_EQ(scanner.fixSourcesByItem.at("c/y.bin").front(), scanner.fixSourcesByItem.at("b/x.bin").front());

    FileInfo added("", "/add/x.bin", false, false, FileTag::AddFile);
    EXPECT_TRUE(scanner.addFixSource("d/x.bin", added));
    // The false is no refusal: the file is stored as well, which makes two sources. "d//x.bin" and
    // "d/x.bin" are one key.
    EXPECT_FALSE(scanner.addFixSource("d//x.bin", FileInfo("", "/add/other.bin")));
    EXPECT_EQ(scanner.fixSourcesByItem.at("d/x.bin").size(), 2u);
    EXPECT_TRUE(scanner.hasFixSource("d//x.bin"));
    EXPECT_FALSE(scanner.hasFixSource("e/x.bin"));
}

// A datfile's result name stays within the system's 255 bytes, also where
// it takes its checksum because another datfile's result holds the plain
// name, and stays its own: found again by the next scan, apart from a
// datfile whose name begins alike.
TEST(ScannerConfig, ResultNamesStayWithinTheSystemsLimit) {
    struct Case {
        const char* name;
        std::string fileName;  // the datfile's
        bool plainTaken;       // a result of another datfile holds "<stem>.xml"
    };
    const std::string e = "\xc3\xa9";  // two bytes
    // The first two names fit as they are, but leave only 12 and 5 bytes for a checksum. The 255
    // byte names have no room even for ".xml", which would make 259. In the last one a cut after
    // an even number of bytes splits a character, as one single byte stands before the pairs.
    const std::vector<Case> cases{
        {"243 bytes, the plain name taken", std::string(239, 'a') + ".xml", true},
        {"250 bytes, the plain name taken", std::string(246, 'a') + ".xml", true},
        {"a character across the cut", std::string(240, 'a') + e + e + ".xml", true},
        {"255 bytes without an extension", std::string(255, 'b'), false},
        {"255 bytes of two-byte characters, no extension", std::string(1, 'c') + [&] {
             std::string t;
             for (int i = 0; i < 127; ++i) t += e;
             return t;
         }(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::filesystem::path scans = dir / "scans";
        std::filesystem::create_directories(scans);
        const std::filesystem::path datPath = dir / "second" / c.fileName;
        // The datfile element is what ties a result to its datfile.
        auto resultOf = [](const std::filesystem::path& datfile) {
            return "<scan><settings><datfile>" + pathText(datfile) + "</datfile></settings></scan>";
        };
        // The holder of the plain name has the same file name in another folder, so only the full
        // path tells the two datfiles apart.
        if (c.plainTaken)
            test::writeFile(scans / (std::filesystem::path(c.fileName).stem().string() + ".xml"),
                            resultOf(dir / "first" / c.fileName));
        const std::string name = resultFileName(scans, datPath);
        EXPECT_LE(name.size(), 255u) << name;
        EXPECT_TRUE(isValidUtf8(name)) << name;
        ASSERT_TRUE(name.ends_with(".xml")) << name;
        // Compared as bytes: in the last case the tenth byte is the first half of a character,
        // which does no harm here.
        EXPECT_EQ(name.substr(0, 10), c.fileName.substr(0, 10));
        // Written there, it is this datfile's result from then on.
        test::writeFile(scans / name, resultOf(datPath));
        EXPECT_EQ(resultFileName(scans, datPath), name);
        // A datfile whose name begins alike gets a name of its own.
        EXPECT_NE(resultFileName(scans, dir / "third" / c.fileName), name);
    }
}

}  // namespace
}  // namespace kavrin
