// Runs of the console program beside other runs and after stopped ones: a
// folder that another process holds is left alone.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "e2e/e2e_support.h"
#include "e2e/killed_run.h"
#include "foundation/run/folder_locks.h"
#include "foundation/run/leftovers.h"
#include "support/content_inventory.h"
#include "support/dead_process.h"
#include "support/other_users.h"

namespace kavrin::test {
namespace {

constexpr auto R = FolderAccess::Read;
constexpr auto W = FolderAccess::Write;

const std::string kContent = "the rom of game, long enough to be a rom\n";

// Why a process here can't have mounts of its own (a user and mount
// namespace, a bind mount and a tmpfs in it); empty where it can.
std::string mountNamespaceUnavailable(const fs::path& scratch) {
    const fs::path probe = scratch / "mount-probe";
    fs::create_directories(probe / "a");
    fs::create_directories(probe / "b");
    const int code = run("cd '" + probe.string() +
                         "' && unshare -rm sh -c 'mount --bind a b && mount -t tmpfs none a' > out.txt 2>&1");
    const std::string said = readFile(probe / "out.txt");
    fs::remove_all(probe);
    if (code == 0) return {};
    return "unshare -rm with a bind mount and a tmpfs failed (exit " + std::to_string(code) + "): " + said;
}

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
    // Every file and folder below roms, a folder's name ending in "/".
    std::set<std::string> romsTree() const {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(dir / "roms"))
            names.insert(fs::relative(entry.path(), dir.path()).string() + (entry.is_directory() ? "/" : ""));
        return names;
    }
    // The runs' journals in the user's state folder (this test program's own).
    static fs::path journalFolder() { return fs::path(std::getenv("XDG_STATE_HOME")) / "kavrin/journals"; }
    // The set's zip holds its rom under its name.
    bool setIsWhole(const char* roms = "roms") const {
        if (!fs::is_regular_file(dir / roms / "game.zip")) return false;
        ArchiveZip zip(dir / roms / "game.zip", log.logger);
        const auto entries = zip.getEntries();
        return entries.size() == 1 && entries.front()->getName() == "a.bin";
    }
    static std::vector<std::string> journalsLeft() {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(journalFolder(), ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        return names;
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
        const auto run = runProgramIn(dir.path(), program, c.args);
        EXPECT_EQ(run.code, c.refused ? 4 : 0) << run.out;
        const auto lines = logLines(run.out);
        const bool refused = std::find(lines.begin(), lines.end(), refusal(c.held)) != lines.end();
        EXPECT_EQ(refused, c.refused) << run.out;
        // The holder's own lock file in a folder it changes goes with it.
        other.release();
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
    const pid_t first =
        spawnShell("cd '" + dir.path().string() + "' && exec '" + program.string() + "' " + fix + " > first.txt 2>&1");
    ASSERT_GT(first, 0);
    int status = 0;
    if (!waitUntil([&] { return readFile(dir / "first.txt").find("building") != std::string::npos; })) {
        waitForChild(first, status, std::chrono::seconds(0));
        FAIL() << "the first run did not log \"building\" " << withinLimit(kPartnerLimit) << "\n"
               << readFile(dir / "first.txt");
    }
    kill(first, SIGSTOP);
    const auto second = runProgramIn(dir.path(), program, fix);
    EXPECT_EQ(second.code, 4) << second.out;
    kill(first, SIGCONT);
    ASSERT_TRUE(waitForChild(first, status, kRunLimit))
        << "the first run did not end " << withinLimit(kRunLimit) << "\n" << readFile(dir / "first.txt");

    // The first run holds the rom path and the backup path: the refusal
    // names whichever of them the second run tried first.
    const auto lines = logLines(second.out);
    const bool named = std::find(lines.begin(), lines.end(), refusal("roms")) != lines.end() ||
                       std::find(lines.begin(), lines.end(), refusal("backup")) != lines.end();
    EXPECT_TRUE(named) << second.out;
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "info: scan process start"), lines.end()) << second.out;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(dir / "first.txt");
    ASSERT_EQ(ArchiveZip(dir / "roms/game.zip", log.logger).getEntries().at(0)->getName(), "a.bin");
}

// Leftovers of killed runs beside the sets, inside a folder set, in the add
// and backup paths and among rebuild sources and destination: no run lists
// them; runs that hold the folder for writing remove them, but not those of
// a live run. Users' files with names like temporary ones are files as any
// other: whatever a run does with them, their content stays.
TEST_F(RunSafety, LeftoversOfKilledRunsGoWithTheNextRunThatMayChangeTheirFolder) {
    // A set found nowhere, so that a fix looks into the add path.
    writeFile(dir / "dat.xml", "<mame>" + machineXml("game", romXml("a.bin", kContent)) +
                                   machineXml("game2", romXml("a.bin", kContent + "2")) +
                                   machineXml("game3", romXml("c.bin", kContent + "3")) + "</mame>");
    const std::vector<std::string> places{"roms", "roms/game2", "add", "backup", "in", "out", "out/game"};
    const std::vector<std::string> userNames{".holiday.2024.tmp/photo.jpg", ".report.20241213.tmp",
                                             ".thesis.0123456789abcdef01", "movie.kavrin-part",
                                             ".game.zip.0123456789ab.tmp", "a.bin.kavrin-new"};
    struct Case {
        std::string args;
        std::set<std::string> cleaned;
    };
    const Case cases[] = {
        {"scan -x dat.xml --rp roms --bp backup", {}},
        {"dir2dat -r -i roms -o listing.xml", {}},
        {"scan -x dat.xml --rp roms --bp backup --ap add --fix", {"roms", "roms/game2", "add", "backup"}},
        {"rebuild -x dat.xml -i in -o out --bp backup", {"backup", "out", "out/game"}},
        {"rebuild -x dat.xml -i in -o out --bp backup -d", {"in", "backup", "out", "out/game"}},
    };
    const std::vector<fs::path> roots{dir / "roms", dir / "add", dir / "backup", dir / "in", dir / "out"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        for (const auto& root : roots) fs::remove_all(root);
        makeZip(dir / "roms/game.zip", {{"wrong.bin", kContent}});
        writeFile(dir / "roms/game2/a.bin", kContent + "2");
        writeFile(dir / "in/a.bin", kContent);
        int number = 0;
        for (const auto& place : places)
            for (const auto& name : userNames) writeFile(dir / place / name, "a user's file " + std::to_string(++number));
        const ContentInventory before(roots);
        // A killed run's file and folder, and a file a live run writes.
        std::vector<std::string> deadNames, liveNames;
        KilledRun killed;
        std::vector<fs::path> made;
        for (const auto& place : places) {
            deadNames.push_back(place + "/" + killed.temporaryName());
            writeFile(dir / deadNames.back(), "half written");
            deadNames.push_back(place + "/" + killed.temporaryName());
            writeFile(dir / deadNames.back() / "a.bin", "half copied");
            liveNames.push_back(place + "/" + temporaryNameOf(::getpid()));
            writeFile(dir / liveNames.back(), "being written");
        }
        for (const auto& name : deadNames) made.push_back(dir / name);
        killed.end(made);
        const auto run = kavrin(c.args);
        std::string reports = run.out;
        for (const auto& file : {"bin/scans/dat.xml", "bin/fixdats/dat.xml", "listing.xml"})
            if (fs::exists(dir / file)) reports += readFile(dir / file);
        for (const auto& name : deadNames) {
            const bool removed = c.cleaned.count(fs::path(name).parent_path().string()) != 0;
            EXPECT_NE(fs::exists(dir / name), removed) << name;
            // Named only where it is removed, and never moved to the backup.
            const auto base = fs::path(name).filename().string();
            EXPECT_EQ(reports.find(base) != std::string::npos, removed) << name << "\n" << reports;
        }
        for (const auto& name : liveNames) {
            EXPECT_TRUE(fs::exists(dir / name)) << name;
            EXPECT_EQ(reports.find(fs::path(name).filename().string()), std::string::npos) << name;
        }
        for (const auto& entry : fs::recursive_directory_iterator(dir / "backup"))
            EXPECT_FALSE(isLeftoverName(entry.path().filename().string()) &&
                         !fs::equivalent(entry.path().parent_path(), dir / "backup"))
                << entry.path();
        EXPECT_EQ(before.missingFrom(ContentInventory(roots)), std::vector<std::string>{});
        for (const auto& file : {"bin/scans/dat.xml", "bin/fixdats/dat.xml", "listing.xml"}) fs::remove(dir / file);
    }
}

