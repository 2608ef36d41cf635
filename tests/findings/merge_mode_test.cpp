// A split collection of a parent and its clone scanned in each merge mode.
#include "findings/findings_support.h"

namespace kavrin::test {
namespace {

const std::string P1 = "parent only rom";
const std::string COMMON = "rom shared by parent and clone";
const std::string C1 = "clone only";

class MergeModes : public FindingsTest {
protected:
    void scanAs(const std::string& mode) {
        makeZip(dir / "roms/parent.zip", {{"p1.bin", P1}, {"common.bin", COMMON}});
        makeZip(dir / "roms/clone.zip", {{"c1.bin", C1}});
        auto xml = "<mame><machine name=\"parent\">" + romXml("p1.bin", P1) + romXml("common.bin", COMMON) +
                   "</machine><machine name=\"clone\" cloneof=\"parent\" romof=\"parent\">" + romXml("c1.bin", C1) +
                   romXml("common.bin", COMMON, "merge=\"common.bin\"") + "</machine></mame>";
        makeScanner(xml, mode);
        scan();
    }
};

TEST_F(MergeModes, SplitCollectionAsSplitIsComplete) {
    scanAs("split");
    EXPECT_FALSE(record("parent").hasIssues());
    EXPECT_FALSE(record("clone").hasIssues());
    EXPECT_TRUE(scanner->unneededFiles.empty());
}

// Non-merged and standalone clones hold the parent's roms too: the clone's
// copy is missing, and the parent's set supplies it. A standalone set in
// archives keeps what it takes from its parent in the parent's sub-folder.
TEST_F(MergeModes, SplitCollectionAsNonMergedOrStandaloneMissesParentRomsInClones) {
    for (auto [mode, item] : {std::pair{"nonmerged", "common.bin"}, std::pair{"standalone", "parent/common.bin"}}) {
        SCOPED_TRACE(mode);
        fs::remove_all(dir / "roms");
        scanAs(mode);
        EXPECT_FALSE(record("parent").hasIssues());
        auto& clone = record("clone");
        EXPECT_TRUE(clone.missingRoms.empty());
        ASSERT_EQ(keys(clone.fixableMissingRoms), std::set<std::string>{item});
        const auto& source = clone.fixableMissingRoms.at(item).source;
        EXPECT_EQ(source.tag, "VALID_SET");
        EXPECT_EQ(source.archivePath, path("roms/parent.zip"));
        EXPECT_EQ(source.name, "common.bin");
    }
}

// Fully merged, the clone's rom belongs into the parent's set; the clone's
// own archive is of no use where it lies but supplies that rom.
TEST_F(MergeModes, SplitCollectionAsFullMissesCloneRomsInTheParent) {
    scanAs("full");
    EXPECT_EQ(scanner->machineResults.count("clone"), 0u);
    auto& parent = record("parent");
    EXPECT_TRUE(parent.missingRoms.empty());
    ASSERT_EQ(parent.fixableMissingRoms.size(), 1u);
    const auto& [name, fixable] = *parent.fixableMissingRoms.begin();
    EXPECT_NE(name.find("c1.bin"), std::string::npos);
    EXPECT_EQ(fixable.source.archivePath, path("roms/clone.zip"));
    EXPECT_EQ(fixable.source.name, "c1.bin");
    EXPECT_EQ(names(scanner->unneededFiles), std::set<std::string>{path("roms/clone.zip")});
}

}  // namespace
}  // namespace kavrin::test
