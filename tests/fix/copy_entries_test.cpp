// The routine that puts every fix batch in place, called directly: names
// that differ in letter case, a stop while names are set aside, a batch the
// archive layer puts in place only in part, and moves that never replace.
#include <atomic>

#include "foundation/files/file_transfer.h"
#include "fix/fix_support.h"
#include "support/stop_at_poll.h"

namespace kavrin::test {
namespace {

const std::string A = "alpha a content";
const std::string S = "shared content";
const std::string J = "junk bearing a wanted name";


class CopyEntries : public FixTest {
protected:
    // A scanner over one folder set, scanned, ready for direct calls.
    void prepareAlpha() {
        makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A) + romXml("s.bin", S)) + "</mame>", "split", {},
                    {"add"});
        scan();
    }
    std::string alpha(const std::string& name) const { return path("roms/alpha/" + name); }
    MachineScanResult result;
    RelocatedFiles relocated;
};

// "A.BIN" and "a.bin" are two files here: the existing one is set aside,
// and a copy batch copies, whatever the letter case of its names.
TEST_F(CopyEntries, NamesDifferingInCaseAreTwoFiles) {
    makeFolder(dir / "roms/alpha", {{"A.BIN", A}, {"a.bin", J}});
    makeFolder(dir / "add", {{"s.dat", S}});
    prepareAlpha();
    ContentInventory before(roots());
    ReachedNames reached;
    EXPECT_TRUE(scanner->copyEntries(result, {{alpha("A.BIN"), alpha("a.bin")}, {path("add/s.dat"), alpha("s.bin")}},
                                     {}, {}, false, false, relocated, false, &reached));
    EXPECT_EQ(reached, (ReachedNames{alpha("a.bin"), alpha("s.bin")}));
    EXPECT_EQ(tree("roms"), contents({{"alpha/A.BIN", A}, {"alpha/a.bin", A}, {"alpha/a.bin_bak", J},
                                      {"alpha/s.bin", S}}));
    EXPECT_EQ(tree("add"), contents({{"s.dat", S}}));
    EXPECT_EQ(names(result.unneeded), std::set<std::string>{alpha("a.bin_bak")});
    ASSERT_EQ(relocated.count(alpha("a.bin")), 1u);
    EXPECT_EQ(relocated.at(alpha("a.bin")).name, alpha("a.bin_bak"));
    EXPECT_TRUE(before.missingFrom(ContentInventory(roots())).empty());
}

// A stop while names are set aside: what was set aside stays recorded, and
// nothing is put in place over names that were not.
TEST_F(CopyEntries, AStopWhileSettingAsideCopiesNothing) {
    makeFolder(dir / "roms/alpha", {{"a.bin", J}, {"s.bin", J + "2"}});
    makeFolder(dir / "add", {{"a.dat", A}, {"s.dat", S}});
    prepareAlpha();
    ContentInventory before(roots());
    scanner->setCancelHandler(std::make_shared<StopAtPoll>(2));
    ReachedNames reached;
    EXPECT_FALSE(scanner->copyEntries(result, {{path("add/a.dat"), alpha("a.bin")}, {path("add/s.dat"), alpha("s.bin")}},
                                      {}, {}, false, false, relocated, false, &reached));
    EXPECT_TRUE(reached.empty());
    EXPECT_EQ(tree("roms"), contents({{"alpha/a.bin_bak", J}, {"alpha/s.bin", J + "2"}}));
    EXPECT_EQ(names(result.unneeded), std::set<std::string>{alpha("a.bin_bak")});
    EXPECT_TRUE(before.missingFrom(ContentInventory(roots())).empty());
}

// The zip layer answers false when one pair failed, after copying the
// others: what reached the set is told apart from what did not.
TEST_F(CopyEntries, APartlyCopiedBatchTellsWhatReachedTheSet) {
    makeZip(dir / "roms/alpha.zip", {{"a.bin", A}});
    makeZip(dir / "add/pack.zip", {{"s.dat", S}});
    prepareAlpha();
    ReachedNames reached;
    EXPECT_FALSE(scanner->copyEntries(result, {{"s.dat", "s.bin"}, {"gone.dat", "g.bin"}}, path("add/pack.zip"),
                                      path("roms/alpha.zip"), true, true, relocated, false, &reached));
    EXPECT_EQ(reached, ReachedNames{"s.bin"});
    EXPECT_EQ(tree("roms"), contents({{"alpha.zip/a.bin", A}, {"alpha.zip/s.bin", S}}));
}