// A run killed while its door held a file aside ("<name>.kavrin-remove",
// renamed there before it is removed or replaced) leaves it under that name
// alone. The next run that may change the folder puts it back under its name
// with one warning, where that name is free, and uses it as what it is; one
// whose name is taken stays where it is, named in one warning, in every path,
// and again by each later run while the name stays taken. Only the file the
// journal noted goes back: another put at its private name since is a file as
// any other. A user's own file that merely bears such a name is a file as any
// other, and so is a second name of a file that no run made.
TEST_F(RunSafety, WhatAKilledRunSetAsideGoesBackUnderItsName) {
    const std::string fix = "scan -x dat.xml --rp roms --bp backup --ap add -n --fix";
    const std::string rebuild = "rebuild -x dat.xml -i in -o out --bp backup";
    const std::string back = " is back under its name: an interrupted run had set it aside as ";
    const std::string taken = " was set aside by an interrupted run, and ";
    const std::string other = "a user's file, not a set";
    // A run of `args` killed just before the call on `place`: what it set
    // aside stays under its private name.
    auto killed = [&](const std::string& args, const std::string& place, const std::string& calls,
                      bool withoutNoReplace = false) {
        const auto run = runKilledAt(dir.path(), program, args, base + "/" + place, calls, withoutNoReplace);
        EXPECT_NE(run.code, 0) << "the run was not killed\n" << run.out;
    };
    auto wrongSet = [&] { makeZip(dir / "roms/game.zip", {{"wrong.bin", kContent}}); };
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string args;
        // The warning, after the path of the file set aside; none about
        // what was set aside when empty.
        std::string warning;
        std::string asidePath;
        // Contents after the run (by place below the test's folder), and
        // places that hold nothing.
        std::map<std::string, std::string> after;
        std::vector<std::string> gone;
        // Places whose bytes (once made) are found after the run at another,
        // or the same, place.
        std::vector<std::pair<std::string, std::string>> carried = {};
        // A line the run logs once.
        std::string line = {};
        int code = 0;
    };
    const Case cases[] = {
        {"a set's archive, its name free",
         [&] {
             wrongSet();
             killed(fix, "roms/game.zip", RenameOnto);
         },
         fix, back, "roms/game.zip.kavrin-remove", {{"roms/game.zip/a.bin", kContent}},
         {"roms/game.zip.kavrin-remove", "backup/game.zip.kavrin-remove"}},
        {"a set's archive under a numbered name, beside a user's file of the first",
         [&] {
             wrongSet();
             writeFile(dir / "roms/game.zip.kavrin-remove", other);
             // Kept by the killed run, which would back it up and remove it
             // before its set's archive takes its new place.
             killed(fix + " --unneededmask '.*\\.kavrin-remove'", "roms/game.zip", RenameOnto);
             EXPECT_EQ(readFile(dir / "roms/game.zip.kavrin-remove"), other);
         },
         fix, back, "roms/game.zip.kavrin-remove2",
         {{"roms/game.zip/a.bin", kContent}, {"backup/game.zip.kavrin-remove", other}},
         {"roms/game.zip.kavrin-remove2", "roms/game.zip.kavrin-remove"}},
        {"a set's archive, its name taken by a folder: a source the set can't be written from",
         [&] {
             wrongSet();
             killed(fix, "roms/game.zip", RenameOnto);
             writeFile(dir / "roms/game.zip/note.txt", other);
         },
         fix, taken, "roms/game.zip.kavrin-remove", {}, {"backup/game.zip.kavrin-remove"},
         {{"roms/game.zip.kavrin-remove", "roms/game.zip.kavrin-remove"}},
         "error: can't access " + base + "/roms/game.zip due to can't open " + base + "/roms/game.zip: Is a directory",
         7},
        {"an add-path source, its name free",
         [&] {
             writeFile(dir / "add/a.bin", kContent);
             killed(fix + " --ar", "add/a.bin.kavrin-remove", "unlink,unlinkat,remove");
             fs::remove(dir / "roms/game.zip");
         },
         fix, back, "add/a.bin.kavrin-remove", {{"roms/game.zip/a.bin", kContent}, {"add/a.bin", kContent}},
         {"add/a.bin.kavrin-remove"}},
        {"an add-path source, its name taken: a source still",
         [&] {
             writeFile(dir / "add/a.bin", kContent);
             killed(fix + " --ar", "add/a.bin.kavrin-remove", "unlink,unlinkat,remove");
             fs::remove(dir / "roms/game.zip");
             writeFile(dir / "add/a.bin", "another file");
         },
         fix, taken, "add/a.bin.kavrin-remove",
         {{"add/a.bin", "another file"}, {"add/a.bin.kavrin-remove", kContent}, {"roms/game.zip/a.bin", kContent}},
         {}},
        {"a set's archive, killed once the new one had taken its name",
         [&] {
             wrongSet();
             killed(fix, "roms/game.zip.kavrin-remove", "unlink,unlinkat,remove");
             EXPECT_TRUE(fs::exists(dir / "roms/game.zip.kavrin-remove"));
         },
         fix, "", "", {{"roms/game.zip/a.bin", kContent}},
         {"roms/game.zip.kavrin-remove", "backup/game.zip.kavrin-remove"}, {},
         "info: removed " + base + "/roms/game.zip.kavrin-remove, which an interrupted run had replaced by " + base +
             "/roms/game.zip"},
        {"a set's archive, killed once the new one had taken its name, the new one changed in place since",
         [&] {
             wrongSet();
             killed(fix, "roms/game.zip.kavrin-remove", "unlink,unlinkat,remove");
             EXPECT_TRUE(fs::exists(dir / "roms/game.zip.kavrin-remove"));
             // A byte of its member's data, its size and times kept: the old
             // archive holds the only good copy.
             const fs::path zip = dir / "roms/game.zip";
             struct stat was {};
             ASSERT_EQ(::stat(zip.c_str(), &was), 0);
             std::fstream file(zip, std::ios::in | std::ios::out | std::ios::binary);
             unsigned char header[30];
             file.read(reinterpret_cast<char*>(header), sizeof header);
             const long data = 30 + (header[26] | header[27] << 8) + (header[28] | header[29] << 8);
             char byte = 0;
             file.seekg(data);
             file.read(&byte, 1);
             file.seekp(data);
             byte = static_cast<char>(byte ^ 0x55);
             file.write(&byte, 1);
             file.close();
             const struct timespec times[2] = {was.st_atim, was.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, zip.c_str(), times, 0), 0);
         },
         fix, "", "", {}, {}, {},
         "warning: " + base + "/roms/game.zip.kavrin-remove was replaced by " + base +
             "/roms/game.zip in an interrupted run: it keeps its name, a file like any other from now on"},
        {"a rebuild's set archive, its name free",
         [&] {
             makeZip(dir / "out/game.zip", {{"wrong.bin", other}});
             killed(rebuild, "out/game.zip", RenameOnto);
         },
         rebuild, back, "out/game.zip.kavrin-remove", {{"out/game.zip/a.bin", kContent}},
         {"out/game.zip.kavrin-remove"}},
        {"another file put at the private name of a set's archive set aside",
         [&] {
             wrongSet();
             killed(fix, "roms/game.zip", RenameOnto);
             fs::remove(dir / "roms/game.zip.kavrin-remove");
             writeFile(dir / "roms/game.zip.kavrin-remove", other);
         },
         fix, "", "", {{"backup/game.zip.kavrin-remove", other}}, {"roms/game.zip.kavrin-remove", "roms/game.zip"}},
        {"a user's file bearing the private name in a rom path",
         [&] {
             wrongSet();
             writeFile(dir / "roms/notes.kavrin-remove", other);
         },
         fix, "", "", {{"roms/game.zip/a.bin", kContent}, {"backup/notes.kavrin-remove", other}},
         {"roms/notes", "backup/notes", "roms/notes.kavrin-remove"}},
        {"two users' files bearing the private names in an add path",
         [&] {
             writeFile(dir / "add/a.bin.kavrin-remove", kContent);
             writeFile(dir / "add/a.bin.kavrin-remove2", other);
         },
         fix, "", "",
         {{"roms/game.zip/a.bin", kContent}, {"add/a.bin.kavrin-remove", kContent},
          {"add/a.bin.kavrin-remove2", other}},
         {"add/a.bin"}},
        {"the second name a rename without the no-replace flag left",
         [&] {
             wrongSet();
             killed(fix, "roms/game.zip", "unlink,unlinkat", true);
             EXPECT_TRUE(fs::exists(dir / "roms/game.zip.kavrin-remove"));
             EXPECT_TRUE(fs::equivalent(dir / "roms/game.zip", dir / "roms/game.zip.kavrin-remove"));
         },
         fix, "", "", {{"roms/game.zip/a.bin", kContent}},
         {"roms/game.zip.kavrin-remove", "backup/game.zip.kavrin-remove"}, {},
         "info: removed " + base + "/roms/game.zip.kavrin-remove, a second name of " + base +
             "/roms/game.zip that an interrupted run made"},
        {"a user's second name of a set's archive bearing the private name",
         [&] {
             makeZip(dir / "roms/game.zip", {{"a.bin", kContent}});
             fs::create_hard_link(dir / "roms/game.zip", dir / "roms/game.zip.kavrin-remove");
         },
         fix, "", "", {{"roms/game.zip/a.bin", kContent}}, {"roms/game.zip.kavrin-remove"},
         {{"roms/game.zip.kavrin-remove", "backup/game.zip.kavrin-remove"}}},
    };
    const std::vector<fs::path> roots{dir / "roms", dir / "add", dir / "backup", dir / "in", dir / "out"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& root : roots) {
            fs::remove_all(root);
            fs::create_directories(root);
        }
        writeFile(dir / "in/a.bin", kContent);
        fs::remove_all(journalFolder());
        c.make();
        removeKilledRunLockFiles(roots);
        std::map<std::string, std::string> carried;
        for (const auto& [from, to] : c.carried) carried[to] = readFile(dir / from);
        const ContentInventory before(roots);
        const auto run = runProgramIn(dir.path(), program, c.args);
        EXPECT_EQ(run.code, c.code) << run.out;
        const auto lines = logLines(run.out);
        if (c.warning.empty()) {
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [&](const auto& line) {
                                        return line.find(back) != std::string::npos ||
                                               line.find(taken) != std::string::npos;
                                    }),
                      0)
                << run.out;
        } else {
            const std::string told = "warning: " + base + "/" +
                                     (c.warning == back ? fs::path(c.asidePath).replace_extension().string() + back +
                                                              base + "/" + c.asidePath
                                                        : c.asidePath + c.warning);
            EXPECT_EQ(
                std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.starts_with(told); }), 1)
                << told << "\n" << run.out;
            // What stays aside because its name is taken is told once: from
            // then on it is a file like any other, which the next run leaves
            // where it is without a word of a killed run.
            if (c.warning == taken &&
                fs::exists(fs::symlink_status(dir / fs::path(c.asidePath).replace_extension()))) {
                const auto kept = readFile(dir / c.asidePath);
                const auto again = kavrin(c.args);
                const auto againLines = logLines(again.out);
                EXPECT_EQ(std::count_if(againLines.begin(), againLines.end(),
                                        [&](const auto& line) { return line.find(c.asidePath) != std::string::npos; }),
                          0)
                    << again.out;
                EXPECT_EQ(readFile(dir / c.asidePath), kept) << again.out;
            }
        }
        if (!c.line.empty()) {
            EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1) << c.line << "\n" << run.out;
        }
        for (const auto& [place, content] : c.after) {
            const auto tree = contentTree(dir / fs::path(place).parent_path());
            const auto found = tree.find(fs::path(place).filename().string());
            EXPECT_TRUE(found != tree.end() && found->second == sha1Text(content)) << place << "\n" << run.out;
        }
        for (const auto& [place, content] : carried)
            EXPECT_TRUE(fs::exists(dir / place) && readFile(dir / place) == content) << place << "\n" << run.out;
        for (const auto& place : c.gone) EXPECT_FALSE(fs::exists(dir / place)) << place << "\n" << run.out;
        EXPECT_EQ(before.missingFrom(ContentInventory(roots)), std::vector<std::string>{});
        // Settled: no journal of the killed run is left, and a later run
        // has nothing to tell of it.
        EXPECT_EQ(journalsLeft(), std::vector<std::string>{}) << run.out;
        const auto again = logLines(runProgramIn(dir.path(), program, c.args).out);
        EXPECT_EQ(std::count_if(again.begin(), again.end(),
                                [](const auto& line) { return line.find("interrupted run") != std::string::npos; }),
                  0);
    }
}

