// The edges of a run of the console program: datfiles it refuses before any
// change, a stop while the datfile loads, its exit codes, a program folder
// its user can't write, and datfiles of one name in two folders.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <functional>

#include "e2e/e2e_support.h"
#include "foundation/run/folder_locks.h"
#include "support/content_inventory.h"
#include "support/other_users.h"

namespace kavrin::test {
namespace {

const std::string kContent = "the rom of game, long enough to be a rom\n";

class RunEdges : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        writeFile(dir / "dat.xml", "<mame>" + machineXml("game", romXml("a.bin", kContent)) + "</mame>");
        // A wrong-named member a fix would rename, a file no set wants that a
        // fix would move to the backup path, and a source for a rebuild.
        makeZip(dir / "roms/game.zip", {{"wrong.bin", kContent}});
        writeFile(dir / "roms/stray.bin", "no set wants this");
        writeFile(dir / "in/a.bin", kContent);
        fs::create_directories(dir / "out");
    }
    std::set<std::string> tree() const { return runFolderTree(dir.path()); }
    // A run that may end with any code.
    ProgramResult any(const std::string& args) { return runProgramIn(dir.path(), program, args); }
    // A run that finds `folder` (below the test's folder) read-only. Root
    // writes through any mode: a read-only bind of the folder in a mount
    // namespace of its own.
    ProgramResult withReadOnly(const std::string& folder, const std::string& args) {
        const fs::path path = dir / folder;
        const std::string inner = "cd '" + dir.path().string() + "' && '" + program.string() + "' " + args +
                                  " > ro.txt 2>&1";
        std::string command = inner;
        if (::geteuid() != 0)
            fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
        else
            command = "unshare -m sh -c \"mount --bind '" + path.string() + "' '" + path.string() +
                      "' && mount -o remount,bind,ro '" + path.string() + "' && " + inner + "\"";
        ProgramResult result;
        result.code = run(command);
        fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
        result.out = readFile(dir / "ro.txt");
        return result;
    }
    // A run whose standard output and error go into `reader`; the code is
    // the program's own, the output what the reader wrote.
    ProgramResult piped(const std::string& args, const std::string& reader) {
        fs::remove(dir / "piped-code.txt");
        const std::string command = "cd '" + dir.path().string() + "' && { '" + program.string() + "' " + args +
                                    "; echo $? > piped-code.txt; } 2>&1 | " + reader + " > piped.txt";
        run(command);
        ProgramResult result;
        result.out = readFile(dir / "piped.txt");
        const std::string code = readFile(dir / "piped-code.txt");
        result.code = code.empty() ? -1 : std::stoi(code);
        return result;
    }
    static bool readOnlyFolders() { return ::geteuid() != 0 || run("unshare -m true 2>/dev/null") == 0; }
    // A run of a spare user for whom no folder for locks can be used: a file
    // of root's squats "/tmp/kavrin-<uid>", the home folder is not the
    // user's, and there is no runtime folder.
    ProgramResult withoutLockFolder(const std::string& args) {
        const uid_t user = spareUid(7);
        const std::string squat = "/tmp/kavrin-" + std::to_string(user);
        fs::remove_all(squat);
        writeFile(squat, "");
        fs::create_directories(dir / "foreign-home");
        run("chown -R " + std::to_string(user) + " " + dir.path().string() + " && chown 0 " +
            (dir / "foreign-home").string());
        ProgramResult result;
        result.code = run(asUser(user, "cd " + dir.path().string() + " && env -u XDG_RUNTIME_DIR -u XDG_STATE_HOME HOME=" +
                                           (dir / "foreign-home").string() + " " + program.string() + " " + args +
                                           " > nolock.txt 2>&1"));
        run("chown -R 0 " + dir.path().string());
        result.out = readFile(dir / "nolock.txt");
        fs::remove(squat);
        return result;
    }

    // A run of a spare user to whom the folder `unreadable` (below the
    // test's folder) is another user's, mode 0700; the rest is the user's.
    ProgramResult withUnreadable(const std::string& unreadable, const std::string& args) {
        const uid_t user = spareUid(6);
        const fs::path folder = dir / unreadable;
        fs::create_directories(dir / "user-run");
        run("chown -R " + std::to_string(user) + " " + dir.path().string() + " && chown 0 '" + folder.string() +
            "' && chmod 0700 '" + folder.string() + "' && chmod 0700 '" + (dir / "user-run").string() + "'");
        ProgramResult result;
        result.code = run(asUser(user, "cd " + dir.path().string() + " && env XDG_RUNTIME_DIR=" +
                                           (dir / "user-run").string() + " " + program.string() + " " + args +
                                           " > unreadable.txt 2>&1"));
        run("chmod 0755 '" + folder.string() + "' && chown -R 0 " + dir.path().string());
        result.out = readFile(dir / "unreadable.txt");
        fs::remove(dir / "unreadable.txt");
        return result;
    }

