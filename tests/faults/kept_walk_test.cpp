// Before its removals a fix walks the files the collection keeps: a folder
// link inside a set that leads far away (a home, the root) holds nothing the
// fix changes, and is not read through, however much it holds. The
// preloaded fault library counts the calls made below the link.
#include "faults/faults_support.h"
#include "fix/fix_support.h"

namespace kavrin::test {
namespace {

class KeptWalk : public FixTest {};

TEST_F(KeptWalk, AFixReadsNothingThroughALinkInASetToAFarFolder) {
    const FaultLibrary faults;
    if (!faults.loaded()) FAIL() << "the fault library is not preloaded (ctest preloads it)";
    const std::string B = "b's only rom", Junk = "a file no set wants";
    for (int i = 0; i < 20; ++i) writeFile(dir / ("far/inner/d" + std::to_string(i) + "/file"), std::to_string(i));
    // A loop too: the far folder leads back to itself.
    fs::create_directory_symlink(dir / "far", dir / "far/inner/loop");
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

    faults.arm(dir / "roms/b/far/inner", 0, 0);
    const RunOutcome outcome = scanner->run();
    const long counted = faults.disarm();
    std::error_code ec;
    fs::current_path(previous, ec);

    std::vector<std::string> calls;
    for (long i = 1; i <= counted; ++i) calls.push_back(faults.call(i));
    EXPECT_EQ(calls, std::vector<std::string>{});
    EXPECT_EQ(outcome, RunOutcome::Ran);
    EXPECT_EQ(log.sink->texts(spdlog::level::err), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir / "roms/junk.bin"));
    EXPECT_EQ(before.missingFrom(ContentInventory(roots(), false)), std::vector<std::string>{});
}

}  // namespace
}  // namespace kavrin::test
