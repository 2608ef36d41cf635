// Places inside the paths of a run that its user can't read (an archive or
// file of another user's, a folder that can't be listed) are never taken as
// empty: each has its error line, a fix does not begin, and a scan, a
// rebuild and a dir2dat say last how many there were and end with code 7.
// Run as a spare user: root reads everything.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <optional>

#include "e2e/e2e_support.h"
#include "foundation/run/folder_locks.h"
#include "support/dead_process.h"
#include "support/fix_errors.h"
#include "support/other_users.h"

namespace kavrin::test {
namespace {

const std::string kGame = "the rom of game, long enough to be a rom\n";
const std::string kOther = "the rom of other, long enough to be a rom\n";

class UnreadablePlaces : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        writeFile(dir / "dat.xml", "<mame>" + machineXml("game", romXml("a.bin", kGame)) +
                                       machineXml("other", romXml("b.bin", kOther)) + "</mame>");
        fs::create_directories(dir / "home");
    }
    // Every case starts from these folders: a wrong-named member and a file
    // of no set's in the rom path, what a fix would change.
    void fixture() {
        for (auto name : {"roms", "add", "backup", "in", "out"}) {
            fs::remove_all(dir / name);
            fs::create_directories(dir / name);
        }
        makeZip(dir / "roms/game.zip", {{"wrong.bin", kGame}});
        makeFolder(dir / "roms/other", {{"b.bin", kOther}});
        writeFile(dir / "roms/stray.bin", "no set wants this");
    }