// Another program takes the name at the very moment the put back renames
// what a killed run set aside onto it: the other program's file stays at
// the name, and the file set aside stays where it is.
TEST_F(RunSafety, APutBackNeverTakesANameTakenAtItsRename) {
    const std::string fix = "scan -x dat.xml --rp roms --bp backup -n --fix";
    runKilledAt(dir.path(), program, fix, base + "/roms/game.zip", RenameOnto);
    ASSERT_TRUE(fs::exists(dir / "roms/game.zip.kavrin-remove"));
    ASSERT_FALSE(fs::exists(dir / "roms/game.zip"));
    const std::string setAside = readFile(dir / "roms/game.zip.kavrin-remove");
    makeZip(dir / "writer/new.zip", {{"a.bin", kContent}});
    const std::string written = readFile(dir / "writer/new.zip");
    const std::vector<fs::path> roots{dir / "roms", dir / "backup", dir / "writer"};
    removeKilledRunLockFiles(roots);
    const ContentInventory before(roots);
    const ProgramResult run = runWithSecondWriter(fix, {.watched = base + "/roms/game.zip",
                                                        .calls = RenameOnto,
                                                        .action = "create",
                                                        .from = base + "/writer/new.zip",
                                                        .done = base + "/writer/done"});
    ASSERT_TRUE(fs::exists(dir / "writer/done")) << run.out;
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(readFile(dir / "roms/game.zip"), written) << run.out;
    // It stayed aside, a file like any other from then on: of no use, it
    // went to the backup.
    EXPECT_EQ(readFile(dir / "backup/game.zip.kavrin-remove"), setAside) << run.out;
    const auto lines = logLines(run.out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "warning: " + base + "/roms/game.zip.kavrin-remove was set aside by an interrupted run, and " +
                             base + "/roms/game.zip is taken: it keeps that name, a file like any other from now on"),
              1)
        << run.out;
    EXPECT_EQ(before.missingFrom(ContentInventory(roots)), std::vector<std::string>{});
}

