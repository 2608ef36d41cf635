// Before its removals a fix walks the files the collection keeps, and a
// rebuild with --delete those of its destination: a folder link inside a set
// that leads far away (a home, the root) holds nothing the run changes, and
// is not read through, however much it holds. The preloaded fault library
// counts the calls made below the link.
#include "faults/faults_support.h"
#include "fix/fix_support.h"
#include "rebuilder/rebuild_support.h"

namespace kavrin::test {
namespace {

// Many folders and a loop back to itself.
void makeFarFolder(const fs::path& far) {
    for (int i = 0; i < 20; ++i) writeFile(far / ("inner/d" + std::to_string(i) + "/file"), std::to_string(i));
    fs::create_directory_symlink(far, far / "inner/loop");
}

// The calls the run made below `folder`, counted while it ran.
std::vector<std::string> callsBelow(const fs::path& folder, const std::function<void()>& run) {
    const FaultLibrary faults;
    if (!faults.loaded()) ADD_FAILURE() << "the fault library is not preloaded (ctest preloads it)";
    if (!faults.loaded()) return {};
    faults.arm(folder, 0, 0);
    run();
    const long counted = faults.disarm();
    std::vector<std::string> calls;
    for (long i = 1; i <= counted; ++i) calls.push_back(faults.call(i));
    return calls;
}

class KeptWalk : public FixTest {};
class KeptWalkOfARebuild : public RebuildTest {};

TEST_F(KeptWalk, AFixReadsNothingThroughALinkInASetToAFarFolder) {
    const std::string B = "b's only rom", Junk = "a file no set wants";
    makeFarFolder(dir / "far");
    writeFile(dir / "roms/b/b1.bin", B);
    fs::create_directory_symlink(dir / "far", dir / "roms/b/far");
    // What the fix removes, so that it walks what it keeps.
    writeFile(dir / "roms/junk.bin", Junk);
    fs::create_directories(dir / "add");
    makeScanner("<mame>" + machineXml("b", romXml("b1.bin", B)) + "</mame>", "split", {}, {"add"});
    scanner->setThreads("1");
    scanner->newScan = true;
    scanner->fix = true;
    scanner->setScanFile(dir / "scans/result.xml");
    scanner->setFixdatFile(dir / "fixdats/result.xml");
    const ContentInventory before(roots(), false);
    RunOutcome outcome = RunOutcome::Stopped;
    EXPECT_EQ(callsBelow(dir / "roms/b/far/inner", [&] { outcome = scanner->run(); }), std::vector<std::string>{});
    std::error_code ec;
    fs::current_path(previous, ec);
    EXPECT_EQ(outcome, RunOutcome::Ran);
    EXPECT_EQ(log.sink->texts(spdlog::level::err), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir / "roms/junk.bin"));
    EXPECT_EQ(before.missingFrom(ContentInventory(roots(), false)), std::vector<std::string>{});
}

TEST_F(KeptWalkOfARebuild, ARebuildWithDeleteReadsNothingThroughALinkInASetToAFarFolder) {
    const std::string dat = "<mame><machine name=\"p\"><description>p</description>" + romXml("p1", content("A")) +
                            "</machine></mame>";
    makeFarFolder(dir / "far");
    looseFiles("in", "A");
    writeFile(dir / "out/q/q1", "a set of another datfile");
    fs::create_directory_symlink(dir / "far", dir / "out/q/far");
    Options o;
    o.deleteSources = true;
    makeRebuilder(dat, o);
    ASSERT_TRUE(pathsAccepted);
    rebuilder->setThreads("1");
    const std::vector<fs::path> roots{dir / "in", dir / "out", dir / "backup"};
    const ContentInventory before(roots, false);
    EXPECT_EQ(callsBelow(dir / "out/q/far/inner", [&] { rebuilder->rebuild(); }), std::vector<std::string>{});
    std::error_code ec;
    fs::current_path(previous, ec);
    EXPECT_EQ(log.sink->texts(spdlog::level::err), std::vector<std::string>{});
    EXPECT_EQ(tree(), (std::set<std::string>{"p.zip/p1=A", "q/q1=?", "q/far@=?"}));
    EXPECT_FALSE(fs::exists(dir / "in/A.bin"));
    EXPECT_EQ(before.missingFrom(ContentInventory(roots, false)), std::vector<std::string>{});
}

}  // namespace
}  // namespace kavrin::test