    static bool hasLine(const ProgramResult& run, const std::string& line) {
        const auto lines = logLines(run.out);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    static bool hasLineStarting(const ProgramResult& run, const std::string& start) {
        for (const auto& line : logLines(run.out))
            if (line.starts_with(start)) return true;
        return false;
    }
};

// Datfiles in which no machine is found are refused before the walk: an
// error, no change, no result, and the exit code of a datfile that can't be
// used. One whose machines hold no roms is still a datfile.
TEST_F(RunEdges, ADatfileWithoutMachinesIsRefusedBeforeAnyChange) {
    struct Case {
        const char* file;
        std::string text;
    };
    const Case datfiles[] = {
        {"page.xml", "<html><head><title>MAME</title></head><body><p>machine list</p></body></html>"},
        {"empty.xml", "<mame build=\"0.1\"></mame>"},
        {"nolist.xml", "<softwarelist name=\"nes\" description=\"NES\"></softwarelist>"},
    };
    const std::string runs[] = {"scan -x {} --rp roms --bp backup --fix", "rebuild -x {} -i in -o out --bp backup -d",
                                "scan -x {} --rp roms --bp backup --fix --ap in"};
    for (const auto& datfile : datfiles) {
        writeFile(dir / datfile.file, datfile.text);
        for (std::string args : runs) {
            args.replace(args.find("{}"), 2, datfile.file);
            SCOPED_TRACE(args);
            const auto before = tree();
            const auto run = any(args);
            EXPECT_EQ(run.code, 2) << run.out;
            EXPECT_TRUE(hasLine(run, "error: " + std::string(datfile.file) + " holds no machines; nothing was changed"))
                << run.out;
            EXPECT_FALSE(hasLineStarting(run, "info: scan process start")) << run.out;
            EXPECT_FALSE(hasLineStarting(run, "info: rebuild start")) << run.out;
            EXPECT_EQ(tree(), before);
            EXPECT_FALSE(fs::exists(dir / "bin/scans" / datfile.file));
        }
    }

    // Machines without roms: a datfile all the same.
    writeFile(dir / "norom.xml", "<mame>" + machineXml("game", "") + "</mame>");
    const auto run = any("scan -x norom.xml --rp roms --bp backup");
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_TRUE(hasLine(run, "info: scan process start")) << run.out;
}

// A file of no use of an archive's name that can't be opened as one (random
// bytes, plain bytes under a name a killed run's would bear, a folder) is a
// file of no use like any other: a warning in a scan, backed up whole and
// removed by a fix, and no error line, so the run ends 0. Every error line
// of a run is counted: none ends 0.
TEST_F(RunEdges, AnArchiveOfNoUseThatCantBeOpenedIsAWarning) {
    struct Case {
        const char* name;
        std::string file;
        std::function<void()> make;
        std::string reason;
    };
    std::string random;
    for (int i = 0; i < 3000; ++i) random += static_cast<char>((i * 7919 + 13) % 251);
    const Case cases[] = {
        {"a zip of random bytes", "junk.zip", [&] { writeFile(dir / "roms/junk.zip", random); },
         "not a zip archive (no end of central directory)"},
        {"plain bytes under a set-aside name", "g.zip.kavrin-remove",
         [&] { writeFile(dir / "roms/g.zip.kavrin-remove", "plain bytes, no archive"); },
         "not a zip archive (no end of central directory)"},
        {"a folder under a set-aside name", "ga.zip.kavrin-remove",
         [&] { fs::create_directories(dir / "roms/ga.zip.kavrin-remove"); },
         "can't open " + base + "/roms/ga.zip.kavrin-remove: Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "roms");
        fs::remove_all(dir / "backup");
        fs::create_directories(dir / "backup");
        writeFile(dir / "roms/game/a.bin", kContent);
        c.make();
        const std::string warning = "warning: can't access " + base + "/roms/" + c.file + " due to " + c.reason;
        const auto scan = any("scan -x dat.xml --rp roms --bp backup");
        EXPECT_EQ(scan.code, 0) << scan.out;
        EXPECT_EQ(errorLines(scan.out), std::vector<std::string>{}) << scan.out;
        EXPECT_TRUE(hasLine(scan, warning)) << scan.out;
        const auto fix = any("scan -x dat.xml --rp roms --bp backup --fix");
        EXPECT_EQ(fix.code, 0) << fix.out;
        EXPECT_EQ(errorLines(fix.out), std::vector<std::string>{}) << fix.out;
        EXPECT_TRUE(hasLine(fix, warning)) << fix.out;
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "roms" / c.file))) << fix.out;
        EXPECT_TRUE(fs::exists(dir / "backup" / c.file)) << fix.out;
    }
}

