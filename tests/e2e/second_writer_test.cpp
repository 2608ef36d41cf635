// Another program writes to a file of the collection at the very moment a
// run is about to take that file away (support/second_writer.c, preloaded,
// acts just before the run's own rename, link or removal of the name): it
// replaces the file by a new one, or rewrites it in place. The run removes
// only the file it read: the other program's bytes stay under the name, the
// run says so in an error line and ends with code 7. What a set receives is
// what was matched. Without the second writer the source goes.
// Each row takes a content inventory of the collection and the writer's
// folder before the run and after it.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "e2e/e2e_support.h"
#include "support/content_inventory.h"

namespace kavrin::test {
namespace {

const std::string A1 = "the first rom of a, in full", A2 = "the second rom of a, in full";
const std::string Junk = "a file no set wants";
const std::string Writer = "bytes another program has just written";
// A rom as long as the other program's file: a replacement of the same size.
const std::string Alike(Writer.size(), 'a');

class SecondWriter : public ProgramTest {
protected:
    // Replace: a new file takes the name; Alike: one of the same size and
    // times; Rewrite: new bytes in place; Relocate: the folder is renamed
    // away and a new folder of its name holds the other program's file at
    // the watched name; HardLink: the watched file gets a second name once
    // the trigger's call comes, and the run must still do its job; Take:
    // the file is taken away before the run removes it, which the run tells
    // in a warning and is no failed change.
    enum class Act { None, Replace, Alike, Rewrite, Append, Create, Relocate, HardLink, Take, Truncate, Unlink,
                     RewriteAlike, Touch, Chmod };
    struct Row {
        const char* name;
        std::function<void()> make;
        std::string args;
        // The file the writer waits for, and the calls on its name it waits for.
        std::string watched;
        std::string calls;
        Act act;
        // A set file that, where it is, must hold the matched bytes.
        std::string setFile = "";
        std::string setContent = "";
        // The watched archive stays, rewritten: without the second writer it
        // holds these members ("roms/a.zip/a1.bin") with these contents.
        std::map<std::string, std::string> rewritten = {};
        // The code of a run the writer acted in: 6 where the run's only
        // write was refused.
        int failedCode = 7;
        // The file the writer acts on, where it is not the watched one
        // (absolute, or below the test's folder); a run without the writer
        // removes it. And the file whose bytes it writes there.
        std::string target = "";
        std::string from = "writer/new.bin";
        // How many of the calls it waits for it lets pass first.
        int skip = 0;
        // The other program writes over the file before the run copied it:
        // the bytes it wrote over are its own loss, not looked for after.
        bool writesOverFirst = false;
    };
    static std::string actedOn(const Row& row) { return row.target.empty() ? row.watched : row.target; }

    // A place of a row: absolute, or below the test's folder.
    std::string placeOf(const std::string& place) const {
        return fs::path(place).is_absolute() ? place : base + "/" + place;
    }

    void reset() {
        writeFile(dir / "dat.xml", "<?xml version=\"1.0\"?><mame>" +
                                       machineXml("a", romXml("a1.bin", A1) + romXml("a2.bin", A2)) + "</mame>");
        for (const auto& folder : {"roms", "add", "in", "out", "backup", "writer", "bin/scans", "bin/fixdats"})
            fs::remove_all(dir / folder);
        for (const auto& folder : {"roms", "add", "in", "out", "backup", "writer"}) fs::create_directories(dir / folder);
        if (!other.empty()) {
            fs::remove_all(other);
            fs::create_directories(other);
        }
    }

    void looseSources() {
        writeFile(dir / "in/a1.bin", A1);
        writeFile(dir / "in/a2.bin", A2);
    }

    // A folder on another file system than the test's, or empty.
    fs::path otherFileSystem() { return otherFileSystemThan(dir.path(), "kavrin-second-writer"); }

    ProgramResult runWithWriter(const Row& row) {
        static const std::map<Act, std::string> actions{{Act::Replace, "replace"},   {Act::Alike, "alike"},
                                                        {Act::Rewrite, "rewrite"},   {Act::Relocate, "relocate"},
                                                        {Act::HardLink, "hardlink"}, {Act::Take, "take"},
                                                        {Act::Append, "append"},     {Act::Create, "create"},
                                                        {Act::Truncate, "truncate"}, {Act::Unlink, "unlink"},
                                                        {Act::RewriteAlike, "rewrite-alike"},
                                                        {Act::Touch, "touch"},       {Act::Chmod, "chmod"},
                                                        {Act::None, ""}};
        const bool linking = row.act == Act::HardLink;
        return runWithSecondWriter(row.args,
                                   {.watched = row.act == Act::None ? "" : placeOf(row.watched),
                                    .calls = row.calls,
                                    .action = actions.at(row.act),
                                    .target = row.target.empty() || linking ? "" : placeOf(row.target),
                                    .from = placeOf(linking ? actedOn(row) : row.from),
                                    .keep = base + "/writer/old.bin",
                                    .done = base + "/writer/done",
                                    .skip = row.skip});
    }

    void check(const std::vector<Row>& rows) {
        std::vector<fs::path> collection{dir / "roms", dir / "add", dir / "in", dir / "out", dir / "backup"};
        if (!other.empty()) collection.push_back(other);
        auto withWriter = collection;
        withWriter.push_back(dir / "writer");
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            reset();
            row.make();
            writeFile(dir / "writer/new.bin", Writer);
            const fs::path acted = placeOf(actedOn(row));
            const std::string kept = row.act == Act::Append ? readFile(acted) : "";
            const std::string written = readFile(placeOf(row.from));
            const std::string overwritten = row.writesOverFirst ? sha1Text(readFile(acted)) : "";
            const ContentInventory before(withWriter, false);
            const auto result = runWithWriter(row);
            const ContentInventory after(withWriter, false);
            auto missing = before.missingFrom(after);
            std::erase_if(missing, [&](const std::string& m) { return !overwritten.empty() && m.starts_with(overwritten); });
            EXPECT_EQ(missing, std::vector<std::string>{}) << result.out;
            const auto errors = errorLines(result.out);
            if (row.act != Act::None) {
                ASSERT_TRUE(fs::exists(dir / "writer/done")) << "the second writer never acted\n" << result.out;
            }
            if (row.act == Act::Relocate) {
                // The door acts in the folder it opened: the run's own source
                // goes from where the folder went, the other program's file
                // in the new folder stays.
                EXPECT_EQ(result.code, 0) << result.out << result.err;
                EXPECT_EQ(errors, std::vector<std::string>{}) << result.out;
                EXPECT_EQ(readFile(dir / row.watched), Writer) << result.out;
            } else if (row.act == Act::None || row.act == Act::HardLink || row.act == Act::Take) {
                EXPECT_EQ(result.code, 0) << result.out << result.err;
                if (row.act == Act::Take) {
                    EXPECT_NE(result.out.find(row.watched + " was gone before its removal"),
                              std::string::npos)
                        << result.out;
                }
                EXPECT_EQ(errors, std::vector<std::string>{}) << result.out;
                if (row.watched == row.setFile) {
                    // A set file that arrives under the watched name.
                    EXPECT_EQ(readFile(dir / row.watched), row.setContent) << result.out;
                } else if (row.rewritten.empty()) {
                    EXPECT_FALSE(fs::exists(fs::symlink_status(acted))) << result.out;
                } else {
                    std::map<std::string, std::string> held;
                    for (const auto& [place, sha1] : contentTree(dir / fs::path(row.watched).parent_path()))
                        if (place.starts_with(fs::path(row.watched).filename().string() + "/"))
                            held[fs::path(row.watched).parent_path().string() + "/" + place] = sha1;
                    std::map<std::string, std::string> wanted;
                    for (const auto& [place, content] : row.rewritten) wanted[place] = sha1Text(content);
                    EXPECT_EQ(held, wanted) << result.out;
                }
            } else {
                EXPECT_EQ(result.code, row.failedCode) << result.out << result.err;
                // The other program's bytes are in the collection, under the
                // name it wrote them to.
                EXPECT_EQ(readFile(acted), kept + written) << result.out;
                EXPECT_TRUE(ContentInventory(collection, false).contains(sha1Text(kept + Writer))) << result.out;
                const std::string named = fs::path(actedOn(row)).is_absolute() ? actedOn(row) : "/" + actedOn(row);
                const bool told = std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
                    return line.find(named) != std::string::npos;
                });
                EXPECT_TRUE(told) << result.out;
            }
            if (!row.setFile.empty() && row.setFile != actedOn(row) && fs::exists(dir / row.setFile)) {
                EXPECT_EQ(readFile(dir / row.setFile), row.setContent) << result.out;
            }
        }
        if (!other.empty()) fs::remove_all(other);
    }

    // The end of such a fix: it ends 7, roms/junkdir/f000.bin stays with
    // `bytes` and is named in an error line, `gone` went, and nothing the
    // collection held before is lost.
    void expectTheFileStays(const ProgramResult& result, const std::string& bytes, const fs::path& gone,
                            const ContentInventory& before, const std::vector<fs::path>& collection) {
        EXPECT_EQ(result.code, 7) << result.out;
        EXPECT_EQ(readFile(dir / "roms/junkdir/f000.bin"), bytes) << result.out;
        EXPECT_FALSE(fs::exists(dir / gone)) << result.out;
        const auto errors = errorLines(result.out);
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& line) {
            return line.find("/roms/junkdir/f000.bin") != std::string::npos;
        })) << result.out;
        const ContentInventory after(collection, false);
        EXPECT_EQ(before.missingFrom(after), std::vector<std::string>{}) << result.out;
        EXPECT_TRUE(after.contains(sha1Text(bytes))) << result.out;
    }

    fs::path other;
};

