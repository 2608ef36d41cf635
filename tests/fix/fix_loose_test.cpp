// Loose files whose content a fix puts into a set's archive under the right
// name: once the placed member checks out, the loose file goes with the used
// sources after the fixes (a folder left empty goes too); one that did not
// reach the archive as the item stays.
#include "fix/fix_support.h"

namespace kavrin::test {
namespace {

const std::string A = "alpha a content";
const std::string B = "alpha b content, lying loose under a wrong name";
const std::string O = "beta's own rom";

class FixLoose : public FixTest {
protected:
    void clearFolders() {
        for (auto folder : {"roms", "samples", "add", "backup", "scans", "fixdats"}) {
            fs::remove_all(dir / folder);
            fs::create_directories(dir / folder);
        }
        log.sink->clear();
    }
    void makeArchive(const fs::path& path, const Members& members) {
        if (path.extension() == ".zip") makeZip(path, members);
        else make7z(path, members);
    }
};

// One fix run, then a new scan: the set is complete, nothing is of no use,
// and the folder that held the loose file is gone. The content also needed
// by another set reaches that set as well, from wherever it lies when that
// set is fixed.
TEST_F(FixLoose, ALooseFilePlacedInTheSetsArchiveLeaves) {
    struct Case {
        const char* title;
        std::string extension;  // of the sets' archives
        std::string loose;      // the loose file, relative to the rom path
        bool betaNeedsIt;       // beta wants the loose content too
    };
    const Case cases[] = {
        {"zip set, wrong name in a folder of the set's name", ".zip", "alpha/x.bin", false},
        {"7z set, wrong name in a folder of the set's name", ".7z", "alpha/x.bin", false},
        {"zip set, loose in the rom path", ".zip", "x.bin", false},
        {"7z set, loose in the rom path", ".7z", "x.bin", false},
        {"zip sets, the folder's file also needed by another set", ".zip", "alpha/x.bin", true},
        {"7z sets, the folder's file also needed by another set", ".7z", "alpha/x.bin", true},
        {"zip sets, the loose file also needed by another set", ".zip", "x.bin", true},
        {"zip set, wrong name in a folder below the set's folder", ".zip", "alpha/sub/x.bin", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        clearFolders();
        const auto alpha = "alpha" + c.extension;
        const auto beta = "beta" + c.extension;
        makeArchive(dir / "roms" / alpha, {{"a.bin", A}});
        writeFile(dir / "roms" / c.loose, B);
        std::string xml = "<mame>" + machineXml("alpha", romXml("a.bin", A) + romXml("b.bin", B));
        Tree wanted = contents({{alpha + "/a.bin", A}, {alpha + "/b.bin", B}});
        if (c.betaNeedsIt) {
            makeArchive(dir / "roms" / beta, {{"o.bin", O}});
            xml += machineXml("beta", romXml("o.bin", O) + romXml("b.bin", B));
            wanted[beta + "/o.bin"] = sha1Text(O);
            wanted[beta + "/b.bin"] = sha1Text(B);
        }
        makeScanner(xml + "</mame>");
        fixRun();

        EXPECT_EQ(tree("roms"), wanted);
        EXPECT_FALSE(fs::exists(dir / "roms/alpha"));
        EXPECT_EQ(log.sink->texts(spdlog::level::err), std::vector<std::string>{});
        rescan();
        expectComplete("alpha");
        if (c.betaNeedsIt) expectComplete("beta");
        EXPECT_TRUE(scanner->unneededFiles.empty());
    }
}

// The same for a sample held in a folder of the sample set's name under a
// name that differs in letter case.
TEST_F(FixLoose, ALooseSamplePlacedInTheSetsArchiveLeaves) {
    for (const std::string extension : {".zip", ".7z"}) {
        SCOPED_TRACE(extension);
        clearFolders();
        makeArchive(dir / "samples" / ("alpha" + extension), {{"boom.wav", "boom"}});
        writeFile(dir / "samples/alpha/BANG.WAV", "bang");
        makeScanner("<mame><machine name=\"alpha\" sampleof=\"alpha\"><description>alpha</description>"
                    "<sample name=\"boom\"/><sample name=\"bang\"/></machine></mame>",
                    "split", {"samples"});
        fixRun();

        EXPECT_EQ(tree("samples"), contents({{"alpha" + extension + "/boom.wav", "boom"},
                                             {"alpha" + extension + "/bang.wav", "bang"}}));
        EXPECT_FALSE(fs::exists(dir / "samples/alpha"));
        EXPECT_EQ(log.sink->texts(spdlog::level::err), std::vector<std::string>{});
        rescan();
        expectComplete("alpha");
        EXPECT_TRUE(scanner->unneededSampleFiles.empty());
    }
}

// The loose file changed between the scan and the fix: the member it became
// is not the item, so the item stays listed and the loose file stays where
// it is through the clean-up; the fix counts a failed change.
TEST_F(FixLoose, ALooseFileWhoseCopyIsNotTheItemStays) {
    const std::string changed = "changed after the scan";
    for (const std::string extension : {".zip", ".7z"}) {
        SCOPED_TRACE(extension);
        clearFolders();
        makeArchive(dir / "roms" / ("alpha" + extension), {{"a.bin", A}});
        writeFile(dir / "roms/alpha/x.bin", B);
        makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A) + romXml("b.bin", B)) + "</mame>");
        scanner->fix = true;
        scan();
        writeFile(dir / "roms/alpha/x.bin", changed);
        ContentInventory before(roots());
        usedFixSources.clear();
        relocatedFiles.clear();
        scanner->fixSets(usedFixSources, relocatedFiles);
        scanner->backupAndRemoveUsed(usedFixSources, relocatedFiles);
        EXPECT_EQ(before.missingFrom(ContentInventory(roots())), std::vector<std::string>{});