// A run's journal of what it sets aside is its own while it runs: another
// run, on other folders, that clears away the journals of killed runs
// leaves it alone, though nothing it notes is aside at that moment. The run
// is held (the preloaded library waits on a FIFO) as it is about to take
// away a file of no use, after it set aside and replaced a set's archive;
// the other run is started by a second process at that moment.
TEST_F(RunSafety, ARunningRunsJournalIsItsOwn) {
    fs::remove_all(journalFolder());
    writeFile(dir / "roms/junk.bin", "a file of no use");
    for (const auto* folder : {"roms2", "backup2", "writer"}) fs::create_directories(dir / folder);
    const fs::path journalsHere = journalFolder();
    const auto held = fixWhileHeld(dir.path(), program,
                                   "'" + program.string() +
                                       "' scan -x dat.xml --rp roms2 --bp backup2 --fix > writer/other.txt 2>&1; ls '" +
                                       journalsHere.string() + "' > writer/journals.txt",
                                   "roms/junk.bin", "rename,renameat,renameat2");
    ASSERT_TRUE(held);
    const ProgramResult& run = *held;
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(ArchiveZip(dir / "roms/game.zip", log.logger).getEntries().at(0)->getName(), "a.bin");
    std::istringstream listed(readFile(dir / "writer/journals.txt"));
    int journals = 0;
    for (std::string name; std::getline(listed, name);) journals += name.starts_with("journal-") ? 1 : 0;
    EXPECT_EQ(journals, 1) << readFile(dir / "writer/journals.txt") << readFile(dir / "writer/other.txt");
    EXPECT_NE(readFile(dir / "writer/other.txt").find("Done, overall time"), std::string::npos)
        << readFile(dir / "writer/other.txt");
    // Gone with the run's end.
    for (const auto& entry : fs::directory_iterator(journalsHere))
        EXPECT_FALSE(entry.path().filename().string().starts_with("journal-")) << entry.path();
}

// The run's journal outlives what kills runs and what follows: a reboot
// after a crash or a power cut empties the runtime folder where the locks
// are, not the state folder where the journal is; a journal whose folder
// can't be reached is kept for a later run. A note that can't be written
// means no rename aside: the file stays, with an error line. A journal that
// is cut, garbage, emptied, held by another process or no regular file leads
// to no loss: what it noted is a file like any other, whose roms the set
// takes, backed up before it goes.
TEST_F(RunSafety, TheJournalOutlivesWhatKillsRuns) {
    const std::string fix = "scan -x dat.xml --rp roms --bp backup -n --fix";
    std::string old;
    // The set's old archive set aside, the run killed before the new one
    // took its name.
    auto killed = [&] {
        const auto run = runKilledAt(dir.path(), program, fix, base + "/roms/game.zip", RenameOnto);
        EXPECT_NE(run.code, 0) << "the run was not killed\n" << run.out;
        EXPECT_TRUE(fs::exists(dir / "roms/game.zip.kavrin-remove"));
        EXPECT_FALSE(fs::exists(dir / "roms/game.zip"));
    };
    // The killed run's journal; without one (told), a stand-in, so that the
    // row goes on to show what its run does.
    auto theJournal = [&] {
        const auto names = journalsLeft();
        EXPECT_EQ(names.size(), 1u);
        if (!names.empty()) return journalFolder() / names.front();
        writeFile(dir / "no-journal", "+ none\n");
        return dir / "no-journal";
    };
    std::optional<int> holder;
    enum class After { PutBack, TakenAsAnyFile, Stays };
    struct Case {
        const char* name;
        std::function<void()> make;
        After after;
        int code = 0;
        std::string line = {};
    };
    const std::string back = "warning: " + base + "/roms/game.zip is back under its name";
    const Case cases[] = {
        {"a reboot empties the runtime folder",
         [&] {
             killed();
             for (const auto& entry : fs::directory_iterator(fs::path(std::getenv("XDG_RUNTIME_DIR")) / "kavrin"))
                 fs::remove_all(entry.path());
         },
         After::PutBack, 0, back},
        {"the journal's folder can't be reached while another run settles journals",
         [&] {
             killed();
             fs::rename(dir / "roms", dir / "roms-away");
             fs::create_directories(dir / "roms2");
             fs::create_directories(dir / "backup2");
             const auto other = kavrin("scan -x dat.xml --rp roms2 --bp backup2 -n --fix");
             EXPECT_EQ(other.code, 0) << other.out;
             fs::rename(dir / "roms-away", dir / "roms");
         },
         After::PutBack, 0, back},
        {"a note can't be written",
         [&] {
             fs::create_directories(journalFolder().parent_path());
             writeFile(journalFolder(), "a file where the journals' folder goes");
         },
         After::Stays, 7,
         "error: can't replace " + base + "/roms/game.zip due to " + journalFolder().string() + " is a link or a file"},
        {"the journal is cut", [&] {
             killed();
             const auto journal = theJournal();
             fs::resize_file(journal, fs::file_size(journal) - 5);
         },
         After::TakenAsAnyFile},
        {"the journal is garbage", [&] {
             killed();
             const auto journal = theJournal();
             writeFile(journal, std::string(fs::file_size(journal), '\x81'));
         },
         After::TakenAsAnyFile},
        {"the journal is emptied", [&] {
             killed();
             fs::resize_file(theJournal(), 0);
         },
         After::TakenAsAnyFile},
        {"a FIFO at the journal's name", [&] {
             killed();
             const auto journal = theJournal();
             fs::remove(journal);
             ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
         },
         After::TakenAsAnyFile},
        {"a folder at the journal's name", [&] {
             killed();
             const auto journal = theJournal();
             fs::remove(journal);
             fs::create_directories(journal / "inside");
         },
         After::TakenAsAnyFile},
        {"a link at the journal's name", [&] {
             killed();
             const auto journal = theJournal();
             fs::rename(journal, dir / "writer-journal");
             fs::create_symlink(dir / "writer-journal", journal);
         },
         After::TakenAsAnyFile},
        {"the journal held by another process", [&] {
             killed();
             holder = ::open(theJournal().c_str(), O_RDONLY | O_CLOEXEC);
             ASSERT_EQ(::flock(*holder, LOCK_EX | LOCK_NB), 0);
         },
         After::TakenAsAnyFile},
    };
    const std::vector<fs::path> roots{dir / "roms", dir / "backup"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& root : roots) fs::remove_all(root);
        fs::remove_all(journalFolder());
        fs::remove(dir / "writer-journal");
        fs::remove_all(dir / "no-journal");
        makeZip(dir / "roms/game.zip", {{"wrong.bin", kContent}});
        old = readFile(dir / "roms/game.zip");
        fs::create_directories(dir / "backup");
        c.make();
        removeKilledRunLockFiles(roots);
        const ContentInventory before(roots);
        const auto run = runProgramIn(dir.path(), program, fix);
        if (holder) {
            ::close(*holder);
            holder.reset();
        }
        EXPECT_EQ(run.code, c.code) << run.out;
        const auto lines = logLines(run.out);
        if (!c.line.empty()) {
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.starts_with(c.line); }), 1)
                << c.line << "\n" << run.out;
        }
        EXPECT_FALSE(fs::exists(dir / "roms/game.zip.kavrin-remove")) << run.out;
        if (c.after == After::Stays) {
            EXPECT_EQ(readFile(dir / "roms/game.zip"), old) << run.out;
        } else {
            EXPECT_TRUE(setIsWhole()) << run.out;
            // Put back, it was the set's archive again; taken as a file like
            // any other, it was backed up before it went.
            EXPECT_EQ(fs::exists(dir / "backup/game.zip.kavrin-remove"), c.after == After::TakenAsAnyFile) << run.out;
            if (c.after == After::TakenAsAnyFile) {
                EXPECT_EQ(readFile(dir / "backup/game.zip.kavrin-remove"), old);
            }
        }
        EXPECT_EQ(before.missingFrom(ContentInventory(roots)), std::vector<std::string>{});
    }
}