// The calls that take a name away. A move's first rename is one of them: a
// row that waits for the removal after a move's copy lets that rename pass.
const std::string kTakesAway = "renameat2,unlink,unlinkat,remove";
// The calls that put a new file at a name.
const std::string kPutOnto = "rename-to,renameat-to,renameat2-to";

TEST_F(SecondWriter, AFixRemovesOnlyTheFileItRead) {
    const std::string fix = "scan -x dat.xml --rp roms --ap add --bp backup -n --fix --ar";
    auto addSource = [this] {
        makeZip(dir / "roms/a.zip", {{"a2.bin", A2}});
        writeFile(dir / "add/a1.bin", A1);
    };
    auto unneeded = [this] {
        makeZip(dir / "roms/a.zip", {{"a1.bin", A1}, {"a2.bin", A2}});
        writeFile(dir / "roms/junk.bin", Junk);
    };
    auto alike = [this] {
        writeFile(dir / "dat.xml", "<?xml version=\"1.0\"?><mame>" +
                                       machineXml("a", romXml("a1.bin", Alike) + romXml("a2.bin", A2)) + "</mame>");
        makeZip(dir / "roms/a.zip", {{"a2.bin", A2}});
        writeFile(dir / "add/a1.bin", Alike);
    };
    auto inSubfolder = [this] {
        makeZip(dir / "roms/a.zip", {{"a2.bin", A2}});
        writeFile(dir / "add/sub/a1.bin", A1);
    };
    // Names of one file: the run's own removal of one moves the change time
    // of the others.
    auto hardLinked = [this, addSource](int names) {
        return [this, addSource, names] {
            addSource();
            for (int n = 2; n <= names; ++n)
                fs::create_hard_link(dir / "add/a1.bin", dir / ("add/a1-name" + std::to_string(n) + ".bin"));
        };
    };
    auto wholeZip = [this] {
        makeZip(dir / "roms/a.zip", {{"a2.bin", A2}});
        makeZip(dir / "add/x.zip", {{"a1.bin", A1}});
    };
    auto partZip = [this] {
        makeZip(dir / "roms/a.zip", {{"a2.bin", A2}});
        makeZip(dir / "add/x.zip", {{"a1.bin", A1}, {"keep.txt", Junk}});
        makeZip(dir / "writer/new.zip", {{"a1.bin", Writer}, {"keep.txt", Junk}});
    };
    // Another program rewrites the add-path zip, a new a1.bin in it, while
    // the set's archive is written: the member removal takes only the
    // member of the zip it read.
    Row rewrittenWhileItsSetIsWritten{"--ar, an add-path zip rewritten while its set is written", partZip, fix,
                                      "roms/a.zip", "rename-to,renameat2", Act::Rewrite};
    rewrittenWhileItsSetIsWritten.target = "add/x.zip";
    rewrittenWhileItsSetIsWritten.from = "writer/new.zip";
    const std::vector<Row> rows{
        {"--ar, the add-path file replaced by one of its size and times", alike, fix, "add/a1.bin", kTakesAway,
         Act::Alike},
        {"--ar, the folder renamed away before the unlink", inSubfolder, fix, "add/sub/a1.bin.kavrin-remove",
         "unlink,unlinkat", Act::Relocate},
        {"--ar, the add-path file gone before its removal", addSource, fix, "add/a1.bin", kTakesAway, Act::Take},
        {"--ar, two hard-linked names go", hardLinked(2), fix, "add/a1.bin", kTakesAway, Act::None},
        {"--ar, three hard-linked names go", hardLinked(3), fix, "add/a1.bin", kTakesAway, Act::None},
        {"--ar, another program hard-links the add-path file meanwhile", addSource, fix, "roms/a.zip", "renameat2",
         Act::HardLink, "", "", {}, 7, "add/a1.bin"},
        {"--ar, the add-path file goes", addSource, fix, "add/a1.bin", kTakesAway, Act::None},
        {"--ar, the add-path file replaced", addSource, fix, "add/a1.bin", kTakesAway, Act::Replace},
        {"--ar, the add-path file rewritten", addSource, fix, "add/a1.bin", kTakesAway, Act::Rewrite},
        {"an unneeded file goes", unneeded, fix, "roms/junk.bin", kTakesAway, Act::None},
        {"an unneeded file replaced after its backup", unneeded, fix, "roms/junk.bin", kTakesAway, Act::Replace},
        {"an unneeded file rewritten after its backup", unneeded, fix, "roms/junk.bin", kTakesAway, Act::Rewrite},
        {"--ar, an add-path zip used whole goes", wholeZip, fix, "add/x.zip", kTakesAway, Act::None},
        {"--ar, an add-path zip used whole, replaced before it goes", wholeZip, fix, "add/x.zip", kTakesAway,
         Act::Replace},
        {"--ar, an add-path zip used whole, rewritten before it goes", wholeZip, fix, "add/x.zip", kTakesAway,
         Act::Rewrite},
        {"--ar, the used member leaves an add-path zip", partZip, fix, "add/x.zip", kTakesAway, Act::None, "", "",
         {{"add/x.zip/keep.txt", Junk}}},
        rewrittenWhileItsSetIsWritten,
    };
    check(rows);
}

