// A stop while a rebuild writes a set under a temporary name: by a signal
// (SIGINT, SIGTERM), the process ends by it with the temporary gone and
// sources and destination as they were; by the cancel handler (the GUI's
// stop), the run ends with no temporary left and nothing lost.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <spdlog/sinks/stdout_sinks.h>

#include "rebuilder/rebuild_support.h"
#include "support/stop_at_temporary.h"

namespace kavrin::test {
namespace {

class RebuildStop : public RebuildTest {
protected:
    struct Case {
        const char* name;
        const char* compress;
        int signal;
        bool whole;  // the source is the set's archive, copied whole
    };
    // Each case writes its first temporary in the destination: an archive
    // copied whole ("copying archives"), a zip, a 7z or a folder set written
    // from loose files.
    static constexpr Case cases[] = {{"archive copied whole", "zip", SIGINT, true},
                                     {"zip written", "zip", SIGTERM, false},
                                     {"7z written", "7z", SIGINT, false},
                                     {"folder written", "none", SIGTERM, false}};
    static std::vector<fs::path> roots(const fs::path& root) { return {root / "in", root / "out", root / "backup"}; }
    void make(const Case& c, const fs::path& root) {
        for (const auto& folder : roots(root)) fs::create_directories(folder);
        fs::create_directories(root / "tmp");
        if (c.whole)
            makeZip(root / "in/p.zip", {{"p1", content("A")}, {"p2", content("B")}});
        else
            makeFolder(root / "in", members("AB"));
    }
    // A rebuild over the case's folders; null when its paths are refused.
    Rebuilder* rebuilderOver(const Case& c, const fs::path& root) {
        tempFolder = (root / "tmp").string();
        RebuildChoices o;
        o.compress = c.compress;
        auto& r = makeRebuilder(dat, o, {(root / "in").string()}, (root / "out").string(), (root / "backup").string());
        return pathsAccepted ? &r : nullptr;
    }
    const std::string dat = familyDat(std::string(40, '0'));
};

TEST_F(RebuildStop, AStopSignalDuringARebuildLeavesNoTemporaryName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again and finds the parent's folder here.
    const bool child = std::getenv("KAVRIN_REBUILD_STOP_TEMP_DIR") != nullptr;
    if (!child) setenv("KAVRIN_REBUILD_STOP_TEMP_DIR", dir.path().c_str(), 1);
    const fs::path shared = std::getenv("KAVRIN_REBUILD_STOP_TEMP_DIR");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = shared / c.name;
        if (!child) make(c, root);
        expectStopAtFirstTemporaryChangesNothing(root, roots(root), root / "out", c.signal,
                                                 "rebuilding stopped, cleaning up", [&]() -> std::function<void()> {
                                                     auto* r = rebuilderOver(c, root);
                                                     if (!r) return {};
                                                     r->setLogger(makeLogger(
                                                         "stop", {std::make_shared<spdlog::sinks::stderr_sink_mt>()}));
                                                     return [r] { r->rebuild(); };
                                                 });
    }
    if (!child) unsetenv("KAVRIN_REBUILD_STOP_TEMP_DIR");
}

TEST_F(RebuildStop, ACancelDuringARebuildLeavesNoTemporaryName) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = dir / c.name;
        make(c, root);
        const ContentInventory inventory(roots(root));
        auto* r = rebuilderOver(c, root);
        ASSERT_NE(r, nullptr);
        auto cancel = std::make_shared<CancelFlag>();
        r->setCancelHandler(cancel);
        {
            const CancelAtTemporaryBelow stop(root / "out", *cancel);
            r->rebuild();
        }
        EXPECT_TRUE(cancel->isCancelled());
        EXPECT_EQ(temporaryNamesBelow(root), std::vector<std::string>{});
        EXPECT_EQ(inventory.missingFrom(ContentInventory(roots(root))), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace kavrin::test