        EXPECT_EQ(readFile(dir / "roms/alpha/x.bin"), changed);
        EXPECT_EQ(keys(record("alpha").missingRoms), std::set<std::string>{"b.bin"});
        EXPECT_TRUE(log.sink->contains(spdlog::level::err, "can't fix b.bin of alpha: " +
                                                               path("roms/alpha" + extension + "/b.bin") +
                                                               " is not that rom, it stays listed"));
        EXPECT_EQ(scanner->failedChanges.count(), 1u) << "the item that stays listed is no failed change";
    }
}

}  // namespace
}  // namespace kavrin::test

namespace kavrin::test {
namespace {

// A source in the add path that changed between the scan and the fix, a
// loose file or a member of an archive (its data changed, its records not):
// one event, one outcome. The item stays listed, an error line names it,
// and the fix counts a failed change.
TEST_F(FixLoose, AnAddPathSourceThatChangedAfterTheScanIsAFailedChange) {
    const std::string changed = "alpha b content, changed after the scan";
    struct Case {
        const char* what;
        std::function<void()> before, afterScan;
    };
    const Case cases[] = {
        {"a loose file", [&] { writeFile(dir / "add/x.bin", B); }, [&] { writeFile(dir / "add/x.bin", changed); }},
        {"a zip member", [&] { makeZip(dir / "add/pack.zip", {{"x.bin", B}, {"o.bin", O}}); },
         [&] { makeDamaged(dir / "add/pack.zip", {{"x.bin", B}, {"o.bin", O}}, B); }},
        {"a 7z member", [&] { make7z(dir / "add/pack.7z", {{"x.bin", B}, {"o.bin", O}}); },
         [&] { makeDamaged(dir / "add/pack.7z", {{"x.bin", B}, {"o.bin", O}}, B); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clearFolders();
        makeZip(dir / "roms/alpha.zip", {{"a.bin", A}});
        c.before();
        makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A) + romXml("b.bin", B)) + "</mame>", "split", {},
                    {"add"});
        fix(c.afterScan);
        const auto errors = log.sink->texts(spdlog::level::err);
        ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
        EXPECT_TRUE(errors.front().starts_with("can't fix b.bin of alpha: ")) << errors.front();
        EXPECT_EQ(scanner->failedChanges.count(), 1u);
        const auto& left = record("alpha");
        EXPECT_EQ(left.missingRoms.count("b.bin") + left.fixableMissingRoms.count("b.bin"), 1u);
    }
}

}  // namespace
}  // namespace kavrin::test