// A folder of no use is backed up file by file and then removed: only as far
// as what it holds is what its backup read. The other program writes once
// the backup's copy of the first file is in place (the copy renamed onto
// its name in the backup path).
TEST_F(SecondWriter, AFolderOfNoUseGoesOnlyAsFarAsItWasBackedUp) {
    const std::string fix = "scan -x dat.xml --rp roms --ap add --bp backup -n --fix";
    auto junkFolder = [this] {
        makeZip(dir / "roms/a.zip", {{"a1.bin", A1}, {"a2.bin", A2}});
        writeFile(dir / "roms/junkdir/f000.bin", Junk);
        writeFile(dir / "roms/junkdir/sub/f001.bin", Junk + " too");
    };
    const std::string copied = "backup/junkdir/f000.bin";
    const std::string placed = "rename-to,renameat-to,renameat2-to";
    const std::vector<Row> rows{
        {"the folder goes", junkFolder, fix, copied, placed, Act::None, "", "", {}, 7, "roms/junkdir"},
        {"a file of it appended to after its backup", junkFolder, fix, copied, placed, Act::Append, "", "", {}, 7,
         "roms/junkdir/f000.bin"},
        {"a file of it rewritten after its backup", junkFolder, fix, copied, placed, Act::Rewrite, "", "", {}, 7,
         "roms/junkdir/f000.bin"},
        // Once the copy of the folder's only file is in place, the walk has
        // listed that folder.
        {"a new file in a folder of it after its backup", junkFolder, fix, "backup/junkdir/sub/f001.bin", placed,
         Act::Create, "", "", {}, 7, "roms/junkdir/sub/new.bin"},
    };
    check(rows);
}

// A removal that a backup allows goes only while the backup still holds
// what was written there: another program that cuts, rewrites or removes
// the copy just before the removal (at the file's rename aside) leaves the
// original where it is, told in one error line, and the run ends 7. A copy
// or an original whose times or mode alone changed, its bytes kept, does
// not hold the removal up; nor does an add-path file or a rebuild's source
// touched while its set is written. Each row runs without the other
// program too, and then the file goes.
TEST_F(SecondWriter, ARemovalGoesOnlyWhileItsBackupHoldsIt) {
    const std::string fix = "scan -x dat.xml --rp roms --ap add --bp backup -n --fix";
    const std::string fixAr = fix + " --ar";
    const std::string rebuild = "rebuild -x dat.xml -i in -o out -c zip --delete --bp backup";
    auto unneeded = [this] {
        makeZip(dir / "roms/a.zip", {{"a1.bin", A1}, {"a2.bin", A2}});
        writeFile(dir / "roms/junk.bin", Junk);
        writeFile(dir / "writer/alike.bin", std::string(Junk.size(), 'w'));
    };
    auto junkFolder = [this] {
        makeZip(dir / "roms/a.zip", {{"a1.bin", A1}, {"a2.bin", A2}});
        writeFile(dir / "roms/junkdir/f000.bin", Junk);
        writeFile(dir / "roms/junkdir/sub/f001.bin", Junk + " too");
        writeFile(dir / "writer/alike.bin", std::string(Junk.size(), 'w'));
    };
    auto addSource = [this] {
        makeZip(dir / "roms/a.zip", {{"a2.bin", A2}});
        writeFile(dir / "add/a1.bin", A1);
        writeFile(dir / "writer/alike.bin", std::string(A1.size(), 'w'));
    };
    auto loose = [this] { looseSources(); };
    struct BackupRow {
        Row row;
        // The file that stays with its bytes when the other program acts,
        // named in an error line; none where the run goes through cleanly.
        std::string stays;
        std::string staysWith;
        // Its error line, where the row names it.
        std::string line = {};
    };
    auto with = [](Row row, const std::string& target, const std::string& from = "writer/alike.bin") {
        row.target = target;
        row.from = from;
        return row;
    };
    const std::string placed = "rename-to,renameat-to,renameat2-to";
    const std::string written = "rename-to,renameat2-to,renameat2";
    const std::vector<BackupRow> rows{
        {with({"a file of no use, its backup cut", unneeded, fix, "roms/junk.bin", kTakesAway, Act::Truncate},
              "backup/junk.bin"),
         "roms/junk.bin", Junk},
        {with({"a file of no use, its backup rewritten at its size", unneeded, fix, "roms/junk.bin", kTakesAway,
               Act::Rewrite},
              "backup/junk.bin"),
         "roms/junk.bin", Junk},
        {with({"a file of no use, its backup rewritten at its size, its times put back", unneeded, fix,
               "roms/junk.bin", kTakesAway, Act::RewriteAlike},
              "backup/junk.bin"),
         "roms/junk.bin", Junk},
        // Rewritten once in place, before the backup reads its copy back
        // (at the read back's open, its first look at the copy by name once
        // placed): the line names the copy where it stands, and what changed.
        {with({"a file of no use, its backup rewritten at its size once placed", unneeded, fix, "backup/junk.bin",
               "open", Act::Rewrite},
              "backup/junk.bin"),
         "roms/junk.bin", Junk,
         "error: can't backup " + base + "/roms/junk.bin due to its copy " + base +
             "/backup/junk.bin is not what was written: its bytes changed"},
        {with({"a file of no use, its backup removed", unneeded, fix, "roms/junk.bin", kTakesAway, Act::Unlink},
              "backup/junk.bin"),
         "roms/junk.bin", Junk},
        {with({"a folder of no use, a file's backup cut before the file's removal", junkFolder, fix,
               "roms/junkdir/f000.bin", kTakesAway, Act::Truncate},
              "backup/junkdir/f000.bin"),
         "roms/junkdir/f000.bin", Junk},
        {with({"a folder of no use, a file's backup rewritten at its size before the file's removal", junkFolder,
               fix, "roms/junkdir/f000.bin", kTakesAway, Act::RewriteAlike},
              "backup/junkdir/f000.bin"),
         "roms/junkdir/f000.bin", Junk},
        {with({"a folder of no use, a file's backup removed before the file's removal", junkFolder, fix,
               "roms/junkdir/f000.bin", kTakesAway, Act::Unlink},
              "backup/junkdir/f000.bin"),
         "roms/junkdir/f000.bin", Junk},
        // Rewritten in place at its size, its times put back, in the
        // instant between the last look and the rename aside: its bytes,
        // read aside, are not those backed up.
        {with({"a file of no use rewritten at its size, its times put back, at its rename aside", unneeded, fix,
               "roms/junk.bin", kTakesAway, Act::RewriteAlike},
              "roms/junk.bin"),
         "roms/junk.bin", std::string(Junk.size(), 'w')},
        {with({"a file of no use touched after its backup", unneeded, fix, "backup/junk.bin", placed, Act::Touch},
              "roms/junk.bin"),
         "", ""},
        {with({"a file of no use made read-only after its backup", unneeded, fix, "backup/junk.bin", placed,
               Act::Chmod},
              "roms/junk.bin"),
         "", ""},
        {with({"--ar, the add-path file touched while its set is written", addSource, fixAr, "roms/a.zip", written,
               Act::Touch},
              "add/a1.bin"),
         "", ""},
        // In the instant between the last look and the rename aside: the
        // file's CRC is known from the scan, and its bytes decide.
        {with({"--ar, the add-path file touched at its rename aside", addSource, fixAr, "add/a1.bin", "renameat2",
               Act::Touch},
              "add/a1.bin"),
         "", ""},
        {with({"--ar, the add-path file rewritten at its size at its rename aside", addSource, fixAr, "add/a1.bin",
               "renameat2", Act::Rewrite},
              "add/a1.bin"),
         "add/a1.bin", std::string(A1.size(), 'w')},
        {with({"rebuild --delete, the source touched while its set is written", loose, rebuild, "out/a.zip",
               kPutOnto, Act::Touch},
              "in/a1.bin"),
         "", ""},
    };
    const std::vector<fs::path> collection{dir / "roms", dir / "add", dir / "in", dir / "out", dir / "backup"};
    for (const auto& [row, stays, staysWith, line] : rows) {
        for (const bool writer : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (writer ? "" : ", without the other program"));
            reset();
            row.make();
            const ContentInventory before(collection, false);
            Row run = row;
            if (!writer) run.act = Act::None;
            const auto result = runWithWriter(run);
            const ContentInventory after(collection, false);
            const auto errors = errorLines(result.out);
            if (writer) {
                ASSERT_TRUE(fs::exists(dir / "writer/done")) << "the second writer never acted\n" << result.out;
            }
            if (writer && !stays.empty()) {
                EXPECT_EQ(result.code, 7) << result.out << result.err;
                EXPECT_EQ(readFile(dir / stays), staysWith) << result.out;
                EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&stays = stays](const std::string& error) {
                    return error.find("/" + stays) != std::string::npos;
                })) << result.out;
                if (!line.empty()) {
                    EXPECT_EQ(std::count(errors.begin(), errors.end(), line), 1) << result.out;
                }
                // The bytes that stay, and those backed up or placed in
                // their set, are somewhere still: only the other program's
                // own cut is gone.
                EXPECT_TRUE(after.contains(sha1Text(staysWith))) << result.out;
                EXPECT_EQ(before.missingFrom(after), std::vector<std::string>{}) << result.out;
            } else {
                EXPECT_EQ(result.code, 0) << result.out << result.err;
                EXPECT_EQ(errors, std::vector<std::string>{}) << result.out;
                EXPECT_FALSE(fs::exists(fs::symlink_status(placeOf(stays.empty() ? row.target : stays)))) << result.out;
                EXPECT_EQ(before.missingFrom(after), std::vector<std::string>{}) << result.out;
            }
        }
    }
}