// A journal settles: a note goes once the run removed its file, so neither
// a stop nor a kill after a folder's removal leaves a journal that waits for
// that folder; a journal whose files all lie in folders gone is told once
// and then costs a run nothing; a note whose private name is not the door's
// is no note; journals of other collections are not read past their
// headers; a large journal is read a block at a time.
TEST_F(RunSafety, AJournalSettles) {
    const std::string fix = "scan -x dat.xml --rp roms --bp backup -n --fix";
    const std::string fix2 = "scan -x dat.xml --rp roms2 --bp backup2 -n --fix";
    // A fix of the set's archive and a folder and a file of no use, cut
    // (`action`) as it is about to set aside the file, after the folder went.
    auto cutAfterAFolder = [&](const char* action) {
        writeFile(dir / "roms/junk/x.bin", "a file of no use in a folder of no use");
        writeFile(dir / "roms/z.bin", "a file of no use");
        ScopedEnvironment preload("LD_PRELOAD", secondWriterPreload());
        ScopedEnvironment watched("KAVRIN_SECOND_WRITER_PATH", base + "/roms/z.bin");
        ScopedEnvironment calls("KAVRIN_SECOND_WRITER_CALLS", "rename,renameat,renameat2");
        ScopedEnvironment acting("KAVRIN_SECOND_WRITER_ACTION", action);
        const auto run = runProgramIn(dir.path(), program, fix);
        EXPECT_NE(run.code, 0) << "the run was not cut\n" << run.out;
        EXPECT_FALSE(fs::exists(dir / "roms/junk")) << "the folder was not removed first\n" << run.out;
        EXPECT_TRUE(fs::exists(dir / "roms/z.bin")) << run.out;
    };
    // The set's old archive set aside, the run killed before the new one
    // took its name.
    auto killedAt = [&](const std::string& roms, const std::string& args) {
        const auto run = runKilledAt(dir.path(), program, args, base + "/" + roms + "/game.zip", RenameOnto);
        EXPECT_NE(run.code, 0) << "the run was not killed\n" << run.out;
        EXPECT_TRUE(fs::exists(dir / roms / "game.zip.kavrin-remove"));
    };
    auto theJournal = [&] {
        const auto names = journalsLeft();
        EXPECT_EQ(names.size(), 1u);
        return names.empty() ? fs::path() : journalFolder() / names.front();
    };
    auto hexOf = [](const std::string& text) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string hex;
        hex.reserve(2 * text.size());
        for (const unsigned char c : text) {
            hex += digits[c >> 4];
            hex += digits[c & 0xF];
        }
        return hex;
    };
    auto reboot = [] {
        for (const auto& entry : fs::directory_iterator(fs::path(std::getenv("XDG_RUNTIME_DIR")) / "kavrin"))
            fs::remove_all(entry.path());
    };
    // What the next run was traced doing, where a row traces it.
    std::string traced;
    // (The leak check of a sanitizer build can't run under a tracer.)
    const std::string tracing =
        "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y -e trace=open,openat,read,pread64 -o trace.txt ";
    std::string nextArgs;
    std::optional<long> peakKib;
    struct Case {
        const char* name;
        std::function<void()> make;
        // Journals left right after `make`, where that is the point.
        std::optional<std::size_t> leftByCut = std::nullopt;
        // The line the next run tells once, which no run after it tells again.
        std::string toldOnce = {};
        // Journals left after the next run.
        std::size_t kept = 0;
        std::function<void(const ProgramResult&)> check = {};
        // The next run sees the folders through mounts of its own.
        bool mounts = false;
    };
    // No .kavrin-remove file nor killed run's temporary is left below the test's folder.
    auto nothingAside = [&](const ProgramResult& run) {
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name.find(".kavrin-remove") == std::string::npos && !isLeftoverName(name))
                << entry.path() << "\n" << run.out;
        }
    };
    const Case cases[] = {
        {"a stop after a folder's removal", [&] { cutAfterAFolder("stop"); }, 0},
        {"a kill after a folder's removal, and a reboot",
         [&] {
             cutAfterAFolder("kill");
             reboot();
         }},
        {"a collection deleted and copied anew",
         [&] {
             killedAt("roms", fix);
             makeZip(dir / "copy/game.zip", {{"a.bin", kContent}});
             fs::remove_all(dir / "roms");
             fs::rename(dir / "copy", dir / "roms");
         },
         std::nullopt, "of an interrupted run is kept for " + base + "/roms, which can't be reached", 1},
        {"a collection renamed after a kill",
         [&] {
             makeZip(dir / "roms2/game.zip", {{"wrong.bin", kContent}});
             fs::create_directories(dir / "backup2");
             killedAt("roms2", fix2);
             fs::remove_all(dir / "roms");
             fs::rename(dir / "roms2", dir / "roms");
         },
         std::nullopt, "", 0,
         [&](const ProgramResult& run) {
             // Found by its identity: the file goes back under its name, the
             // killed run's temporary goes, and neither is a file of no use.
             EXPECT_NE(run.out.find(base + "/roms/game.zip is back under its name"), std::string::npos) << run.out;
             EXPECT_EQ(run.out.find("can't be reached"), std::string::npos) << run.out;
             EXPECT_TRUE(setIsWhole()) << run.out;
             nothingAside(run);
         }},
        {"a collection mounted at another path after a kill",
         [&] {
             makeZip(dir / "roms2/game.zip", {{"wrong.bin", kContent}});
             fs::create_directories(dir / "backup2");
             killedAt("roms2", fix2);
             fs::remove_all(dir / "roms");
             fs::create_directories(dir / "roms");
             // Mounted at roms for the next run, no longer reached at roms2.
             nextArgs = "unshare -rm sh -c 'mount --bind roms2 roms && mount -t tmpfs none roms2 && exec \"$@\"' sh ";
         },
         std::nullopt, "", 0,
         [&](const ProgramResult& run) {
             // Found by its identity where it is mounted now.
             EXPECT_NE(run.out.find(base + "/roms/game.zip is back under its name"), std::string::npos) << run.out;
             EXPECT_EQ(run.out.find("can't be reached"), std::string::npos) << run.out;
             EXPECT_TRUE(setIsWhole("roms2")) << run.out;
             nothingAside(run);
         },
         true},
        {"a note whose private name bears no mark",
         [&] {
             killedAt("roms", fix);
             const auto journal = theJournal();
             std::string text = readFile(journal);
             const auto at = text.find(hexOf("game.zip.kavrin-remove"));
             ASSERT_NE(at, std::string::npos);
             text.replace(at, hexOf("game.zip.kavrin-remove").size(), hexOf("game.zip.old"));
             writeFile(journal, text);
             fs::rename(dir / "roms/game.zip.kavrin-remove", dir / "roms/game.zip.old");
         },
         std::nullopt, "", 0,
         [&](const ProgramResult& run) {
             EXPECT_EQ(run.out.find("is back under its name"), std::string::npos) << run.out;
             EXPECT_FALSE(fs::exists(dir / "roms/game.zip")) << run.out;
         }},
        {"1,000 journals of another collection",
         [&] {
             makeZip(dir / "roms2/game.zip", {{"wrong.bin", kContent}});
             fs::create_directories(dir / "backup2");
             killedAt("roms2", fix2);
             const auto journal = theJournal();
             const std::string name = journal.filename().string();
             for (int i = 0; i < 999; ++i)
                 fs::copy_file(journal, journal.parent_path() / fmt::format("{}{:04}", name, i));
             nextArgs = tracing;
         },
         std::nullopt, "", 1000,
         [&](const ProgramResult& run) {
             std::istringstream lines(traced);
             int opened = 0, reads = 0;
             for (std::string line; std::getline(lines, line);) {
                 // Not one folder the journals name is looked at.
                 if (line.find(base + "/roms2") != std::string::npos) ++opened;
                 if (line.find("/kavrin/journals/") != std::string::npos && line.find("read") != std::string::npos)
                     ++reads;
             }
             EXPECT_EQ(opened, 0) << run.out;
             // The header of each, and no more.
             EXPECT_LE(reads, 1000) << run.out;
             EXPECT_FALSE(traced.empty()) << "strace gave no trace";
         }},
        {"one large journal",
         [&] {
             killedAt("roms", fix);
             const auto journal = theJournal();
             struct stat folder {};
             ASSERT_EQ(::stat((dir / "roms").c_str(), &folder), 0);
             std::string notes;
             std::ofstream out(journal, std::ios::app | std::ios::binary);
             // What every note shares is made once: the notes are many,
             // and formatting is slow under the sanitizers.
             const std::string device = std::to_string(folder.st_dev);
             const std::string head = "+ " + device + " " + std::to_string(folder.st_ino) + " " + device + " ";
             const std::string times = " 100 1000 " + hexOf(base + "/roms") + " ";
             const std::string aside = hexOf(".kavrin-remove");
             for (int i = 0; i < 600000; ++i) {
                 const std::string file = hexOf("f" + std::to_string(i) + ".bin");
                 notes += head + std::to_string(1000000 + i) + times + file + " " + file + aside + "\n";
                 if (notes.size() > (1 << 20)) {
                     out << notes;
                     notes.clear();
                 }
             }
             out << notes;
             peakKib = 0;
         },
         std::nullopt, "", 0,
         [&](const ProgramResult& run) {
             EXPECT_TRUE(setIsWhole()) << run.out;
             // Measured against the same fix without the journal.
             const long withJournal = *peakKib;
             const auto again = runProgramIn(dir.path(), "python3", "-c 'import resource,subprocess,sys; "
                                                 "subprocess.run(sys.argv[1:]); print(resource.getrusage("
                                                 "resource.RUSAGE_CHILDREN).ru_maxrss, file=open(\"peak.txt\", "
                                                 "\"w\"))' '" + program.string() + "' " + fix);
             const long without = std::stol("0" + readFile(dir / "peak.txt"));
             EXPECT_GT(without, 0);
             EXPECT_LT(withJournal, without + 48 * 1024) << withJournal << " KiB against " << without << " KiB";
         }},
    };
    const std::string noMounts = mountNamespaceUnavailable(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mounts && !noMounts.empty()) continue;
        for (const auto* folder : {"roms", "backup", "roms2", "backup2", "copy"}) fs::remove_all(dir / folder);
        fs::remove_all(journalFolder());
        fs::remove(dir / "trace.txt");
        fs::remove(dir / "peak.txt");
        traced.clear();
        nextArgs.clear();
        peakKib.reset();
        makeZip(dir / "roms/game.zip", {{"wrong.bin", kContent}});
        fs::create_directories(dir / "backup");
        c.make();
        if (c.leftByCut) {
            EXPECT_EQ(journalsLeft().size(), *c.leftByCut);
        }
        const std::vector<fs::path> roots{dir / "roms", dir / "backup"};
        removeKilledRunLockFiles({dir / "roms", dir / "backup", dir / "roms2", dir / "backup2"});
        const ContentInventory before(roots);
        ProgramResult run;
        // Memory a sanitizer build holds back after it is freed would hide
        // what is held.
        std::optional<ScopedEnvironment> measured;
        if (peakKib) measured.emplace("ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=1");
        if (peakKib) {
            run = runProgramIn(dir.path(), "python3", "-c 'import resource,subprocess,sys; "
                                                      "r=subprocess.run(sys.argv[1:]).returncode; print(resource."
                                                      "getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, file=open("
                                                      "\"peak.txt\", \"w\")); sys.exit(r)' '" +
                                                          program.string() + "' " + fix);
            peakKib = std::stol("0" + readFile(dir / "peak.txt"));
        } else if (!nextArgs.empty()) {
            run.code = ::kavrin::test::run("cd '" + dir.path().string() + "' && " + nextArgs + "'" +
                                           program.string() + "' " + fix + " > out.txt 2> err.txt");
            run.out = readFile(dir / "out.txt");
            traced = readFile(dir / "trace.txt");
        } else {
            run = runProgramIn(dir.path(), program, fix);
        }
        EXPECT_EQ(run.code, 0) << run.out;
        const auto lines = logLines(run.out);
        auto tells = [&](const std::vector<std::string>& lines) {
            return std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
                return !c.toldOnce.empty() && line.starts_with("warning: ") && line.find(c.toldOnce) != std::string::npos;
            });
        };
        EXPECT_EQ(tells(lines), c.toldOnce.empty() ? 0 : 1) << run.out;
        EXPECT_EQ(journalsLeft().size(), c.kept) << run.out;
        if (c.check) c.check(run);
        EXPECT_EQ(before.missingFrom(ContentInventory(roots)), std::vector<std::string>{});
        // Not told again, and nothing left to settle.
        const auto again = runProgramIn(dir.path(), program, fix);
        EXPECT_EQ(again.code, 0) << again.out;
        EXPECT_EQ(tells(logLines(again.out)), 0) << again.out;
        EXPECT_EQ(journalsLeft().size(), c.kept) << again.out;
    }
    if (!noMounts.empty()) GTEST_SKIP() << "the row of a collection mounted elsewhere needs mounts of its own: " << noMounts;
}