// A batch whose every member fails its check puts nothing in place and
// fails no change (the caller takes the next place of the content); the
// set's new archive is neither made nor read, whatever its kind.
TEST_F(CopyEntries, ABatchOfDamagedMembersMakesNoArchive) {
    for (const std::string ext : {".zip", ".7z"}) {
        SCOPED_TRACE(ext);
        for (const auto& folder : {"roms", "add"}) fs::remove_all(dir / folder);
        fs::create_directories(dir / "roms");
        makeDamaged(dir / "add/junk.zip", {{"x.dat", J}, {"a.dat", A}}, A);
        prepareAlpha();
        log.sink->clear();
        ReachedNames reached;
        EXPECT_FALSE(scanner->copyEntries(result, {{"a.dat", "a.bin"}}, path("add/junk.zip"),
                                          path("roms/alpha" + ext), true, true, relocated, false, &reached));
        EXPECT_TRUE(reached.empty());
        EXPECT_FALSE(fs::exists(dir / ("roms/alpha" + ext)));
        EXPECT_EQ(log.sink->texts(spdlog::level::err), std::vector<std::string>{});
        EXPECT_EQ(scanner->failedChanges.count(), 0u);
    }
}

// A move or rename never replaces what bears the new name.
TEST_F(CopyEntries, MovesNeverReplace) {
    writeFile(dir / "add/one", "one");
    writeFile(dir / "add/two", "two");
    std::error_code ec;
    EXPECT_FALSE(renameNoReplace(dir / "add/one", dir / "add/two", ec));
    EXPECT_EQ(ec, std::errc::file_exists);
    KnownFolders known;
    EXPECT_FALSE(moveFileNoReplace(dir / "add/one", dir / "add/two", known, log.logger));
    EXPECT_EQ(readFile(dir / "add/one"), "one");
    EXPECT_EQ(readFile(dir / "add/two"), "two");
    EXPECT_TRUE(moveFileNoReplace(dir / "add/one", dir / "add/sub/three", known, log.logger));
    EXPECT_EQ(readFile(dir / "add/sub/three"), "one");
    EXPECT_FALSE(fs::exists(dir / "add/one"));
}

}  // namespace
}  // namespace kavrin::test

namespace kavrin::test {
namespace {

// Where a set being fixed lives: an archive of a known kind where one was
// found, else a found folder of the right content, else the default place.
TEST_F(CopyEntries, DestinationOfASet) {
    const std::string chd = "MCom" + std::string(200, '\0');
    makeFolder(dir / "roms/files", {{"a.bin", A}});
    makeFolder(dir / "roms/chds", {{"d.chd", chd}});
    makeFolder(dir / "roms/mixed", {{"d.chd", chd}, {"a.bin", A}});
    fs::create_directories(dir / "roms/empty");
    prepareAlpha();
    struct Case {
        const char* title;
        std::vector<std::string> found;
        int kind;
        bool folders;  // sets are kept as folders
        std::string folder, archive;
    };
    const Case cases[] = {
        {"not on disk", {}, FixKind::Roms, false, "roms/alpha", "roms/alpha.zip"},
        {"not on disk, folders", {}, FixKind::Roms, true, "roms/alpha", ""},
        {"archive, then folder", {"roms/alpha.7z", "roms/files"}, FixKind::Roms, false, "roms/alpha", "roms/alpha.7z"},
        {"folder, then archive", {"roms/files", "roms/alpha.7z"}, FixKind::Roms, false, "roms/files", "roms/alpha.7z"},
        {"disks: only CHDs win", {"roms/mixed", "roms/chds"}, FixKind::Disks, false, "roms/chds", ""},
        {"disks: no CHD, no choice", {"roms/files"}, FixKind::Disks, false, "roms/alpha", ""},
        {"empty folder", {"roms/empty"}, FixKind::Roms, false, "roms/alpha", "roms/alpha.zip"},
        {"empty folder, folders", {"roms/empty"}, FixKind::Roms, true, "roms/empty", ""},
    };
    auto view = scanner->viewBuilder->views.at("alpha");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        scanner->romSetLocations.erase("alpha");
        for (const auto& found : c.found) scanner->romSetLocations["alpha"].push_back(path(found));
        scanner->predominantType = c.folders ? ArchiveType::Uncompressed : ArchiveType::Zip;
        auto destination = scanner->determineDestinationPath(view, path("roms"), c.kind);
        EXPECT_EQ(destination.folder, path(c.folder));
        EXPECT_EQ(destination.archive, c.archive.empty() ? "" : path(c.archive));
    }
}

}  // namespace
}  // namespace kavrin::test