// A real second process cuts a file's copy in the backup path while the run
// is held at the moment the file is taken aside for its removal: the file
// stays in the rom path, and its bytes are not lost.
TEST_F(SecondWriter, AFolderOfNoUseKeepsAFileWhoseBackupARealProcessCut) {
    reset();
    makeZip(dir / "roms/a.zip", {{"a1.bin", A1}, {"a2.bin", A2}});
    writeFile(dir / "roms/junkdir/f000.bin", Junk);
    writeFile(dir / "roms/junkdir/sub/f001.bin", Junk + " too");
    const std::vector<fs::path> collection{dir / "roms", dir / "backup"};
    const ContentInventory before(collection, false);
    const auto held =
        fixWhileHeld(dir.path(), program, ": > backup/junkdir/f000.bin", "roms/junkdir/f000.bin", kTakesAway);
    ASSERT_TRUE(held);
    expectTheFileStays(*held, Junk, "roms/junkdir/sub/f001.bin", before, collection);
}

// The same with a real second process: the run is held at the moment the
// backup's copy of the file is in place (the preloaded library waits on a
// FIFO) while the other process appends 4 KB to the file.
TEST_F(SecondWriter, AFolderOfNoUseKeepsWhatARealProcessAppended) {
    reset();
    makeZip(dir / "roms/a.zip", {{"a1.bin", A1}, {"a2.bin", A2}});
    writeFile(dir / "roms/junkdir/f000.bin", Junk);
    writeFile(dir / "roms/junkdir/f001.bin", Junk + " too");
    std::string appended(4096, '\0');
    for (std::size_t i = 0; i < appended.size(); ++i) appended[i] = static_cast<char>('a' + i % 26);
    writeFile(dir / "writer/append.bin", appended);
    const std::vector<fs::path> collection{dir / "roms", dir / "backup"};
    const ContentInventory before(collection, false);
    const auto held = fixWhileHeld(dir.path(), program, "cat writer/append.bin >> roms/junkdir/f000.bin",
                                   "backup/junkdir/f000.bin", "rename-to,renameat-to,renameat2-to");
    ASSERT_TRUE(held);
    expectTheFileStays(*held, Junk + appended, "roms/junkdir/f001.bin", before, collection);
}

// The fix moves a loose file of the rom paths that no other rom needs into
// its set, kept as a folder: what arrives is what was read, and a move that
// copies across file systems removes the source only as it was before its
// copy.
TEST_F(SecondWriter, AFixMovesOnlyTheFileItRead) {
    auto folderSet = [this](const fs::path& loose) {
        return [this, loose] {
            writeFile(dir / "roms/a/a2.bin", A2);
            fs::create_directories(loose);
            writeFile(loose / "a1.bin", A1);
        };
    };
    const std::string fix = "scan -x dat.xml --rp roms --bp backup -n --fix";
    std::vector<Row> rows{
        {"a loose file moves into its set", folderSet(dir / "roms"), fix, "roms/a1.bin", "renameat2", Act::None,
         "roms/a/a1.bin", A1},
        {"a loose file replaced before its move", folderSet(dir / "roms"), fix, "roms/a1.bin", "renameat2",
         Act::Replace, "roms/a/a1.bin", A1},
    };
    other = otherFileSystem();
    if (!other.empty()) {
        const std::string across =
            "scan -x dat.xml --rp roms --rp " + (other / "roms").string() + " --bp backup -n --fix";
        const std::string source = (other / "roms/a1.bin").string();
        rows.push_back({"across file systems, a loose file moves into its set", folderSet(other / "roms"), across,
                        source, kTakesAway, Act::None, "roms/a/a1.bin", A1});
        // The copy takes its name (after the rename that found the other
        // file system) when the other program writes: the source was read
        // before the copy began, and only that goes.
        Row copied{"across file systems, the loose file rewritten once it was copied", folderSet(other / "roms"),
                   across, "roms/a/a1.bin", kPutOnto, Act::Rewrite, "roms/a/a1.bin", A1};
        copied.target = source;
        copied.skip = 1;
        rows.push_back(copied);
    }
    check(rows);
}

