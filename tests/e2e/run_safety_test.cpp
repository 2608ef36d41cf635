// Runs of the console program beside other runs and after stopped ones: a
// folder that another process holds is left alone.
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>

#include "e2e/e2e_support.h"
#include "foundation/folder_locks.h"

namespace kavrin::test {
namespace {

constexpr auto R = FolderAccess::Read;
constexpr auto W = FolderAccess::Write;

const std::string kContent = "the rom of game, long enough to be a rom\n";

class RunSafety : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        writeFile(dir / "dat.xml", "<mame>" + machineXml("game", romXml("a.bin", kContent)) + "</mame>");
        // A wrong-named member for a fix, and a loose file for a rebuild.
        makeZip(dir / "roms/game.zip", {{"wrong.bin", kContent}});
        writeFile(dir / "in/a.bin", kContent);
        fs::create_directories(dir / "out");
    }
    std::set<std::string> tree() const { return runFolderTree(dir.path()); }
    std::string refusal(const std::string& folder) const {
        return "error: can't use " + base + "/" + folder + " because another run holds it";
    }
};

// The test process holds a folder as a running kavrin would; the program,
// a second process, changes nothing when it needs that folder otherwise.
TEST_F(RunSafety, RunsRefuseFoldersThatAnotherProcessHolds) {
    struct Case {
        std::string args;
        const char* held;
        FolderAccess access;
        bool refused;
    };
    const std::string fix = "scan -x dat.xml --rp roms --bp backup --fix";
    const std::string rebuild = "rebuild -x dat.xml -i in -o out --bp backup";
    const Case cases[] = {
        {fix, "roms", R, true},
        {fix + " --ap add", "add", R, true},
        {"scan -x dat.xml --rp roms --bp backup", "roms", W, true},
        {"scan -x dat.xml --rp roms --bp backup", "roms", R, false},
        {rebuild, "out", R, true},
        {rebuild, "in", W, true},
        {rebuild, "in", R, false},
        {rebuild + " -d", "in", R, true},
        {"dir2dat -i roms -o listing.xml", "roms", W, true},
        {"dir2dat -i roms -o listing.xml", "roms", R, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args + " with " + c.held + (c.access == W ? " written" : " read") + " elsewhere");
        const auto before = tree();
        FolderLocks other;
        std::string failure;
        ASSERT_TRUE(other.acquire({{dir / c.held, c.access}}, failure)) << failure;
        const auto run = runProgramIn(dir.path(), program, c.args);
        EXPECT_EQ(run.code, c.refused ? 4 : 0) << run.out;
        const auto lines = logLines(run.out);
        const bool refused = std::find(lines.begin(), lines.end(), refusal(c.held)) != lines.end();
        EXPECT_EQ(refused, c.refused) << run.out;
        if (c.refused) {
            EXPECT_EQ(tree(), before);
        }
    }
}

// Two fix runs of the program itself: the second ends at once while the
// first, frozen mid-run, holds the rom path; the first then completes.
TEST_F(RunSafety, SecondFixRunEndsWhileTheFirstHoldsTheRomPath) {
    // Sets enough that the first run is still busy when it is frozen.
    std::string dat = "<mame>" + machineXml("game", romXml("a.bin", kContent));
    for (int i = 0; i < 3000; ++i) dat += machineXml("set" + std::to_string(i), romXml("r.bin", std::to_string(i)));
    writeFile(dir / "dat.xml", dat + "</mame>");
    const std::string fix = "scan -x dat.xml --rp roms --bp backup --fix";
    const std::string command = "cd '" + dir.path().string() + "' && exec '" + program.string() + "' " + fix +
                                " > first.txt 2>&1";
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t first = 0;
    ASSERT_EQ(posix_spawn(&first, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    for (int waited = 0; readFile(dir / "first.txt").find("building") == std::string::npos; ++waited) {
        if (waited == 12000) kill(first, SIGKILL);
        ASSERT_LT(waited, 12000) << readFile(dir / "first.txt");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(first, SIGSTOP);
    const auto second = runProgramIn(dir.path(), program, fix);
    EXPECT_EQ(second.code, 4) << second.out;
    kill(first, SIGCONT);
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);

    const auto lines = logLines(second.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), refusal("roms")), lines.end()) << second.out;
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "info: scan process start"), lines.end()) << second.out;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(dir / "first.txt");
    ASSERT_EQ(ArchiveZip(dir / "roms/game.zip", log.logger).getEntries().at(0)->getName(), "a.bin");
}

// Leftovers of killed runs beside the sets, inside a folder set, in the
// backup path and among rebuild sources and destination: no run lists them;
// runs that hold the folder for writing remove them.
TEST_F(RunSafety, LeftoversOfKilledRunsGoWithTheNextRunThatMayChangeTheirFolder) {
    const std::vector<std::string> inRoms{"roms/.game.zip.0123456789ab.tmp", "roms/game2/.a.bin.0123456789abcdef1",
                                          "roms/b.bin.kavrin-part"};
    const std::vector<std::string> elsewhere{"backup/.old.zip.00000000000000000001", "in/.c.7z.0123456789abcdef2",
                                             "out/.game.zip.ba9876543210.tmp", "out/game/a.bin.kavrin-part"};
    const auto plant = [&] {
        for (const auto* names : {&inRoms, &elsewhere})
            for (const auto& name : *names) writeFile(dir / name, "half written");
    };
    writeFile(dir / "dat.xml", "<mame>" + machineXml("game", romXml("a.bin", kContent)) +
                                   machineXml("game2", romXml("a.bin", kContent + "2")) + "</mame>");
    writeFile(dir / "roms/game2/a.bin", kContent + "2");
    struct Case {
        std::string args;
        std::set<std::string> removed;
    };
    const Case cases[] = {
        {"scan -x dat.xml --rp roms --bp backup", {}},
        {"dir2dat -r -i roms -o listing.xml", {}},
        {"scan -x dat.xml --rp roms --bp backup --fix", {inRoms[0], inRoms[1], inRoms[2], elsewhere[0]}},
        {"rebuild -x dat.xml -i in -o out --bp backup", {elsewhere[0], elsewhere[2], elsewhere[3]}},
        {"rebuild -x dat.xml -i in -o out --bp backup -d", {elsewhere[0], elsewhere[1], elsewhere[2], elsewhere[3]}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        plant();
        const auto run = kavrin(c.args);
        std::string reports = run.out;
        for (const auto& file : {"bin/scans/dat.xml", "bin/fixdats/dat.xml", "listing.xml"})
            if (fs::exists(dir / file)) reports += readFile(dir / file);
        for (const auto* names : {&inRoms, &elsewhere})
            for (const auto& name : *names) {
                const bool removed = c.removed.count(name) != 0;
                EXPECT_NE(fs::exists(dir / name), removed) << name;
                // Named only where it is removed, and never moved to the backup.
                const auto base = fs::path(name).filename().string();
                EXPECT_EQ(reports.find(base) != std::string::npos, removed) << name << "\n" << reports;
                for (const auto& entry : fs::recursive_directory_iterator(dir / "backup"))
                    EXPECT_TRUE(entry.path().filename() != base || name.starts_with("backup/")) << entry.path();
            }
        fs::remove(dir / "bin/scans/dat.xml");
        fs::remove(dir / "bin/fixdats/dat.xml");
        fs::remove(dir / "listing.xml");
    }
}

}  // namespace
}  // namespace kavrin::test