// A fix killed while it removed a folder of no use, a file of it set aside:
// where the folder was renamed since, the journal can't find it and is kept,
// and the next fix, which finds the folder of no use again, removes all of
// it but that file (and the folders holding it), told as what stays. Once
// the folder is back under its name, a fix puts the file back and then
// removes the folder whole, backed up.
TEST_F(RunSafety, AFolderHoldingAFileAKeptJournalNotesKeepsIt) {
    const std::string fix = "scan -x dat.xml --rp roms --bp backup -n --fix";
    struct Case {
        const char* name;
        // Below roms/junk: the file the kill finds aside, and another.
        std::string aside;
        std::string other;
        // What junk is renamed to after the kill ("" for none).
        std::string renamed;
        // The tree of roms after the next fix, and its exit code.
        std::set<std::string> after;
        int code;
    };
    const std::string stays = "due to an interrupted run set it aside, and its journal keeps it for the run that "
                              "puts it back";
    const Case cases[] = {
        {"the folder renamed", "x.bin", "y.bin", "junk2",
         {"roms/game.zip", "roms/junk2/", "roms/junk2/x.bin.kavrin-remove"}, 7},
        {"the folder renamed, the file deeper", "sub/x.bin", "y.bin", "junk2",
         {"roms/game.zip", "roms/junk2/", "roms/junk2/sub/", "roms/junk2/sub/x.bin.kavrin-remove"}, 7},
        {"the folder where it was", "x.bin", "y.bin", "", {"roms/game.zip"}, 0},
    };
    const std::vector<fs::path> roots{dir / "roms", dir / "backup"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& root : roots) fs::remove_all(root);
        fs::remove_all(journalFolder());
        makeZip(dir / "roms/game.zip", {{"wrong.bin", kContent}});
        writeFile(dir / "roms/junk" / c.aside, "a file of no use the kill finds aside");
        writeFile(dir / "roms/junk" / c.other, "another file of no use");
        fs::create_directories(dir / "backup");
        const ContentInventory before(roots);
        const fs::path aside = fs::path("junk") / (c.aside + ".kavrin-remove");
        const auto killed = runKilledAt(dir.path(), program, fix, base + "/roms/" + aside.string(), "unlinkat");
        ASSERT_NE(killed.code, 0) << "the run was not killed\n" << killed.out;
        ASSERT_TRUE(fs::exists(dir / "roms" / aside)) << killed.out;
        removeKilledRunLockFiles(roots);
        if (!c.renamed.empty()) fs::rename(dir / "roms/junk", dir / "roms" / c.renamed);

        const auto run = runProgramIn(dir.path(), program, fix);
        EXPECT_EQ(run.code, c.code) << run.out;
        EXPECT_EQ(romsTree(), c.after) << run.out;
        EXPECT_TRUE(setIsWhole()) << run.out;
        const auto lines = logLines(run.out);
        const auto told = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.starts_with("error: can't remove ") && line.ends_with(stays);
        });
        EXPECT_EQ(told, c.renamed.empty() ? 0 : 1) << run.out;
        EXPECT_EQ(before.missingFrom(ContentInventory(roots)), std::vector<std::string>{});
        if (c.renamed.empty()) continue;

        // Under its name again: the file goes back, then the folder goes whole.
        ASSERT_TRUE(fs::is_directory(dir / "roms" / c.renamed));
        fs::rename(dir / "roms" / c.renamed, dir / "roms/junk");
        const auto back = runProgramIn(dir.path(), program, fix);
        EXPECT_EQ(back.code, 0) << back.out;
        EXPECT_NE(back.out.find(base + "/roms/junk/" + c.aside + " is back under its name"), std::string::npos)
            << back.out;
        EXPECT_EQ(romsTree(), std::set<std::string>{"roms/game.zip"}) << back.out;
        EXPECT_EQ(journalsLeft(), std::vector<std::string>{}) << back.out;
        EXPECT_EQ(before.missingFrom(ContentInventory(roots)), std::vector<std::string>{});
    }
}