// Each way a run can end, with the code it ends with: 0 for a run that ran,
// whatever it found; a code of its own for each reason a run could not run
// or could not write its result.
TEST_F(RunEdges, ExitCodes) {
    writeFile(dir / "broken.xml", "<mame><machine name=\"a\"></mame");
    writeFile(dir / "empty.xml", "<mame></mame>");
    fs::copy_file("/bin/true", dir / "mame");
    fs::permissions(dir / "mame", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_directories(dir / "roms/sub");
    const std::string scan = "scan -x dat.xml --rp roms --bp backup";
    const std::string rebuild = "rebuild -x dat.xml -i in -o out --bp backup";
    FolderLocks held;
    struct Case {
        std::string name;
        std::string args;
        int code;
        std::string line;  // a line the run logs ("" for none to check)
        std::function<void()> before = [] {};
        std::function<void()> after = [] {};
        std::string readOnly = "";  // a folder the run finds read-only
        std::string pipe = "";      // a command the run's output is piped into
        bool noLockFolder = false;  // run by a user without a usable lock folder
        std::string unreadable = "";  // run by a user to whom this folder is another user's, mode 0700
    };
    // Two sets for a rebuild of which one target is blocked.
    writeFile(dir / "two.xml", "<mame>" + machineXml("game", romXml("a.bin", kContent)) +
                                   machineXml("other", romXml("b.bin", "the rom of other, long enough\n")) + "</mame>");
    writeFile(dir / "in/b.bin", "the rom of other, long enough\n");
    // As a Windows editor saves it: a byte-order mark, lines ending in CR LF.
    writeFile(dir / "bom.ini", "\xEF\xBB\xBF[scan]\r\nxml=dat.xml\r\nrompath=[roms]\r\nbackuppath=backup\r\n");
    // The datfile as it is downloaded, packed.
    makeZip(dir / "dat.zip", {{"dat.xml", readFile(dir / "dat.xml")}});
    ASSERT_EQ(run("gzip -c '" + (dir / "dat.xml").string() + "' > '" + (dir / "dat.xml.gz").string() + "'"), 0);
    const std::string folder = base + "/";
    const std::string runaway = "roms/" + std::string(40, 'a') + "!.nfo";
    const Case cases[] = {
        {"a scan that finds problems", scan, 0, "warning: 0 missing, 1 partly wrong machines"},
        {"a rebuild", rebuild, 0, "info: rebuilding files, please be patient"},
        {"a dir2dat", "dir2dat -i roms -o listing.xml", 0, ""},
        {"help", "scan --help", 0, ""},
        {"the version", "--version", 0, ""},
        {"an INI file saved with a byte-order mark", "--config bom.ini", 0, "info: scan process start"},
        {"a missing option", "scan -x dat.xml --rp roms", 106, ""},
        {"a datfile that does not parse", "scan -x broken.xml --rp roms --bp backup", 2,
         "error: can't parse broken.xml due to Start-end tags mismatch at offset 26"},
        {"no datfile", "scan -x none.xml --rp roms --bp backup", 2,
         "error: can't parse none.xml due to No such file or directory"},
        {"a datfile without machines", "scan -x empty.xml --rp roms --bp backup --fix", 2,
         "error: empty.xml holds no machines; nothing was changed"},
        {"a datfile packed as zip", "scan -x dat.zip --rp roms --bp backup --fix", 2,
         "error: dat.zip is a zip archive, not a datfile: unpack it first and give the XML file it holds"},
        {"a datfile packed as gzip", "rebuild -x dat.xml.gz -i in -o out --bp backup", 2,
         "error: dat.xml.gz is a gzip file, not a datfile: unpack it first and give the XML file it holds"},
        {"an emulator given for its datfile", "scan -x mame --rp roms --bp backup", 2,
         "error: mame is a program, not a datfile: give the file its -listxml (or -listsoftware) output was saved "
         "to, e.g. 'mame -listxml > mame.xml', then --xml mame.xml"},
        {"a rom path that does not exist", "scan -x dat.xml --rp none --bp backup", 3,
         "error: scanner rom path " + folder + "none does not exist"},
        {"a backup path inside the rom path", "scan -x dat.xml --rp roms --bp roms/sub --fix", 3,
         "error: scanner backup path " + folder + "roms/sub can't be a subfolder of scanner rom path " + folder +
             "roms"},
        {"a rebuild source that does not exist", "rebuild -x dat.xml -i none -o out --bp backup", 3,
         "error: rebuilder source " + folder + "none does not exist"},
        {"a dir2dat input that does not exist", "dir2dat -i none -o listing.xml", 3, ""},
        {"a folder another run holds", scan + " --fix", 4,
         "error: can't use " + folder + "roms because another run holds it",
         [&] {
             std::string failure;
             ASSERT_TRUE(held.acquire({{dir / "roms", FolderAccess::Read}}, failure)) << failure;
         },
         [&] { held.release(); }},
        {"a filter that selects no set", scan + " --fix --filter '^nothing$'", 5,
         "error: filter ^nothing$ selects no set; nothing was changed"},
        // A glob, not an expression: the fix would move what it names.
        {"an unneeded mask that is no regular expression", scan + " --fix --um '*.bin'", 5,
         "error: illegal regex *.bin for the unneeded mask; nothing was changed"},
        {"a fix whose pattern leads outside the rom path", scan + " --fix -p ../escape", 3,
         "error: the pattern ../escape puts the sets in " + folder + "escape, outside the scanner rom path " + folder +
             "roms; nothing was changed"},
        // Leads outside only for a set of no software list: told once the
        // datfile is loaded.
        {"a fix whose pattern leads a set outside the rom path", scan + " --fix -p '#SOFTLIST#/..'", 3,
         "error: the pattern #SOFTLIST#/.. puts game in " + folder + ", outside the scanner rom path " + folder +
             "roms; nothing was changed"},
        {"a fix whose pattern leads every set outside the rom path", scan + " --fix -p '#FIRSTCHAR#/../..'", 3,
         "error: the pattern #FIRSTCHAR#/../.. puts the sets in " + folder + ", outside the scanner rom path " +
             folder + "roms; nothing was changed"},
        {"a result that can't be written", scan, 6, "",
         [&] {
             fs::remove(dir / "bin/scans/dat.xml");
             fs::create_directories(dir / "bin/scans/dat.xml");
         },
         [&] { fs::remove_all(dir / "bin/scans/dat.xml"); }},
        {"a rebuild whose every write is refused", rebuild, 6,
         "error: can't access " + folder + "out/game.zip due to can't open " + folder + "out/game.zip: Is a directory",
         [&] {
             // The one target is a folder of the archive's name.
             fs::remove_all(dir / "out/game.zip");
             fs::create_directories(dir / "out/game.zip");
         },
         [&] { fs::remove_all(dir / "out/game.zip"); }},
        {"a dir2dat output that can't be written", "dir2dat -i roms -o /proc/listing.xml", 6,
         "error: can't write /proc/listing.xml due to No such file or directory"},
        // Written into as a stream when read; waited for never.
        {"a dir2dat output that is a FIFO no program reads", "dir2dat -i roms -o listing.fifo", 6,
         "error: can't write " + folder + "listing.fifo due to no program reads the FIFO",
         [&] { ASSERT_EQ(::mkfifo((dir / "listing.fifo").c_str(), 0600), 0); },
         [&] {
             EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "listing.fifo")));
             fs::remove(dir / "listing.fifo");
         }},
        // A profile misspelt would run with none of its options; told on
        // standard error, as the library tells a value none of an option's.
        {"a dir2dat profile settings.xml does not hold", "dir2dat -p nosuch -i roms -o unprofiled.xml", 105, "",
         [] {}, [&] { EXPECT_FALSE(fs::exists(dir / "unprofiled.xml")); }},
        {"a rebuild with one target blocked", "rebuild -x two.xml -i in -o out --bp backup", 7,
         "warning: rebuild summary: 1 sets written complete, 0 written incomplete, 0 archives copied whole, 1 changes "
         "failed",
         [&] { fs::create_directories(dir / "out/other.zip"); },
         [&] { fs::remove_all(dir / "out"); fs::create_directories(dir / "out"); }},
        {"a rebuild whose pattern leads outside the destination", rebuild + " -p ../elsewhere", 3,
         "error: the pattern ../elsewhere puts the sets in " + folder + "elsewhere, outside the rebuilder destination " +
             folder + "out; nothing was written"},
        // What needs no datfile is refused before it loads: the datfile
        // that does not parse is never read.
        {"a missing rom path, before a datfile that does not parse", "scan -x broken.xml --rp none --bp backup", 3,
         "error: scanner rom path " + folder + "none does not exist"},
        {"a glob as unneeded mask, before a datfile that does not parse",
         "scan -x broken.xml --rp roms --bp backup --fix --um '*.bin'", 5,
         "error: illegal regex *.bin for the unneeded mask; nothing was changed"},
        {"a sample path that is the rom path, before a datfile that does not parse",
         "scan -x broken.xml --rp roms --sp roms --bp backup", 3,
         "error: scanner rom path " + folder + "roms is also given as scanner sample path " + folder + "roms"},
        {"a fix's pattern outside the rom path, before a datfile that does not parse",
         "scan -x broken.xml --rp roms --bp backup --fix -p ../escape", 3,
         "error: the pattern ../escape puts the sets in " + folder + "escape, outside the scanner rom path " + folder +
             "roms; nothing was changed"},
        {"a held folder, before a datfile that does not parse", "scan -x broken.xml --rp roms --bp backup --fix", 4,
         "error: can't use " + folder + "roms because another run holds it",
         [&] {
             std::string failure;
             ASSERT_TRUE(held.acquire({{dir / "roms", FolderAccess::Read}}, failure)) << failure;
         },
         [&] { held.release(); }},
        {"a rebuild's pattern outside its output, before a datfile that does not parse",
         "rebuild -x broken.xml -i in -o out --bp backup -p ../elsewhere", 3,
         "error: the pattern ../elsewhere puts the sets in " + folder + "elsewhere, outside the rebuilder destination " +
             folder + "out; nothing was written"},
        {"links with --delete, before a datfile that does not parse",
         "rebuild -x broken.xml -i in -o out --bp backup -u sym -d", 3,
         "error: symbolic links can't be combined with deleting sources: every link would lead to a removed file"},
        {"an output inside the backup path, before a datfile that does not parse",
         "rebuild -x broken.xml -i in -o backup/sets --bp backup", 3,
         "error: rebuilder destination " + folder +
             "backup/sets can't be, contain or lie inside rebuilder backup path " + folder + "backup"},
        {"a held output, before a datfile that does not parse", "rebuild -x broken.xml -i in -o out --bp backup", 4,
         "error: can't use " + folder + "out because another run holds it",
         [&] {
             std::string failure;
             ASSERT_TRUE(held.acquire({{dir / "out", FolderAccess::Read}}, failure)) << failure;
         },
         [&] { held.release(); }},
        {"a rebuild whose filter selects no set", rebuild + " --filter '^nothing$'", 5,
         "error: filter ^nothing$ selects no set; nothing was changed"},
        {"a rebuild into its backup path", "rebuild -x dat.xml -i in -o backup --bp backup", 3,
         "error: rebuilder destination " + folder + "backup can't be, contain or lie inside rebuilder backup path " +
             folder + "backup"},
        {"a rebuild into a folder inside its backup path", "rebuild -x dat.xml -i in -o backup/sets --bp backup", 3,
         "error: rebuilder destination " + folder +
             "backup/sets can't be, contain or lie inside rebuilder backup path " + folder + "backup"},
        {"an empty rom path", "scan -x dat.xml --rp '' --bp backup", 3,
         "error: --rompath is given an empty path; nothing was changed"},
        {"an empty rom path among others", "scan -x dat.xml --rp roms '' --bp backup --fix", 3,
         "error: --rompath is given an empty path; nothing was changed"},
        {"an empty backup path", "scan -x dat.xml --rp roms --bp ''", 3,
         "error: --backuppath is given an empty path; nothing was changed"},
        {"an empty add path", "scan -x dat.xml --rp roms --bp backup --ap ''", 3,
         "error: --addpath is given an empty path; nothing was changed"},
        {"an empty datfile path", "scan -x '' --rp roms --bp backup", 3,
         "error: --xml is given an empty path; nothing was changed"},
        {"an empty rebuild output", "rebuild -x dat.xml -i in -o '' --bp backup", 3,
         "error: --output is given an empty path; nothing was changed"},
        {"an empty rebuild source", "rebuild -x dat.xml -i '' -o out --bp backup", 3,
         "error: --input is given an empty path; nothing was changed"},
        {"an empty dir2dat input", "dir2dat -i '' -o listing.xml", 3,
         "error: --input is given an empty path; nothing was changed"},
        // A script's unset variable: the run would go on without its INI.
        {"an empty INI path", scan + " --config ''", 3, "error: --config is given an empty path; nothing was changed"},
        {"an empty INI path alone", "--config ''", 3, "error: --config is given an empty path; nothing was changed"},
        // Bound by "=", whatever it looks like: here a folder that is not there.
        {"a backup path given with '=' that looks like an option", "scan -x dat.xml --rp roms --backuppath=--fix", 3,
         "error: scanner backup path " + folder + "--fix does not exist"},
        // The run goes on, but does not end as if all went well.
        {"a settings file that is a folder", "dir2dat -i roms -o listing.xml", 6,
         "error: can't write " + folder + "bin/settings.xml due to it is a folder",
         [&] {
             fs::remove(dir / "bin/settings.xml");
             fs::create_directories(dir / "bin/settings.xml");
         },
         [&] { fs::remove_all(dir / "bin/settings.xml"); }},
        {"a settings file that is a FIFO no program reads", "dir2dat -i roms -o listing.xml", 6,
         "error: can't write " + folder + "bin/settings.xml due to no program reads the FIFO",
         [&] {
             fs::remove(dir / "bin/settings.xml");
             ASSERT_EQ(::mkfifo((dir / "bin/settings.xml").c_str(), 0600), 0);
         },
         [&] { fs::remove(dir / "bin/settings.xml"); }},
        {"a fix whose backup path is read-only", scan + " --fix", 7,
         // The stray file and the empty folder: neither can be backed up, so both stay.
         "error: 2 of the fix's changes failed (see the error lines above); what they would have changed stays where "
         "it was",
         [] {}, [] {}, "backup"},
        {"a fix whose rom path is read-only", scan + " --fix", 7, "", [] {}, [] {}, "roms"},
        {"a rebuild whose used source can't be removed", rebuild + " -d", 7,
         "warning: rebuild summary: 1 sets written complete, 0 written incomplete, 0 archives copied whole, 0 sources "
         "removed, 1 changes failed",
         [] {}, [&] { fs::remove_all(dir / "out"); fs::create_directories(dir / "out"); }, "in"},
        // What a rebuild with delete took from its sources, counted.
        {"a rebuild with delete", rebuild + " -d", 0,
         "info: rebuild summary: 1 sets written complete, 0 written incomplete, 0 archives copied whole, 1 sources "
         "removed, 0 changes failed",
         [] {},
         [&] {
             fs::remove_all(dir / "out");
             fs::create_directories(dir / "out");
             writeFile(dir / "in/a.bin", kContent);
         }},
        {"a pattern with a placeholder of no such name", scan + " -p '#firstchar#'", 0,
         "warning: the pattern #firstchar# holds #firstchar#, which is no placeholder: it is taken as a folder name "
         "(the placeholders are #BIOS#, #YEAR#, #SOFTLIST#, #MANUFACTURER#, #TYPE#, #FIRSTCHAR#, #BIOSSPLIT#)"},
        {"a fix", scan + " --fix", 0, "info: fix process start"},
        // A folder the user can't read would be taken for an empty one.
        {"a scan of a rom path the user can't read", scan, 3,
         "error: scanner rom path " + folder + "roms can't be read due to Permission denied", [] {}, [] {}, "", "",
         false, "roms"},
        {"a fix from an add path the user can't read", scan + " --fix --ap in", 3,
         "error: scanner add path " + folder + "in can't be read due to Permission denied", [] {}, [] {}, "", "",
         false, "in"},
        {"a scan of a sample path the user can't read", scan + " --sp samples", 3,
         "error: scanner sample path " + folder + "samples can't be read due to Permission denied",
         [&] { fs::create_directories(dir / "samples"); }, [] {}, "", "", false, "samples"},
        {"a rebuild from an input the user can't read", rebuild, 3,
         "error: rebuilder source " + folder + "in can't be read due to Permission denied", [] {}, [] {}, "", "",
         false, "in"},
        {"a dir2dat of an input the user can't read", "dir2dat -i roms -o unread.xml", 3,
         "error: dir2dat source " + folder + "roms can't be read due to Permission denied", [] {}, [] {}, "", "",
         false, "roms"},
        {"a rom path inside a folder the user can't enter", "scan -x dat.xml --rp in/deeper --bp backup", 3,
         "error: scanner rom path " + folder + "in/deeper can't be read due to Permission denied",
         [&] { fs::create_directories(dir / "in/deeper"); }, [] {}, "", "", false,
         "in"},
        // It is there, behind a folder the user can't enter.
        {"a backup path inside a folder the user can't enter", "scan -x dat.xml --rp roms --bp in/backup", 3,
         "error: scanner backup path " + folder + "in/backup can't be reached due to Permission denied",
         [&] { fs::create_directories(dir / "in/backup"); }, [] {}, "", "", false, "in"},
        {"a rebuild's backup path inside a folder the user can't enter", "rebuild -x dat.xml -i roms -o out --bp in/backup",
         3, "error: rebuilder backup path " + folder + "in/backup can't be reached due to Permission denied",
         [&] { fs::create_directories(dir / "in/backup"); }, [] {}, "", "", false, "in"},
        // The reader quits after the first line: the lines that can't be
        // written are dropped and the fix goes on to its end.
        {"a fix whose output goes into a pipe that closes", scan + " --fix", 0, "", [] {},
         [&] { EXPECT_TRUE(fs::exists(dir / "backup/stray.bin")); }, "", "head -n 1"},
        {"a fix of a user whose lock folder is squatted", scan + " --fix", 8,
         "error: can't lock " + folder + "roms: no folder for the run's locks can be used (/tmp/kavrin-" +
             std::to_string(spareUid(7)) + " is a link or a file, not a folder of this user's): remove /tmp/kavrin-" +
             std::to_string(spareUid(7)) +
             " if it is not this user's own folder, or set XDG_RUNTIME_DIR or XDG_STATE_HOME to a folder of this "
             "user's alone",
         [] {}, [] {}, "", "", true},
        // A name the mask runs away on: the fix can't tell whether the mask
        // keeps it, so it stays, and that is a failed change. Last: the
        // fix moves what else is of no use.
        {"an unneeded mask the fix can't match a name against", scan + " --fix --um '.*/(a+)+\\.nfo'", 7,
         // A backslash that begins no escape stays as it is in the log.
         "error: can't match " + folder + runaway + " with unneeded mask .*/(a+)+\\.nfo: match limit exceeded",
         [&] { writeFile(dir / runaway, "notes"); },
         [&] {
             EXPECT_EQ(readFile(dir / runaway), "notes");
             fs::remove(dir / runaway);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.args);
        if (!c.readOnly.empty() && !readOnlyFolders()) {
            ADD_FAILURE() << "running as root without mount namespaces: a folder can't be made read-only";
            continue;
        }
        if ((c.noLockFolder || !c.unreadable.empty()) && !otherUsersUnavailable().empty()) {
            GTEST_LOG_(INFO) << "skipped: " << otherUsersUnavailable();
            continue;
        }
        c.before();
        const auto treeBefore = tree();
        const auto run = c.noLockFolder         ? withoutLockFolder(c.args)
                         : !c.unreadable.empty() ? withUnreadable(c.unreadable, c.args)
                         : !c.pipe.empty()    ? piped(c.args, c.pipe)
                         : c.readOnly.empty() ? any(c.args)
                                              : withReadOnly(c.readOnly, c.args);
        c.after();
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        // Each of these ends before its first change.
        if (c.code >= 2 && c.code <= 5) {
            EXPECT_EQ(tree(), treeBefore);
        }
        if (!c.pipe.empty()) continue;
        if (!c.line.empty()) {
            EXPECT_TRUE(hasLine(run, c.line)) << run.out;
        }
        if (c.code != 0 && c.code < 100) {
            EXPECT_TRUE(hasLineStarting(run, "error: ")) << run.out;
        }
        // The last line tells a refused run and one whose result could not
        // be written from one that went through.
        if (c.code < 100 && c.name != "help" && c.name != "the version") {
            const char* ending = c.code == 0 || c.code == 7 ? "info: Done, overall time "
                                 : c.code == 6              ? "info: Failed, overall time "
                                                            : "info: Refused, overall time ";
            EXPECT_TRUE(hasLineStarting(run, ending)) << run.out;
        }
    }
}

