// A whole rebuild that deletes its sources while one of its file-system
// calls fails.
#include "faults/faults_support.h"
#include "rebuilder/rebuild_support.h"

namespace kavrin::test {
namespace {

class RebuildFaults : public RebuildTest {};

// Sources in a zip, a 7z and loose in a folder go into zip sets, one of
// which exists with a wrong member that is backed up first; used sources go
// (the 7z keeps a member no set needs).
TEST_F(RebuildFaults, EveryCallMayFail) {
    const std::string dat = "<mame><machine name=\"p\"><description>p</description>" + romXml("p1", content("A")) +
                            romXml("p2", content("B")) + "</machine><machine name=\"s\"><description>s</description>" +
                            romXml("s1", content("D")) + "</machine><machine name=\"e\"><description>e</description>" +
                            romXml("e1", content("E")) + "</machine><machine name=\"f\"><description>f</description>" +
                            romXml("f1", content("C")) + "</machine></mame>";
    const std::vector<fs::path> roots{dir / "in", dir / "out", dir / "backup"};
    FaultTrial trial;
    trial.folder = dir.path();
    trial.roots = roots;
    trial.make = [&] {
        if (settings) settings->removeTempFolder(ModuleRebuilder, log.logger);
        reset();
        fs::remove_all(dir / "tmp");
        fs::create_directories(dir / "tmp");
        makeZip(dir / "in/pack.zip", members("AB"));
        looseFiles("in/loose", "DE");
        make7z(dir / "in/seven.7z", {{"f.bin", content("C")}, {"other.txt", "needed by no set"}});
        makeZip(dir / "out/s.zip", {{"s1", content("C")}});
        Options o;
        o.deleteSources = true;
        o.recursive = true;
        makeRebuilder(dat, o);
        ASSERT_TRUE(pathsAccepted);
        rebuilder->setThreads("1");
    };
    trial.run = [&] {
        rebuilder->rebuild();
        std::error_code ec;
        fs::current_path(previous, ec);
    };
    trial.outcome = [&] {
        std::string text;
        const ContentInventory now(roots);
        for (const auto& [sha1, places] : now.places())
            for (const auto& place : places) text += sha1 + " " + place + "\n";
        return text;
    };
    trial.check = [&] {
        // A run whose folder locks can't be taken is refused before any change.
        if (refusedAtItsLocks(log.sink->texts(spdlog::level::err))) return;
        const auto info = infoLines();
        EXPECT_TRUE(std::any_of(info.begin(), info.end(),
                                [](const std::string& line) { return line.starts_with("rebuild end, took"); }));
    };
    trial.expectedCalls = {{"pread", "in/seven.7z"}, {"pwrite", "/.kavrin-tmp-"}};
    failEachCall(trial, *log.sink);
}

}  // namespace
}  // namespace kavrin::test
