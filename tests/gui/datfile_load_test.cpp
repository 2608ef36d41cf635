// The datfile a tool page loads: read as the console reads it, and stopped
// within a part of it, the load included.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "foundation/run/progress.h"
#include "gui/source/datfile_load.h"
#include "model/datfile.h"
#include "support/capture_sink.h"
#include "support/temp_dir.h"

using namespace kavrin;
using namespace kavrin::test;

namespace {

// Says "stop" from its `at`-th question on, whenever that comes: a stop the
// user asks for while the question is polled.
class StopAtQuestion final : public CancelHandler {
public:
    explicit StopAtQuestion(int at) : at_(at) {}
    void cancel() override {}
    void reset() override {}
    bool isCancelled() const override { return ++asked_ >= at_; }

private:
    int at_;
    mutable std::atomic<int> asked_{0};
};

// A machine list of many parts for the loader (parts of about 4 MiB).
void writeLongList(const std::filesystem::path& path, int machines) {
    std::string text = "<?xml version=\"1.0\"?>\n<mame build=\"t\">\n";
    for (int i = 0; i < machines; ++i) {
        const std::string name = "m" + std::to_string(i);
        text += "<machine name=\"" + name + "\"><description>" + name +
                "</description><year>1990</year><manufacturer>A</manufacturer>"
                "<rom name=\"" + name + ".bin\" size=\"3\" crc=\"352441c2\"/>"
                "<chip type=\"cpu\" name=\"z80\" clock=\"4000000\"/><input players=\"2\"/>"
                "<dipswitch name=\"Lives\" tag=\"DSW\" mask=\"3\"><dipvalue name=\"3\" value=\"3\"/></dipswitch>"
                "</machine>\n";
    }
    writeFile(path, text + "</mame>\n");
}

}  // namespace

// A stop asked at any moment ends the load at its next part, however long
// the file: nothing stays loaded, and no failure is said. Never asked, the
// list loads whole, its machines read side by side in parts as the console
// reads them.
TEST(DatfileLoad, AStopEndsTheLoadOfALongListWithinAPart) {
    TempDir dir;
    writeLongList(dir / "long.xml", 60000);
    const struct {
        const char* name;
        int stopAt;  // the question that is answered "stop"; 0 for none
    } cases[] = {
        {"stopped after the read", 1},
        {"stopped after the first part", 3},
        {"never stopped", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLogger log;
        const std::shared_ptr<CancelHandler> cancel =
            c.stopAt ? std::shared_ptr<CancelHandler>(std::make_shared<StopAtQuestion>(c.stopAt))
                     : std::make_shared<CancelFlag>();
        const DatfileLoadContext context{dir.path(), cancel, std::chrono::minutes(1), log.logger, nullptr};
        DatfileCache cache;
        std::string source = (dir / "long.xml").string();
        bool changed = false;
        const bool loaded = loadDatfileSource(cache, context, source, changed, 0, std::make_shared<ProgressNIL>());
        EXPECT_TRUE(log.sink->texts(spdlog::level::err).empty());
        if (c.stopAt) {
            EXPECT_FALSE(loaded);
            EXPECT_FALSE(cache.datFile);
            EXPECT_EQ(cache.cachedDatfilePath, "");
            continue;
        }
        ASSERT_TRUE(loaded);
        ASSERT_TRUE(cache.datFile);
        EXPECT_EQ(cache.datFile->machineMap().size(), 60000u);
        EXPECT_GT(cache.datFile->getMachineParts().size(), 1u);
        // Loaded again in the other state (sample paths given), from what was read.
        ASSERT_TRUE(loadDatfileSource(cache, context, source, changed, 1, std::make_shared<ProgressNIL>()));
        EXPECT_TRUE(changed);
        EXPECT_EQ(cache.datFile->machineMap().size(), 60000u);
        EXPECT_TRUE(log.sink->contains(spdlog::level::info, source + " already loaded"));
    }
}
