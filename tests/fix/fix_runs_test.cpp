// Whole fix runs: a filter that selects no set, and one Scanner fixing the
// same collection several times in turn.
#include <algorithm>

#include "fix/fix_support.h"
#include "foundation/files/user_files.h"
#include "support/failing_step.h"

namespace kavrin::test {
namespace {

const std::string A = "alpha rom";
const std::string P = "parent rom";
const std::string C = "clone rom";

class FixRuns : public FixTest {
protected:
    std::vector<std::string> errors() { return log.sink->texts(spdlog::level::err); }
    // A parent and its clone, which shares the parent's rom.
    static std::string familyDat() {
        return "<mame>" + machineXml("par", romXml("p.bin", P)) +
               "<machine name=\"clo\" cloneof=\"par\" romof=\"par\"><description>clo</description>" +
               romXml("p.bin", P, "merge=\"p.bin\"") + romXml("c.bin", C) + "</machine></mame>";
    }
};

// A filter that selects no set ends the run before anything changes, in
// either filter mode and with or without "--fix"; no result is written.
TEST_F(FixRuns, AFilterThatSelectsNoSetChangesNothing) {
    struct Case {
        const char* mode;
        bool fix;
    };
    for (const Case c : {Case{"hard", true}, Case{"soft", true}, Case{"hard", false}}) {
        SCOPED_TRACE(std::string(c.mode) + (c.fix ? " fix" : " scan"));
        fs::remove_all(dir / "roms");
        fs::remove_all(dir / "scans");
        log.sink->clear();
        makeZip(dir / "roms/alpha.zip", {{"a.bin", A}});
        makeFolder(dir / "roms/stray", {{"s.bin", "no set's"}});
        const Tree before = tree("roms");
        makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A)) + "</mame>");
        scanner->setFilter("nomatch");
        scanner->setFilterMode(c.mode);
        if (c.fix) {
            fixRun();
        } else {
            scanner->setScanFile(dir / "scans/result.xml");
            scanner->setFixdatFile(dir / "fixdats/result.xml");
            scanner->run();
        }
        EXPECT_EQ(tree("roms"), before);
        EXPECT_EQ(tree("backup"), Tree{});
        EXPECT_FALSE(fs::exists(dir / "scans/result.xml"));
        EXPECT_EQ(errors(), std::vector<std::string>{"filter nomatch selects no set; nothing was changed"});
    }
}

// A task of the scan that ends with an exception is logged with what it was
// doing, and findings with such a gap are reported but not acted on: the fix
// asked for is not done, and the run says so in its outcome.
TEST_F(FixRuns, AFailedScanTaskIsLoggedAndNothingIsFixed) {
    makeZip(dir / "roms/alpha.zip", {{"a.bin", A}, {"junk.txt", "of no use"}});
    const Tree before = tree("roms");
    makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A)) + "</mame>");
    scanner->setProgressBar(std::make_shared<FailingStep>("scanning sets"));
    EXPECT_EQ(fixRun(), RunOutcome::ChangesFailed);
    EXPECT_EQ(scanner->failedChanges.count(), 1u);
    EXPECT_EQ(tree("roms"), before);
    EXPECT_EQ(tree("backup"), Tree{});
    EXPECT_EQ(errors(), (std::vector<std::string>{"scanning alpha failed due to the step broke",
                                                  "the scan is incomplete (1 of its tasks failed), nothing is fixed",
                                                  "1 of the fix's changes failed (see the error lines above); what "
                                                  "they would have changed stays where it was"}));
    EXPECT_TRUE(fs::exists(dir / "scans/result.xml"));
}

// The same Scanner fixes a collection in split, full and split mode: each
// run starts afresh (a folder an earlier run made and a later one removed
// is made again), and the collection is complete after each.
TEST_F(FixRuns, OneScannerFixesInTurnInSeveralModes) {
    // Full-merged to begin with: the clone's rom lies in the parent's folder.
    makeFolder(dir / "roms/par", {{"p.bin", P}, {"c.bin", C}});
    makeScanner(familyDat());
    const Tree split = contents({{"par/p.bin", P}, {"clo/c.bin", C}});
    const Tree full = contents({{"par/p.bin", P}, {"par/c.bin", C}});
    for (const auto& [mode, expected] : {std::pair{"split", split}, {"full", full}, {"split", split}}) {
        SCOPED_TRACE(mode);
        log.sink->clear();
        scanner->setMergeMode(mode);
        fixRun();
        EXPECT_EQ(errors(), std::vector<std::string>{});
        EXPECT_EQ(tree("roms"), expected);
        rescan();
        expectComplete("par");
        if (std::string(mode) == "split") expectComplete("clo");
    }
}

// Merged sets name a clone's roms after what the rom paths hold (a folder
// of their own inside archives): a second scan on the same Scanner looks
// afresh after the sets were turned from folders into archives.
TEST_F(FixRuns, OneScannerScansAgainAfterTheSetsWereArchived) {
    makeFolder(dir / "roms/par", {{"p.bin", P}, {"c.bin", C}});
    makeScanner(familyDat(), "full");
    rescan();
    expectComplete("par");
    fs::remove_all(dir / "roms/par");
    makeZip(dir / "roms/par.zip", {{"p.bin", P}, {"clo/c.bin", C}});
    rescan();
    expectComplete("par");
}