TEST_F(SecondWriter, ARebuildWithDeleteRemovesOnlyTheFileItRead) {
    const std::string zip = "rebuild -x dat.xml -i in -o out -c zip --delete --bp backup";
    const std::string hard = "rebuild -x dat.xml -i in -o out -c none -u hard --delete --bp backup";
    const std::string move = "rebuild -x dat.xml -i in -o out -c none --delete --bp backup";
    const std::string unpack = "rebuild -x dat.xml -i in -o out -c none --bp backup";
    auto loose = [this] { looseSources(); };
    auto twoNames = [this] {
        looseSources();
        fs::create_hard_link(dir / "in/a1.bin", dir / "in/a1-again.bin");
    };
    auto packed7z = [this] { make7z(dir / "in/src.7z", {{"a1.bin", A1}, {"a2.bin", A2}}); };
    // Other names than the set's: not a copy of the whole zip, which would
    // move it.
    auto wholeZip = [this] { makeZip(dir / "in/src.zip", {{"first.bin", A1}, {"second.bin", A2}}); };
    auto partZip = [this] {
        makeZip(dir / "in/src.zip", {{"a1.bin", A1}, {"a2.bin", A2}, {"junk.txt", Junk}});
        makeZip(dir / "writer/new.zip", {{"a1.bin", Writer}, {"a2.bin", A2}, {"junk.txt", Junk}});
    };
    // Another program rewrites the source zip, a new a1.bin in it, just
    // before the set's new zip takes its name: the members taken out of the
    // source are those of the zip that was matched.
    Row rewrittenWhileItsSetIsWritten{"packed, a source zip rewritten while its set is written", partZip, zip,
                                      "out/a.zip", kPutOnto, Act::Rewrite};
    rewrittenWhileItsSetIsWritten.target = "in/src.zip";
    rewrittenWhileItsSetIsWritten.from = "writer/new.zip";
    // Another program writes a source in place just before its rename or
    // link: what arrives is compared with the file as it was checked.
    Row rewrittenBeforeItsMove{"moved, the source rewritten before its rename", loose, move, "in/a1.bin",
                               "rename,renameat2", Act::Rewrite, "out/a/a1.bin", A1};
    rewrittenBeforeItsMove.writesOverFirst = true;
    Row rewrittenBeforeItsLink{"-u hard, the source rewritten before its link", loose, hard, "in/a1.bin",
                               "link,linkat", Act::Rewrite, "out/a/a1.bin", A1};
    rewrittenBeforeItsLink.writesOverFirst = true;
    const std::vector<Row> rows{
        {"packed, the source goes", loose, zip, "in/a1.bin", kTakesAway, Act::None},
        {"packed, the source gone before its removal", loose, zip, "in/a1.bin", kTakesAway, Act::Take},
        {"packed, two hard-linked names of the source go", twoNames, zip, "in/a1.bin", kTakesAway, Act::None},
        {"packed, another program hard-links the source meanwhile", loose, zip, "out/a.zip",
         "rename-to,renameat2-to", Act::HardLink, "", "", {}, 7, "in/a1.bin"},
        {"packed, the source replaced", loose, zip, "in/a1.bin", kTakesAway, Act::Replace},
        {"packed, the source rewritten", loose, zip, "in/a1.bin", kTakesAway, Act::Rewrite},
        {"-u hard, the source goes", loose, hard, "in/a1.bin", "link,linkat", Act::None, "out/a/a1.bin", A1},
        {"-u hard, the source replaced before its link", loose, hard, "in/a1.bin", "link,linkat", Act::Replace,
         "out/a/a1.bin", A1},
        {"moved, the source goes", loose, move, "in/a1.bin", "rename", Act::None, "out/a/a1.bin", A1},
        {"moved, the source replaced before its rename", loose, move, "in/a1.bin", "rename,renameat2",
         Act::Replace, "out/a/a1.bin", A1},
        rewrittenBeforeItsMove,
        rewrittenBeforeItsLink,
        {"moved, the set file arrives", loose, move, "out/a/a1.bin", kPutOnto, Act::None, "out/a/a1.bin", A1},
        {"moved, a file put at the set file's name meanwhile", loose, move, "out/a/a1.bin", kPutOnto, Act::Replace,
         "out/a/a1.bin", A1},
        {"unpacked from a 7z, the set file arrives", packed7z, unpack, "out/a/a1.bin", kPutOnto, Act::None,
         "out/a/a1.bin", A1},
        {"unpacked from a 7z, a file put at the set file's name meanwhile", packed7z, unpack, "out/a/a1.bin",
         kPutOnto, Act::Replace, "out/a/a1.bin", A1, {}, 6},
        {"packed, a source zip used whole goes", wholeZip, zip, "in/src.zip", kTakesAway, Act::None},
        {"packed, a source zip used whole, replaced before it goes", wholeZip, zip, "in/src.zip", kTakesAway,
         Act::Replace},
        {"packed, the used members leave a source zip", partZip, zip, "in/src.zip", kTakesAway, Act::None, "", "",
         {{"in/src.zip/junk.txt", Junk}}},
        rewrittenWhileItsSetIsWritten,
    };
    check(rows);
}

// A rebuild that hard-links the links an earlier rebuild made (-u sym)
// moves them: a source that is a symbolic link is no other file.
TEST_F(SecondWriter, ARebuildMovesSymbolicLinkSources) {
    const std::string hard = "rebuild -x dat.xml -i in -o out -c none -u hard --delete --bp backup";
    auto linked = [this] {
        writeFile(dir / "writer/a1.bin", A1);
        writeFile(dir / "writer/a2.bin", A2);
        fs::create_symlink(dir / "writer/a1.bin", dir / "in/a1.bin");
        fs::create_symlink(dir / "writer/a2.bin", dir / "in/a2.bin");
    };
    const std::vector<Row> rows{
        {"-u hard, a symbolic link source goes", linked, hard, "in/a1.bin", "link,linkat", Act::None},
    };
    check(rows);
}

// The calls that put a rewritten archive in the place of the one read: a
// rename onto it, or the door's taking the old one aside.
const std::string kRewrites = "rename-to,renameat2";

// A fix that adds members to a set's archive, or removes them, writes the
// new archive beside it: another program's file at its name just before the
// new one takes its place stays, and the new one is not put there.
TEST_F(SecondWriter, AFixRewritesOnlyTheArchiveItRead) {
    const std::string fix = "scan -x dat.xml --rp roms --ap add --bp backup -n --fix --ar";
    // The set's archive, with a copy beside the writer's files: a rewrite in
    // place takes the archive's own bytes, which are the other program's loss.
    auto archive = [this](const std::string& kind, const Members& members) {
        const fs::path set = dir / ("roms/a." + kind);
        if (kind == "zip") makeZip(set, members);
        else make7z(set, members);
        fs::copy_file(set, dir / ("writer/read-before." + kind));
    };
    auto gains = [archive, this](const std::string& kind) {
        return [archive, this, kind] {
            archive(kind, {{"a2.bin", A2}});
            writeFile(dir / "add/a1.bin", A1);
        };
    };
    auto loses = [archive](const std::string& kind) {
        return [archive, kind] { archive(kind, {{"a1.bin", A1}, {"a2.bin", A2}, {"junk.txt", Junk}}); };
    };
    const std::map<std::string, std::string> zipped{{"roms/a.zip/a1.bin", A1}, {"roms/a.zip/a2.bin", A2}};
    const std::map<std::string, std::string> packed{{"roms/a.7z/a1.bin", A1}, {"roms/a.7z/a2.bin", A2}};
    const std::vector<Row> rows{
        {"a zip gains a member", gains("zip"), fix, "roms/a.zip", kRewrites, Act::None, "", "", zipped},
        {"a zip replaced before it gains a member", gains("zip"), fix, "roms/a.zip", kRewrites, Act::Replace},
        {"a zip rewritten before it gains a member", gains("zip"), fix, "roms/a.zip", kRewrites, Act::Rewrite},
        {"a zip loses a member", loses("zip"), fix, "roms/a.zip", kRewrites, Act::None, "", "", zipped},
        {"a zip replaced before it loses a member", loses("zip"), fix, "roms/a.zip", kRewrites, Act::Replace},
        {"a zip rewritten before it loses a member", loses("zip"), fix, "roms/a.zip", kRewrites, Act::Rewrite},
        {"a 7z gains a member", gains("7z"), fix, "roms/a.7z", kRewrites, Act::None, "", "", packed},
        {"a 7z replaced before it gains a member", gains("7z"), fix, "roms/a.7z", kRewrites, Act::Replace},
        {"a 7z loses a member", loses("7z"), fix, "roms/a.7z", kRewrites, Act::None, "", "", packed},
        {"a 7z rewritten before it loses a member", loses("7z"), fix, "roms/a.7z", kRewrites, Act::Rewrite},
    };
    check(rows);
}