// A large machine list for the tests of a stop during its load.
void writeLargeList(const fs::path& path, int machines) {
    std::string text = "<?xml version=\"1.0\"?>\n<mame build=\"t\">\n";
    for (int i = 0; i < machines; ++i) {
        const std::string name = "m" + std::to_string(i);
        text += "<machine name=\"" + name + "\"><description>" + name +
                "</description><year>1990</year><manufacturer>A</manufacturer>";
        for (int r = 0; r < 3; ++r)
            text += romXml(name + "r" + std::to_string(r) + ".bin", name + std::to_string(r));
        text += "<chip type=\"cpu\" name=\"z80\" clock=\"4000000\"/><input players=\"2\"/></machine>\n";
    }
    writeFile(path, text + "</mame>\n");
}

// A stop while the datfile loads ends the run before any change, as a stop
// later in the run does: said, cleaned up (the lock files in the folders it
// was to change included), and the process ended by the signal (the shell's
// 130 for SIGINT). Also when the program was started with
// the stop signals ignored, as a script's background job is. SIGHUP (its
// terminal closed, an ssh link dropped) stops it the same way, unless it was
// started with SIGHUP ignored (nohup): then the run goes on to its end.
TEST_F(RunEdges, AStopDuringTheDatfileLoadEndsTheRunBeforeAnyChange) {
    writeLargeList(dir / "large.xml", 60000);
    struct Case {
        const char* name;
        const char* prelude;  // shell words before the program
        int signal;
        std::string args;
        std::string said;
        // The run is stopped by the signal; else it ends by itself.
        bool stopped = true;
    };
    const std::string fix = "scan -x large.xml --rp roms --bp backup --fix";
    const std::string said = "[info] scanning stopped, cleaning up...";
    const Case cases[] = {
        {"SIGINT", "", SIGINT, fix, said},
        {"SIGINT, started with it ignored", "trap '' INT TERM; ", SIGINT, fix, said},
        {"SIGTERM twice", "", SIGTERM, fix, said},
        {"a rebuild, SIGTERM", "", SIGTERM, "rebuild -x large.xml -i in -o out --bp backup -d",
         "[info] rebuilding stopped, cleaning up..."},
        {"SIGHUP", "", SIGHUP, fix, said},
        {"SIGHUP, started with it ignored (nohup)", "trap '' HUP; ", SIGHUP,
         "scan -x large.xml --rp roms --bp backup", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ContentInventory contentBefore({dir / "roms", dir / "backup"});
        const auto before = tree();
        // The run's temporary folder goes with the stop too.
        fs::create_directories(dir / "tmp");
        fs::remove(dir / "stop.txt");
        const pid_t pid = spawnShell("cd '" + dir.path().string() + "' && export TMPDIR='" + (dir / "tmp").string() +
                                     "' && " + c.prelude + "exec '" + program.string() + "' " + c.args +
                                     " > stop.txt 2>&1");
        ASSERT_GT(pid, 0);
        int status = 0;
        if (!waitUntil([&] { return readFile(dir / "stop.txt").find("loading ") != std::string::npos; })) {
            waitForChild(pid, status, std::chrono::seconds(0));
            FAIL() << "the run did not log \"loading\" " << withinLimit(kPartnerLimit) << "\n"
                   << readFile(dir / "stop.txt");
        }
        kill(pid, c.signal);
        if (c.signal == SIGTERM) kill(pid, c.signal);
        // A stop that is not taken lets the run go on to its end.
        ASSERT_TRUE(waitForChild(pid, status, kRunLimit))
            << "the run did not end " << withinLimit(kRunLimit) << "\n" << readFile(dir / "stop.txt");
        const std::string out = readFile(dir / "stop.txt");
        if (!c.stopped) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
            EXPECT_EQ(out.find("stopped"), std::string::npos) << out;
            EXPECT_NE(out.find("Done, overall time"), std::string::npos) << out;
            continue;
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status << "\n" << out;
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        EXPECT_EQ(out.find("machines selected"), std::string::npos) << out;
        EXPECT_EQ(out.find("scan process start"), std::string::npos) << out;
        // The folders were locked before the load: their lock files go with the stop.
        for (const char* folder : {"roms", "backup", "in", "out"})
            EXPECT_FALSE(fs::exists(dir / folder / std::string(FolderLockFileName))) << folder;
        EXPECT_EQ(tree(), before);
        EXPECT_TRUE(contentBefore.missingFrom(ContentInventory({dir / "roms", dir / "backup"})).empty());
        EXPECT_FALSE(fs::exists(dir / "bin/scans/large.xml"));
        EXPECT_TRUE(fs::is_empty(dir / "tmp")) << fs::directory_iterator(dir / "tmp")->path();
    }
}

// A stop while the run's end removes its temporary folder waits for that
// removal: the run is held (by the preloaded library) as the folder is
// renamed away and as its mark, the last thing in it, goes; the stop is
// sent and taken, and the run let go. The process ends by the signal and
// leaves no temporary folder, nor anything a next run would have to remove.
TEST_F(RunEdges, AStopWhileTheRunsEndRemovesItsTemporaryFolderLeavesNone) {
    fs::create_directories(dir / "tmp");
    const std::string tmp = fs::canonical(dir / "tmp").string();
    const struct {
        const char* moment;
        const char* calls;
        std::string path;
    } moments[] = {
        {"the folder renamed away", "renameat", tmp + "/kavrin-*"},
        {"its mark removed", "unlinkat", tmp + "/kavrin-*.removing/.kavrin-run.lock"},
    };
    for (const auto& m : moments) {
        SCOPED_TRACE(m.moment);
        fs::remove_all(dir / "tmp");
        fs::remove_all(dir / "writer");
        fs::create_directories(dir / "tmp");
        fs::create_directories(dir / "writer");
        ASSERT_EQ(::mkfifo((dir / "writer/held").c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo((dir / "writer/release").c_str(), 0600), 0);
        fs::remove(dir / "stop.txt");
        pid_t pid = -1;
        {
            const SecondWriterSetting setting(secondWriterPreload(), {.watched = m.path,
                                                                      .calls = m.calls,
                                                                      .action = "hold",
                                                                      .held = (dir / "writer/held").string(),
                                                                      .release = (dir / "writer/release").string()});
            pid = spawnShell("cd '" + dir.path().string() + "' && export TMPDIR='" + tmp + "' && exec '" +
                             program.string() + "' scan -x dat.xml --rp roms --bp backup > stop.txt 2>&1");
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        // Held: the call's name comes through the FIFO.
        const int held = ::open((dir / "writer/held").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(held, 0);
        char call[64] = {};
        if (!waitUntil([&] { return ::read(held, call, sizeof call - 1) > 0; })) {
            ::close(held);
            waitForChild(pid, status, std::chrono::seconds(0));
            FAIL() << "the run was not held " << withinLimit(kPartnerLimit) << "\n" << readFile(dir / "stop.txt");
        }
        ::close(held);
        EXPECT_EQ(std::string(call), m.calls);
        // The stop is taken once the program's thread that waits for stops
        // no longer waits for a signal (it waits for the removal), or is gone
        // (the process ended without waiting).
        const fs::path threads = "/proc/" + std::to_string(pid) + "/task";
        auto stopTaken = [&] {
            std::error_code ec;
            for (fs::directory_iterator task(threads, ec), end; !ec && task != end; task.increment(ec))
                if (readFile(task->path() / "comm").starts_with("kavrin-stops"))
                    return !readFile(task->path() / "wchan").starts_with("do_sigtimedwait");
            return true;
        };
        ::kill(pid, SIGTERM);
        if (!waitUntil(stopTaken)) {
            waitForChild(pid, status, std::chrono::seconds(0));
            FAIL() << "the stop was not taken " << withinLimit(kPartnerLimit) << "\n" << readFile(dir / "stop.txt");
        }
        // Let go once the run waits to be, unless it ended without waiting.
        bool ended = false;
        const bool released = waitUntil([&] {
            if (const int release = ::open((dir / "writer/release").c_str(), O_WRONLY | O_NONBLOCK); release >= 0) {
                ::close(release);
                return true;
            }
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
            return ended;
        });
        if (!released) {
            waitForChild(pid, status, std::chrono::seconds(0));
            FAIL() << "the run neither waited to be let go nor ended " << withinLimit(kPartnerLimit) << "\n"
                   << readFile(dir / "stop.txt");
        }
        if (!ended) {
            ASSERT_TRUE(waitForChild(pid, status, kRunLimit))
                << "the run did not end " << withinLimit(kRunLimit) << "\n" << readFile(dir / "stop.txt");
        }
        const std::string out = readFile(dir / "stop.txt");
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << "\n" << out;
        EXPECT_TRUE(fs::is_empty(dir / "tmp")) << fs::directory_iterator(dir / "tmp")->path() << "\n" << out;
    }
}

// Two datfiles of one file name in two folders keep apart what their scans
// store: neither uses nor removes the other's result or fixdat.
TEST_F(RunEdges, DatfilesOfOneNameInTwoFoldersKeepTheirOwnResults) {
    // a's game lacks a rom no source holds; b's game is complete.
    writeFile(dir / "a/mame.xml", "<mame>" +
                                      machineXml("game", romXml("a.bin", kContent) + romXml("b.bin", "missing rom")) +
                                      "</mame>");
    writeFile(dir / "b/mame.xml", "<mame>" + machineXml("game", romXml("a.bin", kContent)) + "</mame>");
    fs::remove(dir / "roms/game.zip");
    makeZip(dir / "roms/game.zip", {{"a.bin", kContent}});
    const fs::path scans = dir / "bin/scans";
    const fs::path fixdats = dir / "bin/fixdats";

    auto runA = kavrin("scan -x a/mame.xml --rp roms --bp backup");
    EXPECT_TRUE(fs::exists(scans / "mame.xml"));
    ASSERT_TRUE(fs::exists(fixdats / "mame.xml"));
    const std::string resultA = readFile(scans / "mame.xml");
    const std::string fixdatA = readFile(fixdats / "mame.xml");

    // b finds nothing missing: a fixdat of its own name would be removed.
    auto runB = kavrin("scan -x b/mame.xml --rp roms --bp backup");
    EXPECT_EQ(readFile(scans / "mame.xml"), resultA);
    EXPECT_EQ(readFile(fixdats / "mame.xml"), fixdatA);
    std::vector<fs::path> resultsB;
    for (const auto& entry : fs::directory_iterator(scans))
        if (entry.path().filename() != "mame.xml") resultsB.push_back(entry.path());
    ASSERT_EQ(resultsB.size(), 1u);
    EXPECT_TRUE(resultsB[0].filename().string().starts_with("mame-")) << resultsB[0];
    EXPECT_NE(readFile(resultsB[0]).find(base + "/b/mame.xml"), std::string::npos);

    // Each finds its own result again and reuses it.
    for (const auto* datfile : {"a/mame.xml", "b/mame.xml"}) {
        SCOPED_TRACE(datfile);
        const auto again = kavrin("scan -x " + std::string(datfile) + " --rp roms --bp backup");
        EXPECT_TRUE(hasLine(again, "info: fastscan information available")) << again.out;
    }
    EXPECT_EQ(readFile(fixdats / "mame.xml"), fixdatA);
    EXPECT_FALSE(fs::exists(fixdats / resultsB[0].filename()));
}

// The fix tells each file it moves to the backup path and each removal. A
// name's control characters are escaped in the log (a newline would forge a
// line of its own, 0x9B is CSI on an 8-bit terminal, U+202E turns the rest
// of the line around), spelt as the result spells its escapes, while the
// file keeps its name.
TEST_F(RunEdges, TheFixLogsEveryBackupAndRemoval) {
    struct Stray {
        std::string name;
        std::string logged;
    };
    const Stray strays[] = {
        {"stray.bin", "stray.bin"},
        {"forged\n[2026-01-01 00:00:00] [warning] 999 complete",
         "forged\\x0A[2026-01-01 00:00:00] [warning] 999 complete"},
        {"esc\x1b[2J\x1b]0;title\x07", "esc\\x1B[2J\\x1B]0;title\\x07"},
        {"csi\x9b" "31m raw", "csi\\x9B31m raw"},
        {"csi\xc2\x9b" "31m utf8", "csi\\xC2\\x9B31m utf8"},
        {"rlo\xe2\x80\xaegpj.exe", "rlo\\xE2\\x80\\xAEgpj.exe"},
        {"caf\xe2\x80\x8b", "caf\\xE2\\x80\\x8B"},
        {"caf\xe9.bin", "caf\\xE9.bin"},
    };
    for (const auto& stray : strays)
        if (stray.name != "stray.bin") writeFile(dir / "roms" / stray.name, "no set wants this either: " + stray.name);
    const auto run = kavrin("scan -x dat.xml --rp roms --bp backup --fix");
    for (const auto& stray : strays) {
        SCOPED_TRACE(stray.logged);
        EXPECT_TRUE(hasLine(run, "info: backed up " + base + "/roms/" + stray.logged + " to " + base + "/backup/" +
                                     stray.logged))
            << run.out;
        EXPECT_TRUE(hasLine(run, "info: removed " + base + "/roms/" + stray.logged)) << run.out;
        EXPECT_TRUE(fs::exists(dir / "backup" / stray.name));
        EXPECT_FALSE(fs::exists(dir / "roms" / stray.name));
    }
    EXPECT_FALSE(hasLine(run, "warning: 999 complete")) << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(run.out.find('\x9b'), std::string::npos);
    EXPECT_EQ(run.out.find("\xe2\x80\xae"), std::string::npos);
}

// Where the backup path holds another file under a name, the copy goes
// under that name with "_" and its SHA-1: the line that tells the backup
// names the copy that holds the bytes backed up, so that a user restoring
// by the log takes those and not the other file. For a file and a member
// of no use, for a folder's files (a file and a folder of its clash), and
// for the members of an archive merged into an older backup of its name.
TEST_F(RunEdges, TheBackupLineNamesTheFileThatHoldsTheCopy) {
    struct Row {
        std::string place;  // below the rom path, as contentTree names it
        std::string other;  // what the backup path holds at that place before
    };
    fs::remove(dir / "roms/game.zip");
    makeZip(dir / "roms/game.zip", {{"wrong.bin", kContent}, {"junk.txt", "a member of no use"}});
    makeZip(dir / "roms/old.zip", {{"m.txt", "an archive's member"}, {"n.txt", "its other member"}});
    writeFile(dir / "roms/olddir/x.txt", "a folder's file");
    writeFile(dir / "roms/olddir/sub/y.txt", "a file below in the folder");
    writeFile(dir / "backup/olddir/sub", "a file where the folder's subfolder goes");
    makeZip(dir / "backup/game.zip", {{"junk.txt", "the user's other member"}});
    makeZip(dir / "backup/old.zip", {{"m.txt", "the user's other archive member"}});
    const Row rows[] = {
        {"stray.bin", "the user's other file"},
        {"game.zip/junk.txt", ""},
        {"olddir/x.txt", "the user's other folder file"},
        {"olddir/sub/y.txt", ""},
        {"old.zip/m.txt", ""},
        {"old.zip/n.txt", ""},
    };
    for (const auto& row : rows)
        if (!row.other.empty()) writeFile(dir / "backup" / row.place, row.other);
    const auto before = contentTree(dir / "roms");
    const auto run = kavrin("scan -x dat.xml --rp roms --bp backup --fix");
    // Each line's source and copy, the copy relative to the backup path.
    std::map<std::string, std::string> copies;
    const std::string backedUp = "info: backed up " + base + "/roms/";
    for (const auto& line : logLines(run.out)) {
        if (!line.starts_with(backedUp)) continue;
        const auto to = line.find(" to " + base + "/backup/");
        ASSERT_NE(to, std::string::npos) << line;
        copies[line.substr(backedUp.size(), to - backedUp.size())] = line.substr(to + base.size() + 12);
    }
    const auto after = contentTree(dir / "backup");
    // Each row is judged on its own: one that fails stops none after it.
    auto expectTold = [&](const Row& row) {
        SCOPED_TRACE(row.place);
        ASSERT_TRUE(before.count(row.place));
        // The line of the place itself, or of the folder or archive that holds it.
        std::string copy;
        for (std::string source = row.place; copy.empty() && !source.empty();) {
            if (const auto told = copies.find(source); told != copies.end())
                copy = told->second + row.place.substr(source.size());
            const auto slash = source.rfind('/');
            source = slash == std::string::npos ? std::string() : source.substr(0, slash);
        }
        ASSERT_FALSE(copy.empty()) << run.out;
        ASSERT_TRUE(after.count(copy)) << copy << "\n" << run.out;
        EXPECT_EQ(after.at(copy), before.at(row.place)) << copy << "\n" << run.out;
    };
    for (const auto& row : rows) expectTold(row);
}

// Installed where its user can't write, the program keeps its settings,
// results and fixdats in the user's folders (XDG), warns where on every
// run, and runs
// as it does beside itself. A folder it can't write there either is named in
// an error line with the reason, and the run ends with the code of a result
// that could not be written.
TEST_F(RunEdges, AProgramFolderItsUserCantWriteGivesWayToTheUsersFolders) {
    const fs::path bin = dir / "bin";
    const std::string config = base + "/home/config";
    const std::string data = base + "/home/data";
    auto runReadOnly = [&](const std::string& environment, const std::string& args) {
        const std::string inner = "cd '" + dir.path().string() + "' && env " + environment + " '" + program.string() +
                                  "' " + args + " > ro.txt 2>&1";
        std::string command;
        if (::geteuid() != 0) {
            fs::permissions(bin, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
            command = inner;
        } else {
            // Root writes through any mode: a read-only bind of the program's
            // folder in a mount namespace of its own.
            command = "unshare -m sh -c \"mount --bind '" + bin.string() + "' '" + bin.string() +
                      "' && mount -o remount,bind,ro '" + bin.string() + "' && " + inner + "\"";
        }
        const int status = run(command);
        fs::permissions(bin, fs::perms::owner_write, fs::perm_options::add);
        ProgramResult result;
        result.code = status;
        result.out = readFile(dir / "ro.txt");
        return result;
    };
    if (::geteuid() == 0 && run("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "running as root without mount namespaces: the program's folder can't be made read-only";

    const std::string environment = "HOME='" + base + "/home' XDG_CONFIG_HOME='" + config + "' XDG_DATA_HOME='" +
                                    data + "'";
    auto first = runReadOnly(environment, "scan -x dat.xml --rp roms --bp backup");
    ASSERT_EQ(first.code, 0) << first.out;
    const std::string elsewhere = "warning: the program's folder " + base + "/bin can't be written: settings in " +
                                  config + "/kavrin/settings.xml, results in " + data + "/kavrin";
    EXPECT_TRUE(hasLine(first, elsewhere)) << first.out;
    EXPECT_FALSE(hasLineStarting(first, "error: ")) << first.out;
    EXPECT_TRUE(fs::exists(config + "/kavrin/settings.xml"));
    EXPECT_TRUE(fs::exists(data + "/kavrin/scans/dat.xml"));
    EXPECT_TRUE(fs::is_directory(data + "/kavrin/fixdats"));
    EXPECT_FALSE(fs::exists(bin / "settings.xml"));
    EXPECT_FALSE(fs::exists(bin / "scans"));

    // A second run finds what the first stored.
    auto second = runReadOnly(environment, "scan -x dat.xml --rp roms --bp backup");
    EXPECT_EQ(second.code, 0) << second.out;
    EXPECT_TRUE(hasLine(second, "info: fastscan information available")) << second.out;
    // Told on every run: its files are not where the user keeps them.
    EXPECT_TRUE(hasLine(second, elsewhere)) << second.out;

    // Without HOME's folders to write: every failed write is named.
    writeFile(dir / "home/file", "a file where folders would be");
    auto blocked = runReadOnly("HOME='" + base + "/home/file' XDG_CONFIG_HOME= XDG_DATA_HOME=",
                               "scan -x dat.xml --rp roms --bp backup");
    EXPECT_EQ(blocked.code, 6) << blocked.out;
    EXPECT_TRUE(hasLineStarting(blocked, "error: can't write " + base + "/home/file/.config/kavrin/settings.xml due to "))
        << blocked.out;
    EXPECT_TRUE(hasLineStarting(blocked, "error: can't create " + base + "/home/file/.local/share/kavrin/"))
        << blocked.out;
}

// An installed copy keeps its files in the user's folders (XDG) even where
// it could write beside itself (cmake --install --prefix ~/.local); a file
// "kavrin.portable" beside it keeps them there.
TEST_F(RunEdges, AnInstalledCopyKeepsItsFilesInTheUsersFoldersWhateverItsPrefix) {
    const fs::path bin = dir / "bin";
    fs::remove(bin / "kavrin.portable");
    const std::string config = base + "/home/config";
    const std::string data = base + "/home/data";
    auto runWith = [&](const std::string& args) {
        ProgramResult result;
        result.code = run("cd '" + dir.path().string() + "' && env HOME='" + base + "/home' XDG_CONFIG_HOME='" +
                          config + "' XDG_DATA_HOME='" + data + "' '" + program.string() + "' " + args +
                          " > installed.txt 2>&1");
        result.out = readFile(dir / "installed.txt");
        return result;
    };
    auto first = runWith("scan -x dat.xml --rp roms --bp backup");
    ASSERT_EQ(first.code, 0) << first.out;
    EXPECT_TRUE(hasLine(first, "info: an installed copy: settings in " + config + "/kavrin/settings.xml, results in " +
                                   data + "/kavrin (kavrin.portable beside the program keeps them there)"))
        << first.out;
    EXPECT_TRUE(fs::exists(config + "/kavrin/settings.xml"));
    EXPECT_TRUE(fs::exists(data + "/kavrin/scans/dat.xml"));
    EXPECT_FALSE(fs::exists(bin / "settings.xml"));
    EXPECT_FALSE(fs::exists(bin / "scans"));
    EXPECT_FALSE(fs::exists(bin / "fixdats"));

    // Marked portable, it keeps them beside itself.
    writeFile(bin / "kavrin.portable", "");
    auto marked = runWith("scan -x dat.xml --rp roms --bp backup");
    EXPECT_EQ(marked.code, 0) << marked.out;
    EXPECT_TRUE(fs::exists(bin / "settings.xml"));
    EXPECT_TRUE(fs::exists(bin / "scans/dat.xml"));
}

// A fix of a collection that another run holds is refused before its
// datfile is read: the datfile here is a pipe, which a load would refuse
// with an error of its own.
TEST_F(RunEdges, ASecondFixIsRefusedBeforeItsDatfileLoads) {
    ASSERT_EQ(::mkfifo((dir / "pipe.xml").c_str(), 0600), 0);
    for (const char* held : {"roms", "backup"}) {
        SCOPED_TRACE(held);
        const auto before = tree();
        FolderLocks first;
        std::string failure;
        ASSERT_TRUE(first.acquire({{dir / held, FolderAccess::Write}}, failure)) << failure;
        const auto run = any("scan -x pipe.xml --rp roms --bp backup --fix");
        EXPECT_EQ(run.code, 4) << run.out;
        EXPECT_TRUE(hasLine(run, "error: can't use " + base + "/" + held + " because another run holds it")) << run.out;
        EXPECT_FALSE(hasLineStarting(run, "info: loading ")) << run.out;
        first.release();
        EXPECT_EQ(tree(), before);
    }
}

// A rebuild refused before its run makes nothing: not even the output
// folder it was given.
TEST_F(RunEdges, ARefusedRebuildMakesNoOutputFolder) {
    struct Case {
        const char* options;
        int code;
        std::string line;
    };
    const std::string out = base + "/fresh/sets";
    const Case cases[] = {
        {"-p ../../elsewhere", 3, "error: the pattern ../../elsewhere puts the sets in " + base +
                                      "/elsewhere, outside the rebuilder destination " + out + "; nothing was written"},
        {"-u sym -d", 3,
         "error: symbolic links can't be combined with deleting sources: every link would lead to a removed file"},
        {"--filter '^nothing$'", 5, "error: filter ^nothing$ selects no set; nothing was changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const auto before = tree();
        const auto run = any("rebuild -x dat.xml -i in -o fresh/sets --bp backup " + std::string(c.options));
        EXPECT_EQ(run.code, c.code) << run.out;
        EXPECT_TRUE(hasLine(run, c.line)) << run.out;
        EXPECT_FALSE(fs::exists(dir / "fresh")) << run.out;
        EXPECT_FALSE(fs::exists(dir / "elsewhere")) << run.out;
        EXPECT_EQ(tree(), before);
    }
    // The run that goes on makes it.
    const auto made = any("rebuild -x dat.xml -i in -o fresh/sets --bp backup");
    EXPECT_EQ(made.code, 0) << made.out;
    EXPECT_TRUE(fs::exists(dir / "fresh/sets/game.zip")) << made.out;
    EXPECT_FALSE(fs::exists(dir / "fresh/sets" / std::string(FolderLockFileName)));
}

}  // namespace
}  // namespace kavrin::test