// A fix killed while it removed a file of no use from a folder set, the
// file set aside; the folder then renamed, so that the journal can't find
// it and is kept. The next fix finds the folder a whole set under a wrong
// name and copies it to the set's name: the file the journal notes goes
// there neither as a file of the set's nor as one of no use, and stays
// where it was with the folders holding it, told once, for the run that
// puts it back.
TEST_F(RunSafety, ASetMovedFromAFolderLeavesAFileAKeptJournalNotes) {
    const std::string fix = "scan -x dat.xml --rp roms --bp backup -n --fix";
    const std::string rom = "the rom of a folder set, long enough to be a rom\n";
    const std::string other = "the rom of another folder set, long enough\n";
    struct Case {
        const char* name;
        // Below roms/fset: the file of no use the kill finds aside.
        std::string aside;
        // Another folder set beside it.
        bool folders;
        // The tree of roms after the next fix.
        std::set<std::string> after;
    };
    const std::string stays = "due to an interrupted run set it aside, and its journal keeps it for the run that "
                              "puts it back";
    const Case cases[] = {
        {"into a folder, the file in the set's folder", "x.bin", true,
         {"roms/fset/", "roms/fset/f.bin", "roms/fwrong/", "roms/fwrong/x.bin.kavrin-remove", "roms/k/",
          "roms/k/k.bin"}},
        {"into a folder, the file in a folder of it", "sub/x.bin", true,
         {"roms/fset/", "roms/fset/f.bin", "roms/fwrong/", "roms/fwrong/sub/", "roms/fwrong/sub/x.bin.kavrin-remove",
          "roms/k/", "roms/k/k.bin"}},
        {"alone, the file in the set's folder", "x.bin", false,
         {"roms/fset/", "roms/fset/f.bin", "roms/fwrong/", "roms/fwrong/x.bin.kavrin-remove"}},
        {"alone, the file in a folder of it", "sub/x.bin", false,
         {"roms/fset/", "roms/fset/f.bin", "roms/fwrong/", "roms/fwrong/sub/", "roms/fwrong/sub/x.bin.kavrin-remove"}},
    };
    const std::vector<fs::path> roots{dir / "roms", dir / "backup"};
    writeFile(dir / "dat.xml",
              "<mame>" + machineXml("fset", romXml("f.bin", rom)) + machineXml("k", romXml("k.bin", other)) + "</mame>");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& root : roots) fs::remove_all(root);
        fs::remove_all(journalFolder());
        writeFile(dir / "roms/fset/f.bin", rom);
        writeFile(dir / "roms/fset" / c.aside, "a file of no use the kill finds aside");
        if (c.folders) writeFile(dir / "roms/k/k.bin", other);
        fs::create_directories(dir / "backup");
        const fs::path aside = fs::path("fset") / (c.aside + ".kavrin-remove");
        const auto killed = runKilledAt(dir.path(), program, fix, base + "/roms/" + aside.string(), "unlinkat");
        ASSERT_NE(killed.code, 0) << "the run was not killed\n" << killed.out;
        ASSERT_TRUE(fs::exists(dir / "roms" / aside)) << killed.out;
        removeKilledRunLockFiles(roots);
        fs::rename(dir / "roms/fset", dir / "roms/fwrong");
        const ContentInventory before(roots);

        // Run twice: the second finds the same and changes nothing.
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass == 0 ? "the first fix" : "the second fix");
            const auto run = runProgramIn(dir.path(), program, fix);
            EXPECT_EQ(run.code, 7) << run.out;
            EXPECT_EQ(romsTree(), c.after) << run.out;
            // Nothing went into the set's folder that the fix then took for
            // of no use there.
            const auto all = logLines(run.out);
            EXPECT_EQ(std::count_if(all.begin(), all.end(),
                                    [&](const std::string& line) {
                                        return line.starts_with("info: backed up " + base + "/roms/fset/") ||
                                               line.starts_with("info: removed " + base + "/roms/fset/");
                                    }),
                      0)
                << run.out;
            const auto lines = errorLines(run.out);
            const auto told = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.starts_with("error: can't remove " + base + "/roms/fwrong/" + c.aside +
                                        ".kavrin-remove") &&
                       line.ends_with(stays);
            });
            EXPECT_EQ(told, 1) << run.out;
            EXPECT_EQ(journalsLeft().size(), 1u) << run.out;
            EXPECT_EQ(before.missingFrom(ContentInventory(roots)), std::vector<std::string>{});
        }
    }
}

