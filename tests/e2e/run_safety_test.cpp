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
    // Every file below the folders a run may change, with its size.
    std::set<std::string> tree() const {
        std::set<std::string> out;
        for (auto folder : {"roms", "add", "backup", "in", "out"})
            for (const auto& entry : fs::recursive_directory_iterator(dir / folder))
                out.insert(fs::relative(entry.path(), dir.path()).string() +
                           (entry.is_regular_file() ? " " + std::to_string(entry.file_size()) : "/"));
        return out;
    }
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
        const auto run = kavrin(c.args);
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
    const auto second = kavrin(fix);
    kill(first, SIGCONT);
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);

    const auto lines = logLines(second.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), refusal("roms")), lines.end()) << second.out;
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "info: scan process start"), lines.end()) << second.out;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(dir / "first.txt");
    ASSERT_EQ(ArchiveZip(dir / "roms/game.zip", log.logger).getEntries().at(0)->getName(), "a.bin");
}

}  // namespace
}  // namespace kavrin::test