// A rebuild that adds members to an archive of the destination likewise.
TEST_F(SecondWriter, ARebuildRewritesOnlyTheArchiveItRead) {
    const std::string zip = "rebuild -x dat.xml -i in -o out -c zip --bp backup";
    auto partial = [this] {
        makeZip(dir / "out/a.zip", {{"a2.bin", A2}});
        fs::copy_file(dir / "out/a.zip", dir / "writer/read-before.zip");
        writeFile(dir / "in/a1.bin", A1);
    };
    const std::map<std::string, std::string> whole{{"out/a.zip/a1.bin", A1}, {"out/a.zip/a2.bin", A2}};
    const std::vector<Row> rows{
        {"the archive gains a member", partial, zip, "out/a.zip", kRewrites, Act::None, "", "", whole},
        {"the archive replaced before it gains a member", partial, zip, "out/a.zip", kRewrites, Act::Replace, "", "",
         {}, 6},
        {"the archive rewritten before it gains a member", partial, zip, "out/a.zip", kRewrites, Act::Rewrite, "",
         "", {}, 6},
    };
    check(rows);
}

// A new archive, written where nothing was, never takes the place of a file
// another program put at its name while it was written.
TEST_F(SecondWriter, ANewArchiveTakesOnlyAFreeName) {
    const std::string fix = "scan -x dat.xml --rp roms --ap add --bp backup -n --fix --ar";
    const std::string zip = "rebuild -x dat.xml -i in -o out -c zip --bp backup";
    const std::string packed = "rebuild -x dat.xml -i in -o out -c 7z --bp backup";
    const std::string putOnto = "rename-to,renameat-to,renameat2-to";
    auto added = [this] {
        writeFile(dir / "add/a1.bin", A1);
        writeFile(dir / "add/a2.bin", A2);
    };
    auto loose = [this] { looseSources(); };
    const std::vector<Row> rows{
        {"a fix makes a new zip", added, fix, "roms/a.zip", putOnto, Act::None, "", "",
         {{"roms/a.zip/a1.bin", A1}, {"roms/a.zip/a2.bin", A2}}},
        {"a fix makes a new zip, a file put at its name meanwhile", added, fix, "roms/a.zip", putOnto, Act::Replace},
        {"a rebuild makes a new zip", loose, zip, "out/a.zip", putOnto, Act::None, "", "",
         {{"out/a.zip/a1.bin", A1}, {"out/a.zip/a2.bin", A2}}},
        {"a rebuild makes a new zip, a file put at its name meanwhile", loose, zip, "out/a.zip", putOnto,
         Act::Replace, "", "", {}, 6},
        {"a rebuild makes a new 7z", loose, packed, "out/a.7z", putOnto, Act::None, "", "",
         {{"out/a.7z/a1.bin", A1}, {"out/a.7z/a2.bin", A2}}},
        {"a rebuild makes a new 7z, a file put at its name meanwhile", loose, packed, "out/a.7z", putOnto,
         Act::Replace, "", "", {}, 6},
    };
    check(rows);
}

// What a run left below `folder` under a name of its own: a temporary, a
// file set aside, a lock file.
std::vector<std::string> namesOfTheRun(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename().string().find(".kavrin") != std::string::npos) names.push_back(entry.path());
    return names;
}

// A run in which another program moved `folder` (of the test's folder `dir`,
// written `base` by the run) to elsewhere/moved when `moved`: where the
// folder went, `file` is as it `was` with nothing of the run's beside it, an
// error line names it at the path the user gave, and the run ends 7. Left
// alone, the run makes its change (removes `removed` below `dir`, else
// rewrites the file) and ends 0 without an error line.
void expectLeftWhereItWent(const ProgramResult& r, bool moved, const fs::path& dir, const std::string& base,
                           const std::string& folder, const std::string& file, const std::string& was,
                           const std::string& removed) {
    const auto errors = errorLines(r.out);
    if (!moved) {
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(errors, std::vector<std::string>{}) << r.out;
        if (!removed.empty()) EXPECT_FALSE(fs::exists(dir / removed)) << r.out;
        else EXPECT_NE(readFile(dir / folder / file), was) << r.out;
        return;
    }
    ASSERT_TRUE(fs::exists(dir / "writer/done")) << "the other program never acted\n" << r.out;
    EXPECT_EQ(r.code, 7) << r.out << r.err;
    EXPECT_EQ(readFile(dir / "elsewhere/moved" / file), was) << r.out;
    EXPECT_EQ(namesOfTheRun(dir / "elsewhere/moved"), std::vector<std::string>{}) << r.out;
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
        return line.find(base + "/" + folder + "/" + file) != std::string::npos;
    })) << r.out;
    // The reason is the folder's move, in one wording: never a file
    // missing, a loop of links or a pattern that leads outside.
    for (const auto& line : errors) {
        if (line.find(base + "/" + folder + "/" + file) == std::string::npos) continue;
        for (const std::string misleading :
             {"No such file or directory", "Too many levels of symbolic links", "a destination pattern"})
            EXPECT_EQ(line.find(misleading), std::string::npos) << line;
    }
}

// A set file a rebuild into folders replaces goes only while it is the file
// read: another program's file put at its name just before it goes stays,
// told in an error line, and the new file made beside it leaves no name of
// the run (a moved source goes back where it was).
TEST_F(SecondWriter, ARebuildReplacesOnlyTheSetFileItRead) {
    const std::string copy = "rebuild -x dat.xml -i in -o out -c none --bp backup";
    const std::string move = "rebuild -x dat.xml -i in -o out -c none --delete --bp backup";
    auto wrongSetFile = [this] {
        looseSources();
        writeFile(dir / "out/a/a1.bin", Junk);
    };
    const std::vector<Row> rows{
        {"copied, the set file replaced", wrongSetFile, copy, "out/a/a1.bin", kTakesAway, Act::None, "out/a/a1.bin",
         A1},
        {"copied, a file put at the set file's name before it goes", wrongSetFile, copy, "out/a/a1.bin", kTakesAway,
         Act::Replace},
        {"moved, a file put at the set file's name before it goes", wrongSetFile, move, "out/a/a1.bin", kTakesAway,
         Act::Replace},
    };
    for (const auto& row : rows) {
        check({row});
        EXPECT_EQ(namesOfTheRun(dir / "out"), std::vector<std::string>{}) << row.name;
    }
}

