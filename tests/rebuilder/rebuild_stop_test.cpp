// A stop (SIGINT, SIGTERM) while a rebuild writes a set under a temporary
// name: the process ends by the signal, the temporary is gone, and sources
// and destination are as they were before the run.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <spdlog/sinks/stdout_sinks.h>

#include "rebuilder/rebuild_support.h"
#include "support/stop_at_temporary.h"

namespace kavrin::test {
namespace {

class RebuildStop : public RebuildTest {};

// Each case writes its first temporary in the destination: an archive copied
// whole ("copying archives"), a zip, a 7z or a folder set written from loose
// files.
TEST_F(RebuildStop, AStopDuringARebuildLeavesNoTemporaryName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again and finds the parent's folder here.
    const bool child = std::getenv("KAVRIN_REBUILD_STOP_TEMP_DIR") != nullptr;
    if (!child) setenv("KAVRIN_REBUILD_STOP_TEMP_DIR", dir.path().c_str(), 1);
    const fs::path shared = std::getenv("KAVRIN_REBUILD_STOP_TEMP_DIR");
    const std::string dat = familyDat(std::string(40, '0'));
    struct Case {
        const char* name;
        const char* compress;
        int signal;
        bool whole;  // the source is the set's archive, copied whole
    };
    for (const Case c : {Case{"archive copied whole", "zip", SIGINT, true}, Case{"zip written", "zip", SIGTERM, false},
                         Case{"7z written", "7z", SIGINT, false}, Case{"folder written", "none", SIGTERM, false}}) {
        SCOPED_TRACE(c.name);
        const fs::path root = shared / c.name;
        const std::vector<fs::path> roots{root / "in", root / "out", root / "backup"};
        if (!child) {
            for (const auto& folder : roots) fs::create_directories(folder);
            fs::create_directories(root / "tmp");
            if (c.whole)
                makeZip(root / "in/p.zip", {{"p1", content("A")}, {"p2", content("B")}});
            else
                makeFolder(root / "in", members("AB"));
        }
        const auto before = contentsBelow(roots);
        const ContentInventory inventory(roots);
        EXPECT_EXIT(
            {
                tempFolder = (root / "tmp").string();
                RebuildChoices o;
                o.compress = c.compress;
                auto& r = makeRebuilder(dat, o, {(root / "in").string()}, (root / "out").string(),
                                        (root / "backup").string());
                if (!pathsAccepted) std::_Exit(3);
                r.setLogger(makeLogger("stop", {std::make_shared<spdlog::sinks::stderr_sink_mt>()}));
                stopAtTemporaryBelow(root / "out", c.signal);
                r.rebuild();
                std::_Exit(4);
            },
            ::testing::KilledBySignal(c.signal), "rebuilding stopped, cleaning up");
        EXPECT_EQ(temporaryNamesBelow(root), std::vector<std::string>{});
        EXPECT_EQ(inventory.missingFrom(ContentInventory(roots)), std::vector<std::string>{});
        // Stopped before its first rename, the run changed nothing.
        EXPECT_EQ(contentsBelow(roots), before);
    }
    if (!child) unsetenv("KAVRIN_REBUILD_STOP_TEMP_DIR");
}

}  // namespace
}  // namespace kavrin::test
