// Saving "settings.xml" over an older one while one of its file-system calls
// fails: the file is the old one or the new one, whole, and a save that
// left the old one says so.
#include "faults/faults_support.h"
#include "foundation/settings/settings.h"
#include "support/temp_dir.h"

namespace kavrin::test {
namespace {

TEST(SettingsFaults, EveryCallOfASaveMayFail) {
    TempDir dir;
    CapturedLogger log;
    const auto file = dir / "settings.xml";
    std::string older, newer;
    {
        Settings settings;
        settings.load(dir / "none.xml");
        ASSERT_TRUE(settings.save(file));
        older = readFile(file);
        settings.setValue("TempFolder", std::string(300, 't'), false, "");
        ASSERT_TRUE(settings.save(dir / "newer.xml"));
        newer = readFile(dir / "newer.xml");
        std::filesystem::remove(dir / "newer.xml");
    }
    ASSERT_NE(older, newer);
    Settings settings;
    FaultTrial trial;
    trial.folder = dir.path();
    // The old content goes when the new one is saved: no inventory here,
    // the check below says what may be there.
    trial.roots = {};
    trial.make = [&] {
        writeFile(file, older);
        settings.load(file);
        settings.setValue("TempFolder", std::string(300, 't'), false, "");
    };
    trial.run = [&] {
        std::string reason;
        if (!settings.save(file, reason)) log.logger->error("can't write {} due to {}", file.string(), reason);
    };
    trial.outcome = [&] {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            text += entry.path().filename().string() + "\n";
        return text + readFile(file);
    };
    trial.check = [&] {
        const auto now = readFile(file);
        EXPECT_TRUE(now == older || now == newer) << now;
        if (now != newer) {
            EXPECT_FALSE(log.sink->texts(spdlog::level::err).empty());
        }
    };
    // Written under a temporary name beside it, then renamed over it.
    trial.expectedCalls = {{"write", "/.kavrin-tmp-"}, {"fsync", "/.kavrin-tmp-"}, {"rename", "settings.xml"}};
    failEachCall(trial, *log.sink);
}

}  // namespace
}  // namespace kavrin::test