// Whatever a set's zip needs (a rom renamed, a file of no use backed up and
// removed, a rom an add path holds added), a fix writes it once: every
// change in one replacement of the archive, each file of no use in the
// backup path and the add path's zip as it was.
TEST_F(FixRuns, ASetArchiveIsWrittenOnce) {
    const std::string B = "beta rom", J = "of no use";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> held;  // alpha.zip's members
        bool addPath;
    };
    const std::vector<Case> cases{
        {"renamed, backed up and added", {{"old.bin", A}, {"junk.txt", J}}, true},
        {"renamed and backed up", {{"old.bin", A}, {"b.bin", B}, {"junk.txt", J}}, false},
        {"backed up and added", {{"a.bin", A}, {"junk.txt", J}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& folder : {"roms", "add", "backup", "scans"}) {
            fs::remove_all(dir / folder);
            fs::create_directories(dir / folder);
        }
        log.sink->clear();
        Members held;
        for (const auto& [name, content] : c.held) held.emplace_back(name, content);
        makeZip(dir / "roms/alpha.zip", held);
        makeZip(dir / "add/pack.zip", {{"b.bin", B}});
        makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A) + romXml("b.bin", B)) + "</mame>", "split", {},
                    c.addPath ? std::vector<std::string>{"add"} : std::vector<std::string>{});
        const auto replaced = userFilesReplaced();
        EXPECT_EQ(fixRun(), RunOutcome::Ran);
        EXPECT_EQ(userFilesReplaced() - replaced, 1u);
        EXPECT_EQ(errors(), std::vector<std::string>{});
        EXPECT_EQ(tree("roms"), contents({{"alpha.zip/a.bin", A}, {"alpha.zip/b.bin", B}}));
        EXPECT_EQ(tree("add"), contents({{"pack.zip/b.bin", B}}));
        std::set<std::string> backedUp;
        for (const auto& [place, sha1] : tree("backup")) backedUp.insert(sha1);
        EXPECT_EQ(backedUp.count(sha1Text(J)), c.held.back().second == J ? 1u : 0u);
        rescan();
        expectComplete("alpha");
    }
}

// A set named "..", "." or blanks leaves no file name: the fix names each in
// a warning (the datfile's fault, no failed change) and writes nothing for
// it. A rom named ".." is refused alone, as any rom its set can't hold, with
// one error line, and the rest of the set is put in place, in zip, 7z and
// folder sets alike.
TEST_F(FixRuns, NamesThatAreNoFileNames) {
    const std::string g = "good rom", d = "dotted rom";
    const std::string dat = "<mame>" + machineXml("..", romXml("a.bin", A)) + machineXml(".", romXml("a.bin", A)) +
                            machineXml("  ", romXml("a.bin", A)) +
                            machineXml("good", romXml("g.bin", g) + romXml("..", d)) + "</mame>";
    const std::vector<std::string> expected{"machine name '  ' is no file name; nothing is written for it",
                                          "machine name '.' is no file name; nothing is written for it",
                                          "machine name '..' is no file name; nothing is written for it"};
    for (const std::string kind : {"zip", "7z", "folder"}) {
        SCOPED_TRACE(kind);
        for (const auto& folder : {"roms", "add", "backup"}) {
            fs::remove_all(dir / folder);
            fs::create_directories(dir / folder);
        }
        log.sink->clear();
        // The set exists with a wrong-named rom, so that the fix writes into
        // a set of that kind.
        const Members held{{"x.bin", g}};
        if (kind == "zip") makeZip(dir / "roms/good.zip", held);
        else if (kind == "7z") make7z(dir / "roms/good.7z", held);
        else makeFolder(dir / "roms/good", held);
        makeFolder(dir / "add", {{"a.dat", A}, {"d.dat", d}});
        makeScanner(dat, "split", {}, {"add"});
        fixRun();
        const std::string set = kind == "folder" ? "good" : "good." + kind;
        EXPECT_EQ(tree("roms"), contents({{set + "/g.bin", g}}));
        EXPECT_EQ(tree("add"), contents({{"a.dat", A}, {"d.dat", d}}));
        auto logged = log.sink->texts(spdlog::level::warn);
        std::erase_if(logged,
                      [](const std::string& line) { return line.find(" is no file name;") == std::string::npos; });
        std::sort(logged.begin(), logged.end());
        EXPECT_EQ(logged, expected);
        // The refusal, and the count of failed changes.
        const auto refused = errors();
        ASSERT_EQ(refused.size(), 2u) << testing::PrintToString(refused);
        EXPECT_NE(refused[0].find(" as .. due to its name is no file name"), std::string::npos) << refused[0];
        EXPECT_EQ(refused[1].find("1 of the fix's changes failed"), 0u) << refused[1];
    }
}

}  // namespace
}  // namespace kavrin::test
