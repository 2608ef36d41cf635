// Rebuilds into destinations that hold something already: what is there is
// skipped, a wrong member or file is replaced after its backup, unrelated
// archives are added to and never overwritten, and source archives that are
// exact sets are copied whole.
#include "rebuilder/rebuild_support.h"
#include "support/failing_step.h"

namespace kavrin::test {
namespace {

using Tree = std::set<std::string>;
using Lines = std::vector<std::string>;

class RebuildExisting : public RebuildTest {
protected:
    // The info lines between "optimizing" and the first writing stage.
    Lines statistics() {
        Lines out;
        bool in = false;
        for (const auto& line : infoLines()) {
            if (line == "optimizing") {
                in = true;
                continue;
            }
            if (line.ends_with("please be patient") || line == "finalizing and cleaning up") in = false;
            if (in) out.push_back(line);
        }
        return out;
    }
    bool stageRan(const std::string& line) {
        const auto lines = infoLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    const std::string dat = familyDat(std::string(40, '0'));
};

TEST_F(RebuildExisting, SecondRebuildSkipsEverything) {
    looseFiles("in", "ABC");
    for (const std::string compress : {"zip", "7z", "none"}) {
        fs::remove_all(dir / "out");
        RebuildChoices o;
        o.compress = compress;
        ASSERT_TRUE(rebuild(dat, o)) << compress;
        const auto first = tree();
        log.sink->clear();
        ASSERT_TRUE(rebuild(dat, o)) << compress;
        EXPECT_EQ(tree(), first) << compress;
        EXPECT_EQ(statistics(), (Lines{"3 files can be rebuilt to 3 roms", "3 files already exist and will be skipped"}))
            << compress;
        EXPECT_FALSE(stageRan("rebuilding files, please be patient")) << compress;
        EXPECT_TRUE(fs::is_empty(dir / "backup")) << compress;
    }
}

// A check of the destination that ends with an exception is logged with
// what it was doing, and the targets it did not look at are not written.
TEST_F(RebuildExisting, AFailedCheckWritesNothingOverItsTargets) {
    looseFiles("in", "A");
    ASSERT_TRUE(rebuild(dat));
    fs::remove(dir / "in/A.bin");
    looseFiles("in", "B");
    log.sink->clear();
    auto& r = makeRebuilder(dat, {});
    ASSERT_TRUE(pathsAccepted);
    r.setProgressBar(std::make_shared<FailingStep>("check destination files"));
    r.rebuild();
    EXPECT_EQ(tree(), Tree{"p.zip/p1=A"});
    EXPECT_TRUE(fs::exists(dir / "in/B.bin"));
    EXPECT_EQ(errorLines(), Lines{"checking the targets of " + (dir / "in/B.bin").string() +
                                  " failed due to the step broke"});
}

TEST_F(RebuildExisting, WrongMemberOrFileIsReplacedAfterItsBackup) {
    struct Case {
        std::string compress;
        std::function<void()> make;
        Tree expected;
        Tree backup;
    };
    const std::vector<Case> cases{
        {"zip", [&] { makeZip(dir / "out/p.zip", {{"p1", content("E")}, {"keep.txt", content("D")}}); },
         {"p.zip/keep.txt=D", "p.zip/p1=A", "p.zip/p2=B"}, {"p.zip/p1=E"}},
        {"none", [&] { makeFolder(dir / "out/p", {{"p1", content("E")}}); }, {"p/p1=A", "p/p2=B"}, {"p/p1=E"}},
    };
    for (const auto& c : cases) {
        reset();
        looseFiles("in", "AB");
        c.make();
        RebuildChoices o;
        o.compress = c.compress;
        ASSERT_TRUE(rebuild(dat, o)) << c.compress;
        EXPECT_EQ(tree(), c.expected) << c.compress;
        // The backup keeps the file's place below the destination.
        EXPECT_EQ(tree("backup"), c.backup) << c.compress;
        EXPECT_EQ(statistics(), (Lines{"2 files can be rebuilt to 2 roms", "1 files already exist and will be replaced"}))
            << c.compress;
    }
}

TEST_F(RebuildExisting, UnrelatedArchiveIsAddedToNotOverwritten) {
    // An exact set archive would be copied whole, but the destination archive
    // of that name holds something else already.
    makeZip(dir / "in/exact.zip", {{"p1", content("A")}, {"p2", content("B")}});
    makeZip(dir / "out/p.zip", {{"unrelated.txt", content("E")}});
    ASSERT_TRUE(rebuild(dat));
    EXPECT_EQ(tree(), (Tree{"p.zip/p1=A", "p.zip/p2=B", "p.zip/unrelated.txt=E"}));
    EXPECT_EQ(statistics(), (Lines{"2 files can be rebuilt to 2 roms"}));
    EXPECT_TRUE(fs::is_empty(dir / "backup"));
}

// Names on this file system are exact: "P.ZIP" is not "p.zip".
TEST_F(RebuildExisting, DestinationNamesDifferingInCaseAreOtherFiles) {
    looseFiles("in", "AB");
    makeZip(dir / "out/P.ZIP", {{"p1", content("A")}, {"p2", content("B")}});
    ASSERT_TRUE(rebuild(dat));
    EXPECT_EQ(tree(), (Tree{"P.ZIP/p1=A", "P.ZIP/p2=B", "p.zip/p1=A", "p.zip/p2=B"}));
}

TEST_F(RebuildExisting, ExactSetArchivesAreCopiedWhole) {
    makeZip(dir / "in/exact.zip", {{"p1", content("A")}, {"p2", content("B")}});
    makeZip(dir / "in/twin.zip", {{"p1", content("A")}, {"p2", content("B")}});
    makeZip(dir / "in/swapped.zip", {{"c1", content("D")}, {"s1", content("C")}});
    ASSERT_TRUE(rebuild(dat));
    EXPECT_EQ(tree(), (Tree{"c.zip/c1=C", "p.zip/p1=A", "p.zip/p2=B", "s.zip/s1=D"}));
    // One of the two exact archives, byte for byte.
    const auto copied = readFile(dir / "out/p.zip");
    EXPECT_TRUE(copied == readFile(dir / "in/exact.zip") || copied == readFile(dir / "in/twin.zip"));
    EXPECT_EQ(statistics(),
              (Lines{"6 files can be rebuilt to 4 roms", "1 archives can be fully copied"}));
    EXPECT_TRUE(fs::exists(dir / "in/exact.zip") && fs::exists(dir / "in/twin.zip"));
}

// A whole-copy source keeps the targets that no chosen whole copy produces:
// here the clone's archive exists already, so its exact copy is not taken,
// and the parent's exact archive must still give the clone its shared rom.
TEST_F(RebuildExisting, WholeCopySourceStillFeedsOtherSets) {
    makeZip(dir / "in/parent.zip", {{"p1", content("A")}, {"p2", content("B")}});
    makeZip(dir / "in/clone.zip", {{"p1", content("A")}, {"c1", content("C")}});
    makeZip(dir / "out/c.zip", {{"unrelated.txt", content("E")}});
    RebuildChoices o;
    o.mode = "nonmerged";
    ASSERT_TRUE(rebuild(dat, o));
    EXPECT_EQ(tree(), (Tree{"c.zip/c1=C", "c.zip/p1=A", "c.zip/unrelated.txt=E", "p.zip/p1=A", "p.zip/p2=B"}));
}

}  // namespace
}  // namespace kavrin::test