// Another program moves a folder below a given one out of every given
// folder, a link to where it went left at its name, just as the run opens
// that folder to change a file in it, or once it opened it, as the file is
// taken aside: the run never acts there. The file stays where the folder
// went, the run says so in an error line naming it and ends 7, and no
// temporary of the run is left there. Without the other program the change
// is made.
TEST_F(SecondWriter, AFolderMovedOutsideIsNeverActedIn) {
    const std::string placed = "rename-to,renameat-to,renameat2-to";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string args;
        // The folder moved, and the moment: its open once the armed call
        // on the arming path came.
        std::string folder;
        std::string armedBy;
        std::string armedCalls;
        // A file of the folder, as it is before the run, and whether the run
        // without the other program removes it (else it rewrites it).
        std::string file;
        bool removed;
        // The calls on the folder's file that the move waits for instead of
        // the folder's open: the door's rename aside, after that open.
        std::string fileCalls = "";
    };
    auto junkFolder = [this](const char* path) {
        return [this, path] {
            makeZip(dir / "roms/a.zip", {{"a1.bin", A1}, {"a2.bin", A2}});
            writeFile(dir / path / "junkdir/f000.bin", Junk);
        };
    };
    auto firstChar = [this] {
        makeZip(dir / "roms/a/a.zip", {{"a2.bin", A2}});
        writeFile(dir / "add/a1.bin", A1);
    };
    const std::string fix = "scan -x dat.xml --rp roms --ap add --bp backup -n --fix";
    const std::vector<Case> cases{
        {"a folder of no use in the rom path", junkFolder("roms"), fix, "roms/junkdir", "backup/junkdir/f000.bin",
         placed, "f000.bin", true},
        {"a folder of no use in the sample path", junkFolder("samples"), fix + " --sp samples", "samples/junkdir",
         "backup/junkdir/f000.bin", placed, "f000.bin", true},
        {"a set's folder of the pattern #FIRSTCHAR#", firstChar, fix + " --ar --pattern \"#FIRSTCHAR#\"", "roms/a",
         "roms/a/.kavrin-tmp-*", "open,openat", "a.zip", false},
        {"a folder of no use in the rom path, moved as its file is taken aside", junkFolder("roms"), fix,
         "roms/junkdir", "backup/junkdir/f000.bin", placed, "f000.bin", true, "renameat2"},
        {"a set's folder of the pattern #FIRSTCHAR#, moved as its old archive is taken aside", firstChar,
         fix + " --ar --pattern \"#FIRSTCHAR#\"", "roms/a", "roms/a/.kavrin-tmp-*", "open,openat", "a.zip", false,
         "renameat2"},
    };
    for (const auto& c : cases) {
        for (const bool moved : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (moved ? ", moved outside" : ", left alone"));
            reset();
            for (const auto& folder : {"samples", "elsewhere"}) {
                fs::remove_all(dir / folder);
                fs::create_directories(dir / folder);
            }
            c.make();
            const std::string was = readFile(dir / c.folder / c.file);
            const std::vector<fs::path> places{dir / "roms", dir / "samples", dir / "add", dir / "backup",
                                               dir / "elsewhere"};
            const ContentInventory before(places, false);
            const std::string watched = c.fileCalls.empty() ? c.folder : c.folder + "/" + c.file;
            const ProgramResult r =
                runWithSecondWriter(c.args, {.watched = moved ? base + "/" + watched : "",
                                             .calls = c.fileCalls.empty() ? "open,openat" : c.fileCalls,
                                             .action = "swap",
                                             .target = base + "/" + c.folder,
                                             .keep = base + "/elsewhere/moved",
                                             .done = base + "/writer/done",
                                             .armedBy = base + "/" + c.armedBy,
                                             .armedCalls = c.armedCalls});
            EXPECT_EQ(before.missingFrom(ContentInventory(places, false)), std::vector<std::string>{}) << r.out;
            expectLeftWhereItWent(r, moved, dir.path(), base, c.folder, c.file, was, c.removed ? c.folder : "");
        }
    }
}

// A folder of no use that holds no file (the empty folder a wrong-named
// set folder takes along) goes without a backup, as the one listing that
// found it empty saw it: a file another program writes into it at any
// later open of it (each tried in turn) stays, and nothing the run did not
// read is removed. Without the other program the folder goes.
TEST_F(SecondWriter, AFileWrittenIntoAnEmptyFolderOfNoUseStays) {
    const std::string fix = "scan -x dat.xml --rp roms --bp backup -n --fix";
    for (int skip = -1; skip < 10; ++skip) {
        SCOPED_TRACE(skip < 0 ? std::string("left alone") : "written at open " + std::to_string(skip + 1));
        reset();
        // Loose sets predominate: a is written as a folder.
        writeFile(dir / "dat.xml", "<?xml version=\"1.0\"?><mame>" +
                                       machineXml("a", romXml("a1.bin", A1) + romXml("a2.bin", A2)) +
                                       machineXml("b", romXml("b1.bin", Junk)) + "</mame>");
        writeFile(dir / "roms/b/b1.bin", Junk);
        writeFile(dir / "roms/a_old/a1.bin", A1);
        writeFile(dir / "roms/a_old/a2.bin", A2);
        fs::create_directories(dir / "roms/a_old/sub/deeper");
        writeFile(dir / "writer/new.bin", Writer);
        const ProgramResult r = runWithSecondWriter(fix, {.watched = skip < 0 ? "" : base + "/roms/a_old/sub/deeper",
                                                          .calls = "open,openat",
                                                          .action = "create",
                                                          .target = base + "/roms/a_old/sub/deeper/new.bin",
                                                          .from = base + "/writer/new.bin",
                                                          .done = base + "/writer/done",
                                                          .skip = std::max(skip, 0)});
        std::set<std::string> roms;
        for (const auto& [place, sha1] : contentTree(dir / "roms")) roms.insert(place);
        if (!fs::exists(dir / "writer/done")) {
            EXPECT_EQ(r.code, 0) << r.out << r.err;
            EXPECT_EQ(roms, (std::set<std::string>{"a/a1.bin", "a/a2.bin", "b/b1.bin"})) << r.out;
            EXPECT_FALSE(fs::exists(dir / "roms/a/sub")) << r.out;
            EXPECT_FALSE(fs::exists(dir / "roms/a_old")) << r.out;
            continue;
        }
        // Where it stays, or in the backup path where a listing that saw it
        // took it as a file of no use.
        std::set<std::string> holding;
        for (const auto& folder : {"roms", "backup"})
            for (const auto& [place, sha1] : contentTree(dir / folder))
                if (sha1 == sha1Text(Writer)) holding.insert(std::string(folder) + "/" + place);
        EXPECT_EQ(holding.size(), 1u) << r.out;
        EXPECT_TRUE(roms.count("a/a1.bin") && roms.count("a/a2.bin")) << r.out;
    }
}