// A fix needs the run's journal wherever the home folder is: the state
// folder the environment names is used whatever HOME is, and without one
// of the user's, or with a home of the user's that can't be written, the
// journal is kept beside the user's locks. A user of no account (no home in
// the password database) runs each row.
TEST_F(RunSafety, AHomeOfAnyKindKeepsTheRunsJournal) {
    if (const auto why = otherUsersUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const uid_t user = spareUid(5);
    const std::string fallback = "/tmp/kavrin-" + std::to_string(user);
    struct Case {
        const char* name;
        std::string environment;
        // Where the journal was kept (its folder made).
        std::string journals;
        // Made read-only for the run (the user's own).
        const char* sealed = "";
    };
    const Case cases[] = {
        {"HOME unset, XDG_STATE_HOME set", "-u HOME XDG_STATE_HOME=" + base + "/state",
         base + "/state/kavrin/journals"},
        {"HOME not the user's, XDG_STATE_HOME set", "HOME=" + base + "/foreign XDG_STATE_HOME=" + base + "/state",
         base + "/state/kavrin/journals"},
        {"HOME not the user's", "-u XDG_STATE_HOME HOME=" + base + "/foreign", fallback + "/journals"},
        {"HOME unset", "-u XDG_STATE_HOME -u HOME", fallback + "/journals"},
        {"HOME the user's, read-only", "-u XDG_STATE_HOME HOME=" + base + "/home", fallback + "/journals", "home"},
        {"HOME the user's, ~/.local read-only", "-u XDG_STATE_HOME HOME=" + base + "/home", fallback + "/journals",
         "home/.local"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto* folder : {"roms", "backup", "state", "foreign", "home"}) {
            if (fs::exists(dir / folder)) fs::permissions(dir / folder, fs::perms::owner_all, fs::perm_options::add);
            fs::remove_all(dir / folder);
        }
        fs::remove_all(fallback);
        makeZip(dir / "roms/game.zip", {{"wrong.bin", kContent}});
        for (const auto* folder : {"backup", "foreign", "home"}) fs::create_directories(dir / folder);
        if (*c.sealed) fs::create_directories(dir / c.sealed);
        run("chown -R " + std::to_string(user) + " " + dir.path().string() + " && chown 0 " +
            (dir / "foreign").string());
        if (*c.sealed) fs::permissions(dir / c.sealed, fs::perms::owner_read | fs::perms::owner_exec);
        const int code = run(asUser(user, "cd " + dir.path().string() + " && env -u XDG_RUNTIME_DIR " + c.environment +
                                              " " + program.string() + " scan -x dat.xml --rp roms --bp backup -n --fix"
                                              " > home.txt 2>&1"));
        run("chown -R 0 " + dir.path().string());
        const std::string out = readFile(dir / "home.txt");
        EXPECT_EQ(code, 0) << out;
        EXPECT_EQ(errorLines(out), std::vector<std::string>{}) << out;
        EXPECT_TRUE(setIsWhole()) << out;
        EXPECT_TRUE(fs::is_directory(c.journals)) << out;
        fs::remove_all(fallback);
    }
}

// A home folder of the user's that can't be written, no state folder named,
// and no folder for journals beside the user's locks (a file bears its
// name): no journal can be kept, so nothing is removed or replaced; the
// reasons are the failing steps' own, and what to set is said.
TEST_F(RunSafety, AJournalThatCantBeKeptSaysWhy) {
    if (const auto why = otherUsersUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const uid_t user = spareUid(5);
    const std::string locks = "/tmp/kavrin-" + std::to_string(user);
    fs::remove_all(locks);
    fs::create_directories(locks);
    fs::permissions(locks, fs::perms::owner_all);
    writeFile(fs::path(locks) / "journals", "");
    fs::create_directories(dir / "sealed");
    fs::create_directories(dir / "backup");
    const std::string old = readFile(dir / "roms/game.zip");
    run("chown -R " + std::to_string(user) + " " + dir.path().string() + " " + locks + " && chmod 0555 " +
        (dir / "sealed").string());
    const int code = run(asUser(user, "cd " + dir.path().string() + " && env -u XDG_STATE_HOME -u XDG_RUNTIME_DIR HOME=" +
                                          base + "/sealed " + program.string() +
                                          " scan -x dat.xml --rp roms --bp backup -n --fix > home.txt 2>&1"));
    run("chown -R 0 " + dir.path().string());
    fs::remove_all("/tmp/kavrin-" + std::to_string(user));
    const std::string out = readFile(dir / "home.txt");
    EXPECT_EQ(code, 7) << out;
    const auto lines = logLines(out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "error: can't replace " + base + "/roms/game.zip due to can't make " + base +
                             "/sealed/.local due to Permission denied; " + locks +
                             "/journals is a link or a file, not a folder of this user's: set XDG_STATE_HOME to a "
                             "folder of this user's alone"),
              1)
        << out;
    EXPECT_EQ(readFile(dir / "roms/game.zip"), old);
}

// A file that bears the door's private name, which no journal names, is a
// file like any other in every way: of the kind of the name before the
// mark, a source where a set needs its roms, then what any such file is.
// A change that fails has its error line.
TEST_F(RunSafety, AFileBearingThePrivateNameThatNoJournalNamesIsAFileLikeAnyOther) {
    struct Case {
        const char* name;
        std::string place;
        std::string args;
        // Where it is after the run: gone (used and removed), or in the backup.
        std::string backedUp;
    };
    const Case cases[] = {
        {"a zip in the add path, used and removed", "add/pack.zip.kavrin-remove",
         "scan -x dat.xml --rp roms --bp backup --ap add -n --fix --ar", ""},
        {"a zip in the add path, used and kept", "add/pack.zip.kavrin-remove2",
         "scan -x dat.xml --rp roms --bp backup --ap add -n --fix", "add/pack.zip.kavrin-remove2"},
        {"the set's own archive in the rom path", "roms/game.zip.kavrin-remove",
         "scan -x dat.xml --rp roms --bp backup -n --fix", "backup/game.zip.kavrin-remove"},
    };
    const std::vector<fs::path> roots{dir / "roms", dir / "add", dir / "backup"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& root : roots) {
            fs::remove_all(root);
            fs::create_directories(root);
        }
        makeZip(dir / c.place, {{"a.bin", kContent}});
        const std::string zip = readFile(dir / c.place);
        const ContentInventory before(roots);
        const auto run = kavrin(c.args);
        EXPECT_EQ(run.code, 0) << run.out;
        EXPECT_TRUE(setIsWhole()) << run.out;
        if (c.backedUp.empty()) {
            EXPECT_FALSE(fs::exists(dir / c.place)) << run.out;
        } else {
            EXPECT_EQ(readFile(dir / c.backedUp), zip) << run.out;
            if (c.backedUp != c.place) {
                EXPECT_FALSE(fs::exists(dir / c.place)) << run.out;
            }
        }
        EXPECT_EQ(before.missingFrom(ContentInventory(roots)), std::vector<std::string>{});
    }
}

// A user's file named like a killed run's temporary is a file like any
// other: no journal of a run names it. A scan reports it as a file of no
// use, and a fix backs it up before it goes.
TEST_F(RunSafety, AUsersFileNamedLikeAKilledRunsTemporaryIsAFileLikeAnyOther) {
    makeZip(dir / "roms/game.zip", {{"a.bin", kContent}});
    const std::string name = temporaryNameOf(deadProcessId());
    writeFile(dir / "roms" / name, "a user's file");
    const auto scan = kavrin("scan -x dat.xml --rp roms --bp backup");
    EXPECT_EQ(scan.code, 0) << scan.out;
    EXPECT_NE(readFile(dir / "bin/scans/dat.xml").find(name), std::string::npos) << scan.out;
    const auto fix = kavrin("scan -x dat.xml --rp roms --bp backup -n --fix");
    EXPECT_EQ(fix.code, 0) << fix.out;
    EXPECT_FALSE(fs::exists(dir / "roms" / name)) << fix.out;
    ASSERT_TRUE(fs::exists(dir / "backup" / name)) << fix.out;
    EXPECT_EQ(readFile(dir / "backup" / name), "a user's file");
}

// Another user's runs hold their locks in their own lock folder: not even
// the locks of the collection and of "/" held there keep a run of this user
// off the collection. (Only a change of the same folder by another user
// does: that is held in the folder itself.)
TEST_F(RunSafety, LocksOfAnotherUsersRunsDoNotStopARun) {
    TempDir otherRuntime, ownRuntime;
    for (const auto* folder : {&otherRuntime, &ownRuntime}) fs::permissions(folder->path(), fs::perms::owner_all);
    std::optional<std::string> oldRuntime;
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) oldRuntime = old;
    setenv("XDG_RUNTIME_DIR", otherRuntime.path().c_str(), 1);
    FolderLocks other;
    std::string failure;
    ASSERT_TRUE(other.acquire({{dir / "roms", R}, {dir / "backup", R}, {"/", R}}, failure)) << failure;
    setenv("XDG_RUNTIME_DIR", ownRuntime.path().c_str(), 1);
    const auto run = kavrin("scan -x dat.xml --rp roms --bp backup --fix");
    if (oldRuntime)
        setenv("XDG_RUNTIME_DIR", oldRuntime->c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(run.out.find("another run holds it"), std::string::npos) << run.out;
    EXPECT_EQ(ArchiveZip(dir / "roms/game.zip", log.logger).getEntries().at(0)->getName(), "a.bin");
    // The run's own locks went with it.
    EXPECT_TRUE(fs::is_empty(ownRuntime / "kavrin"));
}

}  // namespace
}  // namespace kavrin::test
