// A stop while a fix writes a set under a temporary name: by a signal
// (SIGTERM, SIGINT), the process ends by it with the temporary gone and the
// collection as it was; by the cancel handler (the GUI's stop), the run ends
// with no temporary left and nothing lost.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "fix/fix_support.h"
#include "foundation/run/leftovers.h"
#include "foundation/run/stop_signals.h"
#include "support/stop_at_temporary.h"

namespace kavrin::test {
namespace {

const std::string A = "alpha rom content";
const std::string B = "bravo rom content";

class FixStop : public FixTest {
protected:
    struct Case {
        const char* name;
        int signal;
        std::function<void(const fs::path& root)> make;
    };
    // Each case writes its first temporary in the rom path: a zip or a 7z
    // set rewritten to give a member its name, a folder set given a rom from
    // the add path.
    std::vector<Case> cases() {
        return {
            {"zip set renamed inside", SIGTERM,
             [this](const fs::path& root) { makeZip(root / "roms/alpha.zip", {{"wrong.bin", A}, {"b.bin", B}}); }},
            {"7z set renamed inside", SIGINT,
             [this](const fs::path& root) { make7z(root / "roms/alpha.7z", {{"wrong.bin", A}, {"b.bin", B}}); }},
            {"folder set completed from the add path", SIGTERM,
             [this](const fs::path& root) {
                 makeFolder(root / "roms/alpha", {{"b.bin", B}});
                 makeFolder(root / "add", {{"a copy.bin", A}});
             }},
        };
    }
    static std::vector<fs::path> roots(const fs::path& root) { return {root / "roms", root / "add", root / "backup"}; }
    void make(const Case& c, const fs::path& root) {
        for (const auto& folder : roots(root)) fs::create_directories(folder);
        fs::create_directories(root / "tmp");
        c.make(root);
    }
    // A fix run over the case's folders.
    std::unique_ptr<Scanner> fixRunOver(const fs::path& root, const Logger& logger) {
        loadDatAndSettings(dat, (root / "tmp").string());
        auto run = std::make_unique<Scanner>(datFile, settings);
        run->setLogger(logger);
        run->fix = true;
        if (!run->setPaths({(root / "roms").string()}, {}, (root / "backup").string(), {(root / "add").string()},
                           root))
            return nullptr;
        run->setScanFile(root / "scans/result.xml");
        run->setFixdatFile(root / "fixdats/result.xml");
        return run;
    }
    const std::string dat = "<mame>" + machineXml("alpha", romXml("a.bin", A) + romXml("b.bin", B)) + "</mame>";
};

TEST_F(FixStop, AStopSignalDuringAFixLeavesNoTemporaryName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again and finds the parent's folder here.
    const bool child = std::getenv("KAVRIN_FIX_STOP_DIR") != nullptr;
    if (!child) setenv("KAVRIN_FIX_STOP_DIR", dir.path().c_str(), 1);
    const fs::path shared = std::getenv("KAVRIN_FIX_STOP_DIR");
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const fs::path root = shared / c.name;
        if (!child) make(c, root);
        expectStopAtFirstTemporaryChangesNothing(root, roots(root), root / "roms", c.signal, "scanning stopped, cleaning up",
                                                 [&]() -> std::function<void()> {
                                                     std::shared_ptr<Scanner> run = fixRunOver(
                                                         root, makeLogger("stop", {std::make_shared<spdlog::sinks::stderr_sink_mt>()}));
                                                     if (!run) return {};
                                                     return [run] { run->run(); };
                                                 });
    }
    if (!child) unsetenv("KAVRIN_FIX_STOP_DIR");
}

// Sends SIGINT to the process when a line that begins so is logged. It
// holds no thread: the line is logged under the run's own sink locks, which
// the stop's lines need too.
class StopSignalAtLine final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    explicit StopSignalAtLine(std::string start) : start_(std::move(start)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (!std::string_view(msg.payload.data(), msg.payload.size()).starts_with(start_) || sent_.exchange(true))
            return;
        ::kill(::getpid(), SIGINT);
    }
    void flush_() override {}

private:
    std::string start_;
    std::atomic<bool> sent_{false};
};

// A stop signal once the fix made its last change stops no change of it:
// the program says the fix ran to its end, as a stop in the GUI says it then.
TEST_F(FixStop, AStopSignalAfterTheLastChangeSaysTheFixRanToItsEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const bool child = std::getenv("KAVRIN_FIX_STOP_DIR") != nullptr;
    if (!child) setenv("KAVRIN_FIX_STOP_DIR", dir.path().c_str(), 1);
    const fs::path root = fs::path(std::getenv("KAVRIN_FIX_STOP_DIR")) / "ran";
    const auto all = cases();
    if (!child) make(all.front(), root);
    EXPECT_EXIT(
        {
            auto logger = makeLogger("stop", {std::make_shared<spdlog::sinks::stderr_sink_mt>(),
                                               std::make_shared<StopSignalAtLine>("fix process end")});
            auto run = fixRunOver(root, logger);
            if (!run) std::_Exit(3);
            run->run();
            // The signal is taken by now; the stop ends the process.
            awaitStopInProgress();
            std::_Exit(4);
        },
        ::testing::KilledBySignal(SIGINT), "fix ran to its end before the stop");
    if (!child) unsetenv("KAVRIN_FIX_STOP_DIR");
}

TEST_F(FixStop, ACancelDuringAFixLeavesNoTemporaryName) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const fs::path root = dir / c.name;
        make(c, root);
        const ContentInventory inventory(roots(root));
        auto run = fixRunOver(root, log.logger);
        ASSERT_TRUE(run);
        auto cancel = std::make_shared<CancelFlag>();
        run->setCancelHandler(cancel);
        {
            const CancelAtTemporaryBelow stop(root / "roms", *cancel);
            run->run();
        }
        EXPECT_TRUE(cancel->isCancelled());
        EXPECT_EQ(temporaryNamesBelow(root), std::vector<std::string>{});
        EXPECT_EQ(inventory.missingFrom(ContentInventory(roots(root))), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace kavrin::test
