// A stop while a rebuild writes a set under a temporary name: by a signal
// (SIGINT, SIGTERM), the process ends by it with the temporary gone and
// sources and destination as they were; by the cancel handler (the GUI's
// stop), the run ends with no temporary left and nothing lost.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <spdlog/sinks/stdout_sinks.h>

#include "rebuilder/rebuild_support.h"
#include "support/stop_at_poll.h"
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

// A rebuild with delete stopped at any point once it began says what it
// wrote and removed, in one line, as its end would: the sources it counts
// as removed are those gone from the input. Run to its end, its summary
// counts them too.
TEST_F(RebuildStop, AStoppedRebuildSaysWhatItWroteAndRemoved) {
    const std::string dat = familyDat(std::string(40, '0'));
    auto sourcesLeft = [this] {
        std::size_t n = 0;
        for (const auto& entry : fs::recursive_directory_iterator(dir / "in")) n += entry.is_regular_file();
        return n;
    };
    for (const std::string compress : {"zip", "none"}) {
        bool sawStop = false;
        bool sawEnd = false;
        for (int stopAt = 1; stopAt <= 200 && !sawEnd; ++stopAt) {
            SCOPED_TRACE(compress + ", stopped at poll " + std::to_string(stopAt));
            reset();
            fs::create_directories(dir / "tmp");
            tempFolder = (dir / "tmp").string();
            looseFiles("in", "ABCD");
            RebuildChoices o;
            o.compress = compress;
            o.deleteSources = true;
            auto& r = makeRebuilder(dat, o, {(dir / "in").string()}, (dir / "out").string(),
                                    (dir / "backup").string());
            ASSERT_TRUE(pathsAccepted);
            r.setCancelHandler(std::make_shared<StopAtPoll>(stopAt));
            const auto outcome = r.rebuild();
            const auto infos = log.sink->texts(spdlog::level::info);
            const auto warnings = log.sink->texts(spdlog::level::warn);
            const bool begun = std::find(infos.begin(), infos.end(), "rebuild start") != infos.end();
            const auto removed = std::to_string(4 - sourcesLeft()) + " sources removed";
            std::vector<std::string> told;
            for (const auto* lines : {&infos, &warnings})
                for (const auto& line : *lines)
                    if (line.starts_with("rebuild stopped: ") || line.starts_with("rebuild summary: "))
                        told.push_back(line);
            if (outcome != RunOutcome::Stopped) {
                sawEnd = true;
                ASSERT_EQ(told.size(), 1u);
                EXPECT_TRUE(told[0].starts_with("rebuild summary: ")) << told[0];
                EXPECT_NE(told[0].find(", " + removed + ", 0 changes failed"), std::string::npos) << told[0];
                EXPECT_EQ(sourcesLeft(), 0u);
                continue;
            }
            if (!begun) {
                EXPECT_EQ(told, std::vector<std::string>{});
                continue;
            }
            sawStop = true;
            ASSERT_EQ(told.size(), 1u) << testing::PrintToString(infos);
            // A stop that came once the last step was under way may end
            // with the summary; any other says where it stopped.
            if (told[0].starts_with("rebuild stopped: ")) {
                EXPECT_TRUE(told[0].ends_with("; the rest stays where it was")) << told[0];
            }
            EXPECT_NE(told[0].find(", " + removed + ", "), std::string::npos) << told[0];
        }
        EXPECT_TRUE(sawStop);
        EXPECT_TRUE(sawEnd);
    }
}

}  // namespace
}  // namespace kavrin::test