// Another program moves a folder the user gave (the rom, add or input path,
// or a set folder of "#FIRSTCHAR#") out of every given folder, with a link
// to where it went left at its name or with none, right before the run's
// step that can't be undone there: a file's removal (at its rename aside)
// or a new archive's rename into place; or right after a new archive took
// a free name, as the run looks whether the folder still stands. Nothing is
// changed where the folder went: the file stays, an archive as it was, no
// name of the run's is left there, an error line names the file at the
// name the user gave, and the run ends 7. Without the other program the
// change is made.
TEST_F(SecondWriter, AGivenFolderMovedAwayIsNeverChangedWhereItWent) {
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string args;
        // The folder moved, at the call on `watched` (once the call on
        // `armedBy`, where one is named, went by).
        std::string folder;
        std::string watched;
        std::string calls;
        // The file of the folder the run removes or rewrites, below it.
        std::string file;
        bool removed;
        std::string armedBy = "";
        std::string armedCalls = "";
    };
    const std::string fix = "scan -x dat.xml --rp roms --ap add --bp backup -n --fix";
    auto junk = [this] {
        makeZip(dir / "roms/a.zip", {{"a1.bin", A1}, {"a2.bin", A2}});
        writeFile(dir / "roms/junk.bin", Junk);
    };
    auto added = [this](const std::string& set) {
        return [this, set] {
            makeZip(dir / set, {{"a2.bin", A2}});
            writeFile(dir / "add/a1.bin", A1);
        };
    };
    // The set a is new in `folder`: no archive of its name was there before.
    auto newSetIn = [this](const std::string& folder) {
        return [this, folder] {
            writeFile(dir / "dat.xml", "<?xml version=\"1.0\"?><mame>" +
                                           machineXml("a", romXml("a1.bin", A1) + romXml("a2.bin", A2)) +
                                           machineXml("ab", romXml("ab.bin", Junk)) + "</mame>");
            makeZip(dir / folder / "ab.zip", {{"ab.bin", Junk}});
            writeFile(dir / "add/a1.bin", A1);
            writeFile(dir / "add/a2.bin", A2);
        };
    };
    const std::vector<Case> cases{
        {"the rom path, a file of no use", junk, fix, "roms", "roms/junk.bin", "renameat2", "junk.bin", true},
        {"the add path, a used file", added("roms/a.zip"), fix + " --ar", "add", "add/a1.bin", "renameat2", "a1.bin",
         true},
        {"a rebuild's input, a source", [this] { looseSources(); },
         "rebuild -x dat.xml -i in -o out -c zip --delete --bp backup", "in", "in/a1.bin", "renameat2", "a1.bin",
         true},
        {"the rom path, at the new archive's rename into place", added("roms/a.zip"), fix, "roms",
         "roms/.kavrin-tmp-*", "renameat2", "a.zip", false},
        {"a set folder of \"#FIRSTCHAR#\", at the new archive's rename into place", added("roms/a/a.zip"),
         fix + " --pattern \"#FIRSTCHAR#\"", "roms/a", "roms/a/.kavrin-tmp-*", "renameat2", "a.zip", false},
        // The set is new: no archive of its name was there before.
        {"a set folder of \"#FIRSTCHAR#\", at a new set's rename into place",
         [this] {
             writeFile(dir / "dat.xml", "<?xml version=\"1.0\"?><mame>" +
                                            machineXml("a", romXml("a1.bin", A1) + romXml("a2.bin", A2)) +
                                            machineXml("ab", romXml("ab.bin", Junk)) + "</mame>");
             makeZip(dir / "roms/a/ab.zip", {{"ab.bin", Junk}});
             writeFile(dir / "add/a1.bin", A1);
             writeFile(dir / "add/a2.bin", A2);
         },
         fix + " --pattern \"#FIRSTCHAR#\"", "roms/a", "roms/a/.kavrin-tmp-*", "renameat2", "a.zip", false},
        // Moved once the new set took its free name, as the run looks at the
        // folder again: the set goes back under its temporary name.
        {"a set folder of \"#FIRSTCHAR#\", right after a new set's rename into place", newSetIn("roms/a"),
         fix + " --pattern \"#FIRSTCHAR#\"", "roms/a", "roms/a", "fstatat", "a.zip", false, "roms/a/.kavrin-tmp-*",
         "renameat2"},
        {"the rom path, right after a new set's rename into place", newSetIn("roms"), fix, "roms", "roms", "fstatat",
         "a.zip", false, "roms/.kavrin-tmp-*", "renameat2"},
    };
    for (const auto& c : cases) {
        for (const std::string action : {"", "swap", "take"}) {
            SCOPED_TRACE(std::string(c.name) + (action.empty() ? ", left alone" : ", moved by " + action));
            reset();
            for (const auto& folder : {"elsewhere"}) {
                fs::remove_all(dir / folder);
                fs::create_directories(dir / folder);
            }
            c.make();
            const std::string was = readFile(dir / c.folder / c.file);
            const std::vector<fs::path> places{dir / "roms", dir / "add", dir / "in", dir / "out", dir / "backup",
                                               dir / "elsewhere"};
            const ContentInventory before(places, false);
            const ProgramResult r =
                runWithSecondWriter(c.args, {.watched = action.empty() ? "" : base + "/" + c.watched,
                                             .calls = c.calls,
                                             .action = action,
                                             .target = base + "/" + c.folder,
                                             .keep = base + "/elsewhere/moved",
                                             .done = base + "/writer/done",
                                             .armedBy = c.armedBy.empty() ? "" : base + "/" + c.armedBy,
                                             .armedCalls = c.armedCalls});
            EXPECT_EQ(before.missingFrom(ContentInventory(places, false)), std::vector<std::string>{}) << r.out;
            expectLeftWhereItWent(r, !action.empty(), dir.path(), base, c.folder, c.file, was,
                                  c.removed ? c.folder + "/" + c.file : "");
        }
    }
}

// Another program moves the rom path away and leaves a link to another
// folder at its name, once the new archive of a set is written beside the
// old one and just as the old one is taken aside: the rom path given no
// longer stands at its name, so the old archive goes back under its name
// where the rom path went, the new one is given up, no temporary of the run
// is left anywhere, and the run ends 7. Without the other program the set
// is written as ever.
TEST_F(SecondWriter, ARomPathSwappedForALinkKeepsNoTemporaryOfTheRun) {
    const std::string fix = "scan -x dat.xml --rp roms --ap add --bp backup -n --fix --ar";
    for (const std::string kind : {"zip", "7z"}) {
        for (const bool swapped : {false, true}) {
            SCOPED_TRACE(kind + (swapped ? ", the rom path swapped" : ", left alone"));
            reset();
            fs::remove_all(dir / "elsewhere");
            fs::create_directories(dir / "elsewhere");
            const fs::path set = dir / ("roms/a." + kind);
            if (kind == "zip") makeZip(set, {{"a2.bin", A2}});
            else make7z(set, {{"a2.bin", A2}});
            writeFile(dir / "add/a1.bin", A1);
            const std::vector<fs::path> places{dir / "roms", dir / "add", dir / "backup", dir / "elsewhere"};
            const ContentInventory before(places, false);
            const ProgramResult r = runWithSecondWriter(fix, {.watched = swapped ? set.string() : "",
                                                              .calls = "renameat2",
                                                              .action = "redirect",
                                                              .target = base + "/roms",
                                                              .from = base + "/writer",
                                                              .keep = base + "/elsewhere/roms",
                                                              .done = base + "/writer/done",
                                                              .armedBy = base + "/roms/.kavrin-tmp-*",
                                                              .armedCalls = "open,openat"});
            if (swapped) {
                ASSERT_TRUE(fs::exists(dir / "writer/done")) << "the other program never acted\n" << r.out;
            }
            const fs::path romPath = swapped ? dir / "elsewhere/roms" : dir / "roms";
            EXPECT_EQ(r.code, swapped ? 7 : 0) << r.out << r.err;
            if (!swapped) {
                EXPECT_EQ(errorLines(r.out), std::vector<std::string>{}) << r.out;
            }
            EXPECT_EQ(before.missingFrom(ContentInventory(places, false)), std::vector<std::string>{}) << r.out;
            std::set<std::string> members;
            for (const auto& [place, sha1] : contentTree(romPath)) members.insert(place);
            std::set<std::string> expected{"a." + kind + "/a2.bin"};
            if (!swapped) expected.insert("a." + kind + "/a1.bin");
            EXPECT_EQ(members, expected) << r.out;
            for (const auto& folder : {dir / "elsewhere", dir / "writer", dir / "roms"})
                EXPECT_EQ(namesOfTheRun(folder), std::vector<std::string>{}) << r.out;
        }
    }
}

TEST_F(SecondWriter, AMoveAcrossFileSystemsRemovesOnlyTheFileItCopied) {
    other = otherFileSystem();
    if (other.empty()) GTEST_SKIP() << "no writable folder on another file system (/dev/shm)";
    const std::string move = "rebuild -x dat.xml -i in -o " + other.string() + " -c none --delete --bp backup";
    auto loose = [this] { looseSources(); };
    const std::string setFile = (other / "a/a1.bin").string();
    // The first rename of a move, which finds the other file system, passes.
    Row replaced{"the source replaced after its copy", loose, move, "in/a1.bin", kTakesAway, Act::Replace};
    replaced.skip = 1;
    Row rewritten{"the source rewritten after its copy", loose, move, "in/a1.bin", kTakesAway, Act::Rewrite};
    rewritten.skip = 1;
    const std::vector<Row> rows{
        {"the source goes", loose, move, "in/a1.bin", kTakesAway, Act::None},
        replaced,
        rewritten,
        {"the copy arrives", loose, move, setFile, kPutOnto, Act::None, setFile, A1},
        {"a file put at the set file's name before the copy takes it", loose, move, setFile, kPutOnto, Act::Replace,
         setFile, A1},
    };
    check(rows);
}

}  // namespace
}  // namespace kavrin::test
