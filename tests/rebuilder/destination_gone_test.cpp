// A destination that goes while the rebuild runs: every failed change has
// its error line, and the counts of the summary are the counts of those
// lines.
#include "rebuilder/rebuild_support.h"
#include "foundation/run/progress.h"

namespace kavrin::test {
namespace {

const std::string kTwoSets = "<mame><machine name=\"p\"><description>p</description>" + romXml("p1", content("A")) +
                             romXml("p2", content("B")) +
                             "</machine><machine name=\"s\"><description>s</description>" + romXml("s1", content("D")) +
                             "</machine></mame>";

// Runs `action` at the first step or stage of the given text.
class ActAtStep final : public ProgressBar {
public:
    ActAtStep(std::string text, std::function<void()> action) : text_(std::move(text)), action_(std::move(action)) {}
    void step(const std::string& text) override { act(text); }
    void setText(const std::string&) override {}
    void init(std::uint64_t) override {}
    void setMarquee(bool, const std::string& text) override { act(text); }

private:
    void act(const std::string& text) {
        if (text == text_ && action_) std::exchange(action_, nullptr)();
    }

    std::string text_;
    std::function<void()> action_;
};

class DestinationGone : public RebuildTest {};

TEST_F(DestinationGone, EveryFailedChangeHasItsErrorLine) {
    // After the sources are matched, or at a step or stage of the writing.
    const char* moments[] = {"", "copying archives", "rebuilding files", "finalizing and cleaning up"};
    int round = 0;
    for (const char* compress : {"zip", "7z", "none"}) {
        for (const std::string moment : moments) {
            SCOPED_TRACE(std::string(compress) + ", " + (moment.empty() ? "after matching" : moment));
            reset();
            // Loose files, and an archive that is a set, copied whole.
            looseFiles("in", "AB");
            makeZip(dir / "in/s.zip", {{"s1", content("D")}});
            Options o;
            o.compress = compress;
            auto& r = makeRebuilder(kTwoSets, o);
            ASSERT_TRUE(pathsAccepted);
            // Renamed away at once: a remove_all races the run's own writers
            // into the folder and may find it not empty.
            const auto away = dir / ("gone" + std::to_string(++round));
            auto gone = [&] {
                fs::rename(dir / "out", away);
                std::error_code ec;
                fs::remove_all(away, ec);
            };
            if (moment.empty())
                r.afterMatching = gone;
            else
                r.setProgressBar(std::make_shared<ActAtStep>(moment, gone));
            const auto outcome = r.rebuild();
            const auto errors = errorLines();
            // Made anew, the destination may take every set after all.
            EXPECT_EQ(outcome == RunOutcome::Ran, errors.empty()) << ::testing::PrintToString(errors);
            EXPECT_EQ(errors.size(), r.failedChanges.count() + r.unreadPlaces.count())
                << ::testing::PrintToString(errors);
            // The user's paths, never the run's temporary folder.
            for (const auto& line : errors) EXPECT_EQ(line.find((dir / tempFolder).string()), std::string::npos) << line;
        }
    }
}

}  // namespace
}  // namespace kavrin::test
