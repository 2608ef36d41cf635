// A destination that goes while the rebuild runs: every failed change has
// its error line, and the counts of the summary are the counts of those
// lines.
#include "rebuilder/rebuild_support.h"
#include "foundation/run/progress.h"

namespace kavrin::test {
namespace {

const std::string kThreeSets = "<mame><machine name=\"p\"><description>p</description>" + romXml("p1", content("A")) +
                               romXml("p2", content("B")) +
                               "</machine><machine name=\"s\"><description>s</description>" + romXml("s1", content("D")) +
                               "</machine><machine name=\"u\"><description>u</description>" + romXml("u1", content("C")) +
                               "</machine></mame>";

// Runs `action` at the given step or stage of the given text (the first by
// default).
class ActAtStep final : public ProgressBar {
public:
    ActAtStep(std::string text, std::function<void()> action, int nth = 1)
        : text_(std::move(text)), action_(std::move(action)), left_(nth) {}
    void step(const std::string& text) override { act(text); }
    void setText(const std::string&) override {}
    void init(std::uint64_t) override {}
    void setMarquee(bool, const std::string& text) override { act(text); }

private:
    void act(const std::string& text) {
        if (text == text_ && action_ && --left_ == 0) std::exchange(action_, nullptr)();
    }

    std::string text_;
    std::function<void()> action_;
    int left_;
};

class DestinationGone : public RebuildTest {};

TEST_F(DestinationGone, EveryFailedChangeHasItsErrorLine) {
    // After the sources are matched, or at a step or stage of the writing:
    // the third step of "rebuilding files" comes once p's set is written.
    const std::pair<std::string, int> moments[] = {
        {"", 1}, {"copying archives", 1}, {"rebuilding files", 1}, {"rebuilding files", 3}, {"finalizing and cleaning up", 1}};
    int round = 0;
    for (const bool deleteSources : {false, true})
    for (const std::string compress : {"zip", "7z", "none"}) {
        for (const auto& [moment, nth] : moments) {
            SCOPED_TRACE(compress + (deleteSources ? " --delete, " : ", ") +
                         (moment.empty() ? "after matching" : moment + " " + std::to_string(nth)));
            reset();
            // Loose files, and an archive that is a set, copied whole; with
            // --delete the written sets are looked for before their sources
            // go. A wrong rom of p is there to be backed up and replaced.
            looseFiles("in", "ABC");
            makeZip(dir / "in/s.zip", {{"s1", content("D")}});
            if (compress == "zip") makeZip(dir / "out/p.zip", {{"p1", content("E")}});
            if (compress == "7z") make7z(dir / "out/p.7z", {{"p1", content("E")}});
            if (compress == "none") makeFolder(dir / "out/p", {{"p1", content("E")}});
            Options o;
            o.compress = compress;
            o.deleteSources = deleteSources;
            auto& r = makeRebuilder(kThreeSets, o);
            ASSERT_TRUE(pathsAccepted);
            // On one thread p's set is in its place by then, not still written.
            if (nth > 1) r.setThreads("1");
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
                r.setProgressBar(std::make_shared<ActAtStep>(moment, gone, nth));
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