    // Runs the program as a spare user who owns the test's folder but for
    // `hidden` (below it), which becomes root's alone, and `readOnly`, which
    // becomes root's and stays readable; `environment` is set for the run.
    ProgramResult asUserWithout(const std::vector<std::string>& hidden, const std::string& args,
                                const std::vector<std::string>& readOnly = {}, const std::string& environment = "") {
        const uid_t user = spareUid(1);
        const std::string lockFolder = "/tmp/kavrin-" + std::to_string(user);
        run("chown -R " + std::to_string(user) + ":" + std::to_string(user) + " '" + dir.path().string() + "'");
        // The folders above the test's folder are passed through.
        for (fs::path up = dir.path().parent_path(); !up.empty() && up != up.root_path(); up = up.parent_path())
            fs::permissions(up, fs::perms::others_exec, fs::perm_options::add);
        for (const auto& place : hidden) {
            const fs::path path = dir / place;
            run("chown -R 0:0 '" + path.string() + "'");
            fs::permissions(path, fs::is_directory(path) ? fs::perms::owner_all
                                                         : fs::perms::owner_read | fs::perms::owner_write);
        }
        for (const auto& place : readOnly) {
            const fs::path path = dir / place;
            run("chown -R 0:0 '" + path.string() + "'");
            run("chmod -R u=rwX,go=rX '" + path.string() + "'");
        }
        ProgramResult result;
        result.code = run(asUser(user, "cd " + dir.path().string() +
                                           " && env -u XDG_RUNTIME_DIR -u XDG_STATE_HOME -u XDG_DATA_HOME HOME=" +
                                           (dir / "home").string() + " " + environment + " " + program.string() +
                                           " " + args +
                                           " > run.txt 2>&1"));
        run("chown -R 0:0 '" + dir.path().string() + "'");
        for (const auto& place : hidden)
            fs::permissions(dir / place, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        fs::remove_all(lockFolder);
        result.out = readFile(dir / "run.txt");
        expectFixErrorsCounted(logLines(result.out), result.code);
        return result;
    }
    std::set<std::string> tree() const { return runFolderTree(dir.path()); }
};

// Each case: the places hidden from the user, the command, its code, its
// error lines in order (the last one says how many places could not be
// read), and whether the run may change the folders.
TEST_F(UnreadablePlaces, AreFailuresWithTheirLinesAndCode) {
    if (const auto reason = otherUsersUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
    const std::string folder = base + "/";
    const std::string scan = "scan -x dat.xml --rp roms --bp backup --new";
    const std::string denied = " due to Permission denied";
    const std::string noFix = "error: the scan is incomplete (1 places could not be read), nothing is fixed";
    const std::string oneFailed =
        "error: 1 of the fix's changes failed (see the error lines above); what they would have changed stays where "
        "it was";
    const std::string scanOnePlace =
        "error: the scan is incomplete (1 places could not be read; see the error lines above)";
    struct Case {
        std::string name;
        std::vector<std::string> hidden;
        std::string args;
        int code;
        std::vector<std::string> errors;
        bool changes = false;
        std::function<void()> before = [] {};
        std::function<void()> after = [] {};
        std::string line = {};
    };
    const std::string earlier = "<datafile><machine name=\"earlier\"/></datafile>\n";
    std::string gameZip;
    const std::vector<Case> cases{
        {"a fix with a set archive it can't read", {"roms/game.zip"}, scan + " --fix", 7,
         {"error: can't read " + folder + "roms/game.zip" + denied, noFix, oneFailed}},
        // No junk either: what it holds is not known, and it stays.
        {"a fix with a file of no archive at a set's name it can't read", {"roms/game.zip"},
         scan + " --fix --ap add", 7, {"error: can't read " + folder + "roms/game.zip" + denied, noFix, oneFailed},
         false,
         [&] {
             writeFile(dir / "roms/game.zip", "no archive, and no one may read it");
             writeFile(dir / "add/a.bin", kGame);
         }},
        {"a fix with a set folder it can't list", {"roms/other"}, scan + " --fix", 7,
         {"error: analyzing " + folder + "roms/other failed due to filesystem error: directory iteration: "
          "Permission denied [" + folder + "roms/other]",
          noFix, oneFailed}},
        {"a fix with a file in a set folder it can't read", {"roms/other/b.bin"}, scan + " --fix", 7,
         {"error: can't read " + folder + "roms/other/b.bin" + denied, noFix, oneFailed}},
        {"a fix with a folder of no set it can't list", {"roms/misc/deep"}, scan + " --fix", 7,
         {"error: can't read " + folder + "roms/misc/deep" + denied, noFix, oneFailed},
         false,
         [&] { writeFile(dir / "roms/misc/deep/x.bin", "x"); }},
        {"a fix with an add path folder it can't list", {"add/sub"}, scan + " --fix --ap add", 7,
         {"error: can't read " + folder + "add/sub" + denied, noFix, oneFailed},
         false,
         // The set is missing: the fix would take it from the add path.
         [&] {
             fs::remove_all(dir / "roms/other");
             writeFile(dir / "add/sub/b.bin", kOther);
         }},
        {"a fix with an add path file it can't read", {"add/b.bin"}, scan + " --fix --ap add", 7,
         {"error: can't read " + folder + "add/b.bin" + denied, noFix, oneFailed},
         false,
         [&] {
             fs::remove_all(dir / "roms/other");
             writeFile(dir / "add/b.bin", kOther);
         }},
        // Not a place it can't read, nor a failure: the outer archive is never
        // rewritten and stays, as a partly used rar does, with a warning
        // that names the inner archive as the user knows it.
        {"a fix that leaves its source in a zip inside a zip", {}, scan + " --fix --ap add --ar", 0, {},
         true,
         [&] {
             fs::remove(dir / "roms/game.zip");
             makeZip(dir / "stage/inner.zip", {{"a.bin", kGame}});
             makeZip(dir / "add/nested.zip", {{"inner.zip", readFile(dir / "stage/inner.zip")}});
         },
         [&] {
             // Sets are kept as folders here, as the other one is.
             EXPECT_EQ(readFile(dir / "roms/game/a.bin"), kGame);
             EXPECT_TRUE(fs::exists(dir / "add/nested.zip"));
         },
         "warning: " + folder + "add/nested.zip/inner.zip stays as it is: it lies in an archive inside another "
         "archive, which is left as it is"},
        {"a scan with a set archive it can't read", {"roms/game.zip"}, scan, 7,
         {"error: can't read " + folder + "roms/game.zip" + denied, scanOnePlace}},
        {"a rebuild with a source folder it can't list", {"in/sub"}, "rebuild -x dat.xml -i in -o out --bp backup -r",
         7, {"error: can't read " + folder + "in/sub" + denied}, true,
         [&] {
             writeFile(dir / "in/a.bin", kGame);
             writeFile(dir / "in/sub/b.bin", kOther);
         },
         [&] { EXPECT_TRUE(fs::exists(dir / "out/game.zip")); },
         "warning: rebuild summary: 1 sets written complete, 0 written incomplete, 0 archives copied whole, 0 changes "
         "failed, 1 places could not be read"},
        {"a rebuild with a source archive it can't read", {"in/b.zip"}, "rebuild -x dat.xml -i in -o out --bp backup",
         7, {"error: can't read " + folder + "in/b.zip" + denied}, true,
         [&] {
             writeFile(dir / "in/a.bin", kGame);
             makeZip(dir / "in/b.zip", {{"b.bin", kOther}});
         },
         [&] { EXPECT_TRUE(fs::exists(dir / "out/game.zip")); },
         "warning: rebuild summary: 1 sets written complete, 0 written incomplete, 0 archives copied whole, 0 changes "
         "failed, 1 places could not be read"},
        // Two roms of the one set go into the archive: one check, one failed change.
        {"a rebuild into a destination archive it can't read", {"out/game.zip"},
         "rebuild -x two.xml -i in -o out --bp backup", 7,
         {"error: can't check " + folder + "out/game.zip" + denied}, true,
         [&] {
             writeFile(dir / "two.xml", "<mame>" + machineXml("game", romXml("a.bin", kGame) + romXml("a2.bin", kOther)) +
                                            machineXml("other", romXml("b.bin", kOther)) + "</mame>");
             writeFile(dir / "in/a.bin", kGame);
             writeFile(dir / "in/b.bin", kOther);
             makeZip(dir / "out/game.zip", {{"old.bin", "what was there"}});
             gameZip = readFile(dir / "out/game.zip");
         },
         [&] {
             EXPECT_TRUE(fs::exists(dir / "out/other.zip"));
             EXPECT_EQ(readFile(dir / "out/game.zip"), gameZip);
             EXPECT_FALSE(fs::exists(dir / "backup/game.zip"));
         },
         "warning: rebuild summary: 1 sets written complete, 0 written incomplete, 0 archives copied whole, 1 changes "
         "failed"},
        {"a dir2dat with a folder it can't list", {"roms/other"}, "dir2dat -i roms -o listing.xml -r", 7,
         {"error: can't read " + folder + "roms/other" + denied,
          "error: can't write " + folder + "listing.xml due to 1 places of the source that could not be read (see the "
          "error lines above)"},
         false, [&] { writeFile(dir / "listing.xml", earlier); },
         [&] { EXPECT_EQ(readFile(dir / "listing.xml"), earlier); }},
        {"a dir2dat with an archive it can't read", {"roms/game.zip"}, "dir2dat -i roms -o listing.xml", 7,
         {"error: can't read " + folder + "roms/game.zip" + denied,
          "error: can't write " + folder + "listing.xml due to 1 places of the source that could not be read (see the "
          "error lines above)"},
         false, [&] { writeFile(dir / "listing.xml", earlier); },
         [&] { EXPECT_EQ(readFile(dir / "listing.xml"), earlier); }},
        {"a dir2dat whose match datfile can't be read", {"dat.xml"}, "dir2dat -i roms -o listing.xml -m dat.xml", 7,
         {"error: loading " + folder + "dat.xml for data matching failed" + denied,
          "error: " + folder + "listing.xml is written without data matching: " + folder +
              "dat.xml could not be loaded (see the error line above)"},
         false, [] {},
         [&] {
             EXPECT_NE(readFile(dir / "listing.xml").find("<machine name=\"game\">"), std::string::npos);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.args);
        fixture();
        c.before();
        const auto before = tree();
        const auto result = asUserWithout(c.hidden, c.args);
        EXPECT_EQ(result.code, c.code) << result.out;
        EXPECT_EQ(errorLines(result.out), c.errors) << result.out;
        if (!c.changes) {
            EXPECT_EQ(tree(), before);
        }
        if (!c.line.empty()) {
            const auto lines = logLines(result.out);
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << result.out;
        }
        c.after();
    }
}

// The count a run's last lines give of its failed changes: "N of the fix's
// changes failed" or the rebuild summary's "N changes failed"; 0 without.
std::size_t countedFailures(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        for (const std::string mark : {" of the fix's changes failed", " changes failed"}) {
            const auto at = line.find(mark);
            if (at == std::string::npos) continue;
            auto start = line.find_last_not_of("0123456789", at - 1);
            return std::stoul(line.substr(start + 1, at - start - 1));
        }
    }
    return 0;
}

// A failed change is told by one error line, naming the file, and counted
// once: the count the run ends with is the number of those lines, and a run
// with an error line never ends with code 0. Each case: the places that are
// root's (read-only for the user), the command, and the error lines of its
// failures (the count's own line left out).
TEST_F(UnreadablePlaces, EachFailedChangeHasOneLineAndCountsOnce) {
    if (const auto reason = otherUsersUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
    const std::string folder = base + "/";
    const std::string scan = "scan -x dat.xml --rp roms --bp backup --new --fix";
    struct Case {
        std::string name;
        std::vector<std::string> readOnly;
        std::string args;
        std::vector<std::string> errors;
        std::function<void()> before = [] {};
        std::function<void()> after = [] {};
        // A folder whose write permissions another program takes away just
        // before the run removes its lock file there.
        std::string sealed = {};
    };
    const std::string rebuild = "rebuild -x dat.xml -i in -o out --bp backup";
    std::string wasThere, output;
    const std::string junk = "no archive at all, and no rom either";
    const std::string lockLeft = ": the run's lock file stays there, holding nothing";
    // The leftover of a run killed as the user runs it: its journal is in
    // that user's state folder.
    std::optional<ScopedEnvironment> userState(std::in_place, "XDG_STATE_HOME", (dir / "home/.local/state").string());
    KilledRun killed;
    userState.reset();
    const std::string leftover = killed.temporaryName();
    // A folder of no use whose names, below the backup path, grow past what
    // the system takes as one path (made one folder at a time).
    std::vector<std::string> deep{"deep"};
    std::string tooLong = folder + "backup/deep";
    for (int level = 0; level < 22; ++level) {
        deep.push_back("level" + std::to_string(level) + std::string(190, 'x'));
        if (tooLong.size() < PATH_MAX) tooLong += "/" + deep.back();
    }
    auto makeDeep = [&] {
        int at = ::open((dir / "roms").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (const auto& name : deep) {
            ASSERT_EQ(::mkdirat(at, name.c_str(), 0755), 0) << name;
            const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(at);
            at = next;
        }
        const int file = ::openat(at, "y.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_EQ(::write(file, "of no set", 9), 9);
        ::close(file);
        ::close(at);
    };
    auto noFolderMadeInTheBackup = [&] {
        for (const auto& entry : fs::recursive_directory_iterator(dir / "backup"))
            EXPECT_FALSE(entry.is_directory()) << entry.path();
    };
    const std::vector<Case> cases{
        // Each entry whose backup failed is one line with its reason.
        {"a backup path the user can't write", {"backup"}, scan,
         {"error: can't backup " + folder + "roms/junkdir due to Permission denied at " + folder + "backup/junkdir",
          "error: can't backup " + folder + "roms/stray.bin due to Permission denied"},
         [&] { writeFile(dir / "roms/junkdir/sub/y.txt", "no set wants this either"); },
         [&] {
             EXPECT_TRUE(fs::exists(dir / "roms/junkdir/sub/y.txt"));
             EXPECT_TRUE(fs::exists(dir / "roms/stray.bin"));
         }},
        {"a folder of no use too deep for the backup path's names", {}, scan,
         {"error: can't backup " + folder + "roms/deep due to File name too long at " + tooLong},
         makeDeep,
         [&] {
             noFolderMadeInTheBackup();
             // Taken one folder at a time, as it was made.
             EXPECT_EQ(run("cd '" + (dir / "roms").string() + "' && find deep -name y.txt | grep -q . && rm -r deep"), 0);
         }},
        // Met by the fix's walk and by the scan after it: told once.
        {"a leftover of a killed run that can't be removed", {"roms/" + leftover + "/sub"}, scan,
         // The reason names the entry whose removal failed, not the folder above it.
         {"error: can't remove " + folder + "roms/" + leftover + "/sub/part due to Permission denied"},
         [&] {
             writeFile(dir / "roms" / leftover / "sub/part", "half written");
             killed.end({dir / "roms" / leftover});
         },
         [&] { EXPECT_TRUE(fs::exists(dir / "roms" / leftover / "sub/part")); }},
        // Two members taken from one archive: one removal that can't be done.
        {"a used add-path zip in a read-only folder", {"add/ro"}, scan + " --ap add --ar",
         {"error: can't remove " + folder + "add/ro/pack.zip due to Permission denied"},
         [&] {
             fs::remove(dir / "roms/game.zip");
             fs::remove_all(dir / "roms/other");
             makeZip(dir / "add/ro/pack.zip", {{"a.bin", kGame}, {"b.bin", kOther}});
         },
         [&] {
             EXPECT_TRUE(fs::exists(dir / "roms/game.zip"));
             EXPECT_TRUE(fs::exists(dir / "roms/other.zip"));
             EXPECT_TRUE(fs::exists(dir / "add/ro/pack.zip"));
         }},
        // It goes to the backup path once, and its removal is tried once.
        {"a junk file at a set's name in a read-only folder", {"roms/g"}, scan + " --ap add --pattern \"#FIRSTCHAR#\"",
         {"error: can't remove " + folder + "roms/g/game.zip due to Permission denied, the set is not written"},
         [&] {
             fs::remove(dir / "roms/game.zip");
             fs::remove_all(dir / "roms/other");
             makeFolder(dir / "roms/o/other", {{"b.bin", kOther}});
             fs::remove(dir / "roms/stray.bin");
             writeFile(dir / "roms/g/game.zip", junk);
             writeFile(dir / "add/a.bin", kGame);
         },
         [&] {
             EXPECT_EQ(readFile(dir / "roms/g/game.zip"), junk);
             std::vector<std::string> backedUp;
             for (const auto& entry : fs::recursive_directory_iterator(dir / "backup"))
                 if (entry.is_regular_file()) backedUp.push_back(readFile(entry.path()));
             EXPECT_EQ(backedUp, std::vector<std::string>{junk});
         }},
        // The fix itself went through: its changes are in place.
        {"a fix whose backup path is made read-only before its lock file goes", {}, scan,
         {"error: can't remove " + folder + "backup/.kavrin-lock due to Permission denied" + lockLeft},
         [] {},
         [&] {
             EXPECT_TRUE(fs::exists(dir / "roms/game.zip"));
             EXPECT_TRUE(fs::exists(dir / "backup/.kavrin-lock"));
         },
         "backup"},
        {"a rebuild whose destination is made read-only before its lock file goes", {},
         "rebuild -x dat.xml -i in -o out --bp backup",
         {"error: can't remove " + folder + "out/.kavrin-lock due to Permission denied" + lockLeft},
         [&] { writeFile(dir / "in/a.bin", kGame); },
         [&] {
             EXPECT_TRUE(fs::exists(dir / "out/game.zip"));
             EXPECT_TRUE(fs::exists(dir / "out/.kavrin-lock"));
         },
         "out"},
        // The wrong file's backup name is a second name of it: nothing could
        // stand for it there, and it is not replaced (the other set is written).
        {"a rebuild whose backup name is a hard link of the file it replaces", {}, rebuild + " --compress none",
         {"error: can't backup " + folder + "out/game/a.bin due to " + folder + "backup/game/a.bin being the file itself"},
         [&] {
             writeFile(dir / "in/a.bin", kGame);
             writeFile(dir / "in/b.bin", kOther);
             writeFile(dir / "out/game/a.bin", "what was there");
             fs::create_directories(dir / "backup/game");
             fs::create_hard_link(dir / "out/game/a.bin", dir / "backup/game/a.bin");
         },
         [&] { EXPECT_EQ(readFile(dir / "out/game/a.bin"), "what was there"); }},
        {"a rebuild whose backup name is a hard link of the archive it writes into", {}, rebuild,
         {"error: can't backup " + folder + "out/game.zip due to " + folder + "backup/game.zip being the file itself"},
         [&] {
             writeFile(dir / "in/a.bin", kGame);
             writeFile(dir / "in/b.bin", kOther);
             makeZip(dir / "out/game.zip", {{"a.bin", "what was there"}});
             fs::create_hard_link(dir / "out/game.zip", dir / "backup/game.zip");
             wasThere = readFile(dir / "out/game.zip");
         },
         [&] { EXPECT_EQ(readFile(dir / "out/game.zip"), wasThere); }},
        // The sets are copied whole; each source's removal fails on its own.
        {"a rebuild --delete from a read-only input", {"in"}, rebuild + " --delete",
         {"error: can't remove " + folder + "in/game.zip due to Permission denied",
          "error: can't remove " + folder + "in/other.zip due to Permission denied"},
         [&] {
             makeZip(dir / "in/game.zip", {{"a.bin", kGame}});
             makeZip(dir / "in/other.zip", {{"b.bin", kOther}});
         },
         [&] {
             for (auto name : {"game.zip", "other.zip"})
                 EXPECT_EQ(readFile(dir / "out" / name), readFile(dir / "in" / name)) << name;
             EXPECT_NE(output.find(" 2 archives copied whole, 0 sources removed, 2 changes failed"), std::string::npos)
                 << output;
         }},
        // Packed into their sets, then each removal fails with its reason.
        {"a rebuild --delete of loose files from a read-only input", {"in"}, rebuild + " --delete",
         {"error: can't remove " + folder + "in/a.bin due to Permission denied",
          "error: can't remove " + folder + "in/b.bin due to Permission denied"},
         [&] {
             writeFile(dir / "in/a.bin", kGame);
             writeFile(dir / "in/b.bin", kOther);
         },
         [&] {
             EXPECT_TRUE(fs::exists(dir / "out/game.zip"));
             EXPECT_TRUE(fs::exists(dir / "out/other.zip"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.args);
        fixture();
        c.before();
        const std::string writer =
            c.sealed.empty() ? std::string()
                             : "LD_PRELOAD=" + secondWriterPreload() + " KAVRIN_SECOND_WRITER_ACTION=seal"
                               " KAVRIN_SECOND_WRITER_CALLS=unlinkat KAVRIN_SECOND_WRITER_PATH=" +
                                   folder + c.sealed + "/" + std::string(FolderLockFileName);
        const auto result = asUserWithout({}, c.args, c.readOnly, writer);
        output = result.out;
        const auto lines = logLines(result.out);
        auto errors = errorLines(result.out);
        std::erase_if(errors, [](const std::string& line) { return line.find(" changes failed") != std::string::npos; });
        EXPECT_EQ(errors, c.errors) << result.out;
        EXPECT_EQ(countedFailures(lines), errors.size()) << result.out;
        EXPECT_EQ(result.code, errors.empty() ? 0 : 7) << result.out;
        c.after();
    }
}

}  // namespace
}  // namespace kavrin::test
