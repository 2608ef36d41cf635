#include <gtest/gtest.h>

#include "foundation/settings/settings.h"
#include "scanner/scanner.h"
#include "support/capture_sink.h"

namespace kavrin {
namespace {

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
    EXPECT_FALSE(scanner.fix || scanner.sha1Mode || scanner.newScan || scanner.backupAsAddPath ||
                 scanner.addPathRemove || scanner.chdVersionBadDumps);
    EXPECT_EQ(scanner.archiveCounts, (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
    EXPECT_EQ(scanner.looseCounts, (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
    EXPECT_EQ(scanner.sampleExtensions, (std::vector<std::string>{".wav", ".flac"}));
    ASSERT_TRUE(scanner.getProgressBar());
    ASSERT_TRUE(scanner.getCancelHandler());
    EXPECT_FALSE(scanner.getCancelHandler()->isCancelled());
    EXPECT_TRUE(scanner.getLogger());  // usable before the front end hands one over
}

TEST(ScannerConfig, TextsAreNormalised) {
    Scanner scanner(nullptr, defaultSettings());
    scanner.setFilter("  ^(pac|ms).* \t");
    EXPECT_EQ(scanner.filter, "^(pac|ms).*");
    scanner.setUnneededMask(" a b ");
    EXPECT_EQ(scanner.unneededMask, "a b");

    struct ModeCase {
        const char* text;
        int mode;
        const char* name;
    };
    for (auto c : {ModeCase{"full", 1, "full"}, ModeCase{"standalone", 2, "standalone"},
                   ModeCase{"nonmerged", 3, "nonmerged"}, ModeCase{"split", 0, "split"}, ModeCase{"Full", 0, "split"},
                   ModeCase{"", 0, "split"}}) {
        scanner.setMergeMode(c.text);
        EXPECT_EQ(scanner.mergeMode, c.mode) << c.text;
        EXPECT_EQ(scanner.getMergeModeName(), c.name) << c.text;
    }
    scanner.mergeMode = 7;
    EXPECT_EQ(scanner.getMergeModeName(), "unknown");

    scanner.setFilterMode("hard");
    EXPECT_EQ(scanner.filterMode, FilterMode::Hard);
    scanner.setFilterMode("Hard");
    EXPECT_EQ(scanner.filterMode, FilterMode::Soft);
}

TEST(ScannerConfig, FixSourcesAreSharedPerFileAndAddFilesAnswerFalse) {
    Scanner scanner(nullptr, defaultSettings());
    FileInfo fromSet("/roms/a.zip", "x.bin", true, false, FileTag::ValidSet);
    EXPECT_TRUE(scanner.addFixSource(makeItemKey("b", "x.bin"), fromSet));
    EXPECT_TRUE(scanner.addFixSource(makeItemKey("c", "y.bin"), FileInfo("/roms/a.zip", "x.bin", false, false, "other")));
    // One file, one object, with the fields of its first registration.
    ASSERT_EQ(scanner.fixSourcesByPath.size(), 1u);
    EXPECT_EQ(scanner.fixSourcesByItem.at("c/y.bin").front()->tag, FileTag::ValidSet);
    EXPECT_EQ(scanner.fixSourcesByItem.at("c/y.bin").front(), scanner.fixSourcesByItem.at("b/x.bin").front());

    FileInfo added("", "/add/x.bin", false, false, FileTag::AddFile);
    EXPECT_TRUE(scanner.addFixSource("d/x.bin", added));
    EXPECT_FALSE(scanner.addFixSource("d\\x.bin", FileInfo("", "/add/other.bin")));
    EXPECT_EQ(scanner.fixSourcesByItem.at("d/x.bin").size(), 2u);
    EXPECT_TRUE(scanner.hasFixSource("d//x.bin"));
    EXPECT_FALSE(scanner.hasFixSource("e/x.bin"));
}

}  // namespace
}  // namespace kavrin
