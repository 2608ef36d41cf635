// A stop (SIGTERM, SIGINT) while a fix writes a set under a temporary name:
// the process ends by the signal, the temporary is gone, and the collection
// is as it was before the run.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <spdlog/sinks/stdout_sinks.h>

#include "fix/fix_support.h"
#include "foundation/run/leftovers.h"
#include "support/stop_at_temporary.h"

namespace kavrin::test {
namespace {

const std::string A = "alpha rom content";
const std::string B = "bravo rom content";

class FixStop : public FixTest {};

// Each case writes its first temporary in the rom path: a zip or a 7z set
// rewritten to give a member its name, a folder set given a rom from the
// add path.
TEST_F(FixStop, AStopDuringAFixLeavesNoTemporaryName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again and finds the parent's folder here.
    const bool child = std::getenv("KAVRIN_FIX_STOP_DIR") != nullptr;
    if (!child) setenv("KAVRIN_FIX_STOP_DIR", dir.path().c_str(), 1);
    const fs::path shared = std::getenv("KAVRIN_FIX_STOP_DIR");
    const std::string dat = "<mame>" + machineXml("alpha", romXml("a.bin", A) + romXml("b.bin", B)) + "</mame>";
    struct Case {
        const char* name;
        int signal;
        std::function<void(const fs::path& root)> make;
    };
    const Case cases[] = {
        {"zip set renamed inside", SIGTERM,
         [&](const fs::path& root) { makeZip(root / "roms/alpha.zip", {{"wrong.bin", A}, {"b.bin", B}}); }},
        {"7z set renamed inside", SIGINT,
         [&](const fs::path& root) { make7z(root / "roms/alpha.7z", {{"wrong.bin", A}, {"b.bin", B}}); }},
        {"folder set completed from the add path", SIGTERM,
         [&](const fs::path& root) {
             makeFolder(root / "roms/alpha", {{"b.bin", B}});
             makeFolder(root / "add", {{"a copy.bin", A}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = shared / c.name;
        const std::vector<fs::path> roots{root / "roms", root / "add", root / "backup"};
        if (!child) {
            for (const auto& folder : roots) fs::create_directories(folder);
            fs::create_directories(root / "tmp");
            c.make(root);
        }
        const auto before = contentsBelow(roots);
        const ContentInventory inventory(roots);
        EXPECT_EXIT(
            {
                loadDatAndSettings(dat, (root / "tmp").string());
                Scanner run(datFile, settings);
                run.setLogger(makeLogger("stop", {std::make_shared<spdlog::sinks::stderr_sink_mt>()}));
                run.fix = true;
                if (!run.setPaths({(root / "roms").string()}, {}, (root / "backup").string(),
                                  {(root / "add").string()}, root))
                    std::_Exit(3);
                run.setScanFile(root / "scans/result.xml");
                run.setFixdatFile(root / "fixdats/result.xml");
                stopAtTemporaryBelow(root / "roms", c.signal);
                run.run();
                std::_Exit(4);
            },
            ::testing::KilledBySignal(c.signal), "scanning stopped, cleaning up");
        EXPECT_EQ(temporaryNamesBelow(root), std::vector<std::string>{});
        EXPECT_EQ(inventory.missingFrom(ContentInventory(roots)), std::vector<std::string>{});
        // Stopped before its first rename, the run changed nothing.
        EXPECT_EQ(contentsBelow(roots), before);
    }
    if (!child) unsetenv("KAVRIN_FIX_STOP_DIR");
}

}  // namespace
}  // namespace kavrin::test
