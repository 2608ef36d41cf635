// Delete mode: used loose files, emptied archives, redundant and duplicate
// sources and empty source folders go, but only what was rebuilt, and every
// content that was anywhere before is still somewhere afterwards.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

#include <spdlog/sinks/stdout_sinks.h>

#include "rebuilder/rebuild_support.h"
#include "support/content_inventory.h"

namespace kavrin::test {
namespace {

using Tree = std::set<std::string>;

class RebuildDelete : public RebuildTest {
protected:
    // Rebuilds in delete mode; every content of sources, destination and
    // backup before is in one of them afterwards.
    void rebuildDeleting(const std::string& dat, RebuildChoices o = {}) {
        const std::vector<fs::path> roots{dir / "in", dir / "out", dir / "backup"};
        const ContentInventory before(roots);
        o.deleteSources = true;
        ASSERT_TRUE(rebuild(dat, o));
        EXPECT_EQ(before.missingFrom(ContentInventory(roots)), std::vector<std::string>{});
    }
    // An archive made by Debian's 7z or zip from a folder "d" holding the
    // named contents: it lists the folder as an entry of its own.
    void packWithFolder(const std::string& archive, const std::string& letters) {
        const auto stage = dir / "stage" / ("packed" + std::to_string(stageCount++));
        for (char c : letters) writeFile(stage / "d" / (std::string(1, c) + ".bin"), content(std::string(1, c)));
        const auto target = dir / "in" / archive;
        const std::string tool = target.extension() == ".zip" ? "zip -rq " : "7z a -bd -bso0 ";
        ASSERT_EQ(run("cd " + stage.string() + " && " + tool + target.string() + " d >/dev/null"), 0);
    }
    const std::string dat = familyDat(std::string(40, '0'));
};

TEST_F(RebuildDelete, UsedSourcesGoAfterTheirLastUse) {
    struct Case {
        const char* name;
        std::function<void()> make;
        RebuildChoices options;
        Tree sourcesAfter;
        Tree expected;
    };
    RebuildChoices recursive;
    recursive.recursive = true;
    RebuildChoices none = recursive;
    none.compress = "none";
    RebuildChoices hard = none;
    hard.links = "hard";
    RebuildChoices nonmerged;
    nonmerged.mode = "nonmerged";
    const Tree splitZip{"c.zip/c1=C", "p.zip/p1=A", "p.zip/p2=B", "s.zip/s1=D"};
    const std::vector<Case> cases{
        {"loose files into zips", [&] { looseFiles("in/sub", "ABCD"); }, recursive, {}, splitZip},
        {"loose files into folders, moved", [&] { looseFiles("in/sub", "ABCD"); }, none, {},
         {"c/c1=C", "p/p1=A", "p/p2=B", "s/s1=D"}},
        // The link is the user's name: it moves, and the file it leads to,
        // outside every given folder, keeps its time.
        {"a source linked to a file outside, moved",
         [&] {
             looseFiles("in/sub", "BCD");
             looseFiles("elsewhere", "A");
             fs::create_symlink(dir / "elsewhere/A.bin", dir / "in/sub/A.bin");
         },
         none, {}, {"c/c1=C", "p/p1@=A", "p/p2=B", "s/s1=D"}},
        {"hard links", [&] { looseFiles("in", "ABCD"); }, hard, {}, {"c/c1=C", "p/p1=A", "p/p2=B", "s/s1=D"}},
        {"an archive emptied by the rebuild", [&] { make7z(dir / "in/all.7z", members("ABCD")); }, {}, {}, splitZip},
        // Folder entries hold no file: what is left is an empty archive.
        {"an emptied 7z with a folder entry", [&] { packWithFolder("all.7z", "ABCD"); }, {}, {}, splitZip},
        {"an emptied zip with a folder entry", [&] { packWithFolder("all.zip", "ABCD"); }, {}, {}, splitZip},
        {"an archive keeps what nobody needs",
         [&] { makeZip(dir / "in/mixed.zip", {{"a.bin", content("A")}, {"junk.txt", content("E")}}); }, {},
         {"mixed.zip/junk.txt=E"}, {"p.zip/p1=A"}},
        // One loose file feeds two sets: it goes only after both are written.
        {"one source, two sets", [&] { looseFiles("in", "AC"); }, nonmerged, {},
         {"c.zip/c1=C", "c.zip/p1=A", "p.zip/p1=A"}},
        // Members of one name are each an entry: the one nobody needs stays
        // in its archive, and an archive goes once every member was used.
        {"a repeated name in a zip, one member used",
         [&] { makeArchiveAsGiven(dir / "in/twice.zip", {{"a.bin", content("A")}, {"a.bin", content("E")}}); }, {},
         {"twice.zip/a.bin=E"}, {"p.zip/p1=A"}},
        {"a repeated name in a 7z, one member used",
         [&] { makeArchiveAsGiven(dir / "in/twice.7z", {{"a.bin", content("E")}, {"a.bin", content("A")}}); }, {},
         {"twice.7z/a.bin=E"}, {"p.zip/p1=A"}},
        {"a repeated name, both members used",
         [&] { makeArchiveAsGiven(dir / "in/twice.zip", {{"x.bin", content("A")}, {"x.bin", content("B")}}); }, {}, {},
         {"p.zip/p1=A", "p.zip/p2=B"}},
        // The link is the user's name for the folder: it keeps leading there,
        // and the folder stays, emptied.
        {"an emptied folder a link of the input leads to",
         [&] {
             looseFiles("in/sub", "ABCD");
             fs::create_directory_symlink("sub", dir / "in/link");
         },
         recursive, {"link@=?"}, splitZip},
        {"redundant duplicate", [&] {
             looseFiles("in", "A");
             writeFile(dir / "in/again.bin", content("A"));
         }, {}, {}, {"p.zip/p1=A"}},
    };
    for (const auto& c : cases) {
        reset();
        fs::remove_all(dir / "elsewhere");
        c.make();
        // A time in the past, that any time set through a link would change.
        const auto then = fs::file_time_type::clock::now() - std::chrono::hours(48);
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(dir / "elsewhere", fs::directory_options::none, ignored))
            fs::last_write_time(entry.path(), then);
        rebuildDeleting(dat, c.options);
        for (const auto& entry : fs::recursive_directory_iterator(dir / "elsewhere", fs::directory_options::none, ignored))
            EXPECT_EQ(fs::last_write_time(entry.path()), then) << c.name << ": " << entry.path();
        EXPECT_EQ(tree(), c.expected) << c.name;
        EXPECT_EQ(tree("in"), c.sourcesAfter) << c.name;
        EXPECT_TRUE(fs::exists(dir / "in")) << c.name;
        // Emptied source folders go too.
        EXPECT_EQ(fs::exists(dir / "in/sub"), !c.sourcesAfter.empty() && c.options.recursive) << c.name;
        // No link of the input leads nowhere that led somewhere.
        for (const auto& entry : fs::recursive_directory_iterator(dir / "in"))
            EXPECT_TRUE(!entry.is_symlink() || fs::exists(entry.path())) << c.name << ": " << entry.path();
        EXPECT_TRUE(errorLines().empty()) << c.name;
    }
}

TEST_F(RebuildDelete, SourcesWhoseContentIsInTheDestinationGo) {
    makeZip(dir / "out/p.zip", {{"p1", content("A")}, {"p2", content("B")}});
    looseFiles("in", "AB");
    rebuildDeleting(dat);
    EXPECT_EQ(tree("in"), Tree{});
    EXPECT_EQ(tree(), (Tree{"p.zip/p1=A", "p.zip/p2=B"}));
}

TEST_F(RebuildDelete, WholeCopiesMoveAndTheirDuplicatesGo) {
    makeZip(dir / "in/exact.zip", {{"p1", content("A")}, {"p2", content("B")}});
    makeZip(dir / "in/twin.zip", {{"p1", content("A")}, {"p2", content("B")}});
    rebuildDeleting(dat);
    EXPECT_EQ(tree(), (Tree{"p.zip/p1=A", "p.zip/p2=B"}));
    EXPECT_EQ(tree("in"), Tree{});
}

// A write that fails keeps its source: the destination folder of a set is
// taken by a plain file, so nothing can be written there.
TEST_F(RebuildDelete, FailedWriteKeepsItsSource) {
    looseFiles("in", "AB");
    writeFile(dir / "out/p", "a file where the set's folder belongs");
    RebuildChoices o;
    o.compress = "none";
    rebuildDeleting(dat, o);
    EXPECT_EQ(tree("in"), (Tree{"A.bin=A", "B.bin=B"}));
    EXPECT_FALSE(errorLines().empty());
}

// Ends the process as Ctrl-C does at the given step of the item loop.
class SignalAtStep final : public ProgressBar {
public:
    explicit SignalAtStep(int step) : stopAt(step) {}
    void step(const std::string& text) override {
        if (text != "rebuilding files" || ++steps < stopAt) return;
        kill(getpid(), SIGINT);
        for (;;) pause();
    }
    void setText(const std::string&) override {}
    void init(std::uint64_t) override {}
    void setMarquee(bool, const std::string&) override {}
    int steps = 0;
    int stopAt;
};

// A stop removes the source folders emptied so far, as the end of a run
// does; the folders of sources not yet used stay with their files.
TEST_F(RebuildDelete, AStopSignalRemovesTheEmptiedSourceFolders) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again and finds the parent's folder here.
    if (!std::getenv("KAVRIN_REBUILD_STOP_DIR")) setenv("KAVRIN_REBUILD_STOP_DIR", dir.path().c_str(), 1);
    const fs::path shared = std::getenv("KAVRIN_REBUILD_STOP_DIR");
    // One folder per set, moved into folder sets: the first file is moved
    // when the second item closes the first batch.
    writeFile(shared / "in/a/A.bin", content("A"));
    writeFile(shared / "in/b/C.bin", content("C"));
    writeFile(shared / "in/c/D.bin", content("D"));
    const std::vector<fs::path> roots{shared / "in", shared / "out"};
    const ContentInventory before(roots);
    EXPECT_EXIT(
        {
            RebuildChoices o;
            o.recursive = true;
            o.deleteSources = true;
            o.compress = "none";
            auto& r = makeRebuilder(dat, o, {(shared / "in").string()}, (shared / "out").string(),
                                    (shared / "backup").string());
            if (!pathsAccepted) std::_Exit(3);
            r.setLogger(makeLogger("stop", {std::make_shared<spdlog::sinks::stderr_sink_mt>()}));
            r.setProgressBar(std::make_shared<SignalAtStep>(2));
            r.rebuild();
            std::_Exit(4);
        },
        ::testing::KilledBySignal(SIGINT), "rebuilding stopped, cleaning up...");
    EXPECT_EQ(before.missingFrom(ContentInventory(roots)), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(shared / "in/a"));
    EXPECT_TRUE(fs::exists(shared / "in/b/C.bin"));
    EXPECT_TRUE(fs::exists(shared / "in/c/D.bin"));
    EXPECT_TRUE(fs::exists(shared / "in"));
    unsetenv("KAVRIN_REBUILD_STOP_DIR");
}

}  // namespace
}  // namespace kavrin::test
