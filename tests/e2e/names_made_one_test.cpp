// Names that the file system makes one: two sets whose names become one
// file name (by the names made fit for a file, or on a file system that
// folds case), a rom whose name that file system folds onto another's, a rom
// named as another's folder, a set name too long for a file name, two roms
// of which no file name is left, and a loop of links at set names. What is
// in place stays; what can't be held is refused alone, from the first fix,
// with one line each run, missing and listed in the fixdat; no set's file
// holds another set's roms; a second fix changes nothing.
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include <pugixml.hpp>

#include "e2e/e2e_support.h"
#include "support/content_inventory.h"

namespace kavrin::test {
namespace {

// Runs the program on a table of rows, each with its own dat, starting files and expected outcome.
// A row's rom path is a plain folder or, for a file system that folds case, the mount point of a
// FUSE script that lives as long as the row. The test then issues the same fix or rebuild twice,
// holding both runs to the same error lines and the same tree, read back from disk by the
// fixture's helpers. An inventory of contents taken before the first run is compared with one
// taken after the second. Rows that need FUSE are passed over where it can't be had, and the test
// then ends as skipped.
const std::string A = "the first rom's bytes";
const std::string B = "the second rom's bytes";
// Most rows that need a given container put a set k with this rom in the rom path as a folder, zip
// or 7z, and the set under test is then expected in that same kind.
const std::string K = "a rom of a set that sets the kind of container";

// A folder seen through a FUSE mount that folds letter case as vfat does,
// for as long as the object lives. Empty `mounted` where FUSE can't be had.
class CaseFoldingMount {
public:
    // Goes from the cheapest check to the dearest: the device, then the tools, then the mount
    // itself. A step that fails leaves its reason in why_ and no pid, so the caller has to ask
    // mounted() before it uses the mount point.
    CaseFoldingMount(const fs::path& backing, const fs::path& mountPoint, const fs::path& log)
        : mountPoint_(mountPoint) {
        const std::string script = KAVRIN_TEST_DATA_DIR "/fs/case_folding_fs.py";
        // Both rights are asked for, as a FUSE process reads requests from the device and writes
        // its answers to it.
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            why_ = "/dev/fuse can't be opened here";
            return;
        }
        // The script is started with this same interpreter, so the import is tried with it too;
        // fusermount is needed later by the destructor.
        if (std::system("/usr/bin/python3 -c 'import fusepy' > /dev/null 2>&1") != 0 ||
            std::system("command -v fusermount > /dev/null 2>&1") != 0) {
            why_ = "python3-fusepy and fuse are not installed";
            return;
        }
        // The log's path is the same for each row, so a "ready" left by an earlier mount would end
        // the wait below before this one is up.
        fs::remove(log);
        fs::create_directories(backing);
        fs::create_directories(mountPoint);
        // With exec the script takes the place of the shell, so the child waited for below and in
        // the destructor is the script itself.
        pid_ = spawnShell("exec /usr/bin/python3 '" + script + "' '" + backing.string() + "' '" +
                          mountPoint.string() + "' > '" + log.string() + "' 2>&1");
        // The mount answers once it prints "ready"; one that failed ends.
        int status = 0;
        // Waits for either outcome, so that a script that ends early doesn't use up the whole
        // wait. WNOHANG makes waitpid a mere look: it gives 0 while the child runs and the pid
        // once it has ended.
        const bool ready = waitUntil([&] {
            return readFile(log).find("ready") != std::string::npos || ::waitpid(pid_, &status, WNOHANG) == pid_;
        });
        // The wait also ends when the child does, so the log is read again to tell a mount that is
        // up from a script that has stopped.
        if (!ready || readFile(log).find("ready") == std::string::npos) {
            why_ = "the FUSE mount did not come up: " + readFile(log);
            // Makes mounted() false and keeps the destructor from unmounting or waiting.
            pid_ = -1;
        }
    }
    // The order matters: unmounting ends the script's serving loop, and the child can be reaped
    // after that. Waiting first would be waiting for a process that has no reason to end.
    ~CaseFoldingMount() {
        if (pid_ <= 0) return;
        std::system(("fusermount -u '" + mountPoint_.string() + "' > /dev/null 2>&1").c_str());
        int status = 0;
        waitForChild(pid_, status);
    }
    bool mounted() const { return pid_ > 0; }
    const std::string& why() const { return why_; }

private:
    fs::path mountPoint_;
    // Above 0 once the script is started and kept so if the mount came up; -1 in an object without
    // a mount.
    pid_t pid_ = -1;
    // Filled on each way out of the constructor that leaves no mount, and shown as the reason of
    // the skip.
    std::string why_;
};

// Adds readers of what a run left on disk. They look at the files themselves and not at the
// program's report, so a report that is wrong about the result shows up as a mismatch.
class NamesMadeOne : public ProgramTest {
protected:
    // Each set's file or folder below the rom path with what it holds: a
    // zip's member names, a folder's file names, "-> target" for a link.
    std::map<std::string, std::set<std::string>> tree(const fs::path& roms) {
        std::map<std::string, std::set<std::string>> out;
        for (const auto& entry : fs::directory_iterator(roms)) {
            const auto name = entry.path().filename().string();
            // Taking the reference makes the entry at once, so an empty folder or archive still
            // appears in the result, with an empty set, and can't pass for one that isn't there.
            auto& held = out[name];
            // Has to come before the folder check: is_directory follows links, so a link to a
            // folder would be listed as that folder, and a loop of links can't be resolved at all.
            if (entry.is_symlink()) {
                held.insert("-> " + fs::read_symlink(entry.path()).string());
            } else if (entry.is_directory()) {
                // Names are relative to the set's folder, so a file in a subfolder comes out as
                // "a/b.bin". Folders themselves are left out.
                for (const auto& inner : fs::recursive_directory_iterator(entry.path()))
                    if (!inner.is_directory()) held.insert(fs::relative(inner.path(), entry.path()).string());
            } else {
                // Lies beside the rom path and not in it, so the loop over the rom path doesn't
                // meet it. Each archive overwrites the listing of the one before.
                const auto listing = dir / "listing.txt";
                // With -slt 7z prints one "Path = " line for each member, and -ba leaves out the
                // header, which would name the archive itself. The same command reads zip and 7z;
                // the UTF-8 locale is for member names beyond ASCII.
                EXPECT_EQ(run("LANG=C.UTF-8 7z l -slt -ba '" + entry.path().string() +
                              "' | sed -n 's/^Path = //p' > '" + listing.string() + "'"),
                          0);
                std::istringstream lines(readFile(listing));
                // Whole lines are taken, so a name with blanks in it stays one name.
                for (std::string line; std::getline(lines, line);) held.insert(line);
            }
        }
        return out;
    }

    // The rom names the fixdat lists.
    std::set<std::string> inFixdat() const {
        // Names from all sets land in one set of strings, which is enough because no row uses the
        // same rom name in two sets.
        std::set<std::string> out;
        pugi::xml_document fixdat;
        // A fixdat that can't be loaded gives an empty set, the same as one that lists nothing;
        // rows in which nothing is missing expect just that.
        if (fixdat.load_file((dir / "bin/fixdats/dat.xml").c_str()))
            for (const auto& node : fixdat.select_nodes("//rom")) out.insert(node.node().attribute("name").value());
        return out;
    }
};

// Whether the line holds each part of `told`, split at "*", in that order.
bool tells(const std::string& line, const std::string& told) {
    // Where the search for the next part starts. It only moves forward, which is what enforces the
    // order of the parts.
    std::size_t at = 0;
    // For "can't rename y.bin in * to a.bin" the first part is the 22 characters before the "*"
    // and the second starts at 23. After the last part, end is told.size(), so from becomes one
    // more than that and the loop stops.
    for (std::size_t from = 0; from <= told.size();) {
        // Without a further "*" find gives npos, which min turns into the end of the text.
        const auto end = std::min(told.find('*', from), told.size());
        at = line.find(told.substr(from, end - from), at);
        if (at == std::string::npos) return false;
        // Steps past the match, so that two parts can't be satisfied by the same characters.
        // Taking the earliest match leaves the most room for the parts that follow.
        at += end - from;
        from = end + 1;
    }
    return true;
}

// One case: how the disk looks at the start, what to run and what must come of it. Rows are filled
// by position, so a new field belongs at the end with a default, or all the rows have to change.
struct Row {
    const char* label;
    bool caseFolding;  // the rom path is on a file system that folds case
    std::string machines;
    // Called once the folders are empty and the mount, if any, is up; roms is the mount point in a
    // row that folds case, so what it writes there goes through the folding too.
    std::function<void(const fs::path& roms, const fs::path& add)> before;
    // In the table it is 7 where something is refused and 0 where everything finds its place.
    int code;                                                // of each fix
    std::vector<std::string> told;  // each fix's error lines, one naming each (its parts, split at "*", in order)
    // Compared after the second run as well, which is how a second run that changes something is
    // caught.
    std::map<std::string, std::set<std::string>> after;      // the rom path after the first fix
    // Compared for fixes only; rows with a rebuild leave it empty whatever is refused.
    std::set<std::string> listed;                            // the roms the fixdat lists
    bool rebuild = false;  // a rebuild from the add path into the rom path instead of a fix
    // Appended to the command as it stands, so it has to begin with a blank, as " --ar" does.
    std::string options = "";  // more of the fix's (or the rebuild's) options
    int again = 6;  // of a rebuild's second run: 6 where every write it tries is refused
};

TEST_F(NamesMadeOne, WhatCantBeHeldIsRefusedAloneAndNothingInPlaceIsUndone) {
    // Over the 255 bytes that common Linux file systems allow for one name, with or without an
    // extension.
    const std::string longName(300, 'l');
    // Fits by itself, but with ".zip" it has 257 bytes, so a check of the set name alone, without
    // its extension, would let it through.
    const std::string longZipName(253, 'z');
    const std::vector<Row> rows = {
        {"two sets whose names become one, neither in place", false,
         machineXml("td.", romXml("a.bin", A)) + machineXml("td", romXml("b.bin", B)),
         [](const fs::path&, const fs::path& add) {
             // Both names lead to td.zip. With nothing in place the file is expected to go to td,
             // whose name needs no change, although td. comes first in the dat.
             writeFile(add / "a.dat", A);
             writeFile(add / "b.dat", B);
         },
         7, {"set td. at"}, {{"td.zip", {"b.bin"}}}, {"a.bin"}},
        {"two sets whose names become one, the other in place", false,
         machineXml("td.", romXml("a.bin", A)) + machineXml("td", romXml("b.bin", B)),
         [this](const fs::path& roms, const fs::path& add) {
             // The same dat with the roles turned: td.zip already holds the rom of td., so here td
             // is the one refused.
             makeZip(roms / "td.zip", {{"a.bin", A}});
             writeFile(add / "b.dat", B);
         },
         7, {"set td at"}, {{"td.zip", {"a.bin"}}}, {"b.bin"}},
        {"two sets whose names become a-b", false,
         machineXml("a:b", romXml("a.bin", A)) + machineXml("a?b", romXml("b.bin", B)),
         [](const fs::path&, const fs::path& add) {
             // Both names have to be changed to a-b, so neither has the better claim, and the set
             // listed first is expected to get the file.
             writeFile(add / "a.dat", A);
             writeFile(add / "b.dat", B);
         },
         7, {"set a?b at"}, {{"a-b.zip", {"a.bin"}}}, {"b.bin"}},
        {"two sets on a file system that folds case, one in place", true,
         machineXml("Game", romXml("a.bin", A)) + machineXml("game", romXml("b.bin", B)),
         [this](const fs::path& roms, const fs::path& add) {
             // To the folding file system game.zip is this very file, so writing the set game
             // there would hit the rom of Game.
             makeZip(roms / "Game.zip", {{"a.bin", A}});
             writeFile(add / "b.dat", B);
         },
         7, {"set game at"}, {{"Game.zip", {"a.bin"}}}, {"b.bin"}},
        {"two sets on a file system that folds case, both written by the fix", true,
         machineXml("Game", romXml("a.bin", A)) + machineXml("game", romXml("b.bin", B)),
         [](const fs::path&, const fs::path& add) {
             writeFile(add / "a.dat", A);
             writeFile(add / "b.dat", B);
         },
         7, {"set game at"}, {{"Game.zip", {"a.bin"}}}, {"b.bin"}},
        {"two roms of a folder set on a file system that folds case, one in place", true,
         machineXml("g", romXml("A.bin", A) + romXml("a.bin", B)),
         [this](const fs::path& roms, const fs::path& add) {
             makeFolder(roms / "g", {{"A.bin", A}});
             writeFile(add / "b.dat", B);
         },
         7, {"as a.bin due to its name finds A.bin"}, {{"g", {"A.bin"}}}, {"a.bin"}},
        {"two roms of a folder set on a file system that folds case, both written by the fix", true,
         machineXml("g", romXml("A.bin", A) + romXml("a.bin", B)) + machineXml("k", romXml("k.bin", K)),
         [this](const fs::path& roms, const fs::path& add) {
             // The folder k makes g a folder too. In a zip the two names could stand side by side,
             // as the file system doesn't see member names.
             makeFolder(roms / "k", {{"k.bin", K}});
             writeFile(add / "a.dat", A);
             writeFile(add / "b.dat", B);
         },
         7, {"as a.bin due to its name finds A.bin"}, {{"g", {"A.bin"}}, {"k", {"k.bin"}}}, {"a.bin"}},
        {"two roms of a folder set whose names differ only in case, on a file system that keeps case", false,
         machineXml("g", romXml("A.bin", A) + romXml("a.bin", B)) + machineXml("k", romXml("k.bin", K)),
         [this](const fs::path& roms, const fs::path& add) {
             // The counterpart of the row above: the same dat and files, but names that differ in
             // case are two files here, so a refusal would be wrong.
             makeFolder(roms / "k", {{"k.bin", K}});
             writeFile(add / "a.dat", A);
             writeFile(add / "b.dat", B);
         },
         0, {}, {{"g", {"A.bin", "a.bin"}}, {"k", {"k.bin"}}}, {}},
        {"two wrong-named roms of a folder set renamed to names that fold to one", true,
         machineXml("g", romXml("A.bin", A) + romXml("a.bin", B)) + machineXml("k", romXml("k.bin", K)),
         [this](const fs::path& roms, const fs::path&) {
             makeFolder(roms / "k", {{"k.bin", K}});
             // x.bin holds the bytes of A.bin and y.bin those of a.bin. The first rename succeeds,
             // the second would land on its result, so y.bin keeps its wrong name and a.bin counts
             // as missing.
             makeFolder(roms / "g", {{"x.bin", A}, {"y.bin", B}});
         },
         7, {"can't rename y.bin in * to a.bin due to its name finds A.bin"},
         {{"g", {"A.bin", "y.bin"}}, {"k", {"k.bin"}}}, {"a.bin"}},
        {"a wrong-named rom renamed to a name that folds onto a rom the fix adds", true,
         machineXml("g", romXml("A.bin", A) + romXml("a.bin", B)) + machineXml("k", romXml("k.bin", K)),
         [this](const fs::path& roms, const fs::path& add) {
             makeFolder(roms / "k", {{"k.bin", K}});
             // Here one rom is renamed and the other comes from the add path. The added A.bin is
             // expected to get the name, and y.bin stays as it was.
             makeFolder(roms / "g", {{"y.bin", B}});
             writeFile(add / "a.dat", A);
         },
         7, {"can't rename y.bin in * to a.bin due to its name finds A.bin"},
         {{"g", {"A.bin", "y.bin"}}, {"k", {"k.bin"}}}, {"a.bin"}},
        {"a rom the fix adds, and a wrong-named rom renamed to a name that folds onto it", true,
         machineXml("g", romXml("A.bin", A) + romXml("a.bin", B)) + machineXml("k", romXml("k.bin", K)),
         [this](const fs::path& roms, const fs::path& add) {
             makeFolder(roms / "k", {{"k.bin", K}});
             // The mirror image of the row above: now a.bin is added and A.bin would come by a
             // rename. Again the added rom is kept, though it is listed second in the dat.
             makeFolder(roms / "g", {{"x.bin", A}});
             writeFile(add / "b.dat", B);
         },
         7, {"can't rename x.bin in * to A.bin due to its name finds a.bin"},
         {{"g", {"a.bin", "x.bin"}}, {"k", {"k.bin"}}}, {"A.bin"}},
        {"two wrong-named roms whose names differ only in case, on a file system that keeps case", false,
         machineXml("g", romXml("A.bin", A) + romXml("a.bin", B)) + machineXml("k", romXml("k.bin", K)),
         [this](const fs::path& roms, const fs::path&) {
             makeFolder(roms / "k", {{"k.bin", K}});
             makeFolder(roms / "g", {{"x.bin", A}, {"y.bin", B}});
         },
         0, {}, {{"g", {"A.bin", "a.bin"}}, {"k", {"k.bin"}}}, {}},
        {"a rom whose name differs only in case from its file's, on a file system that folds case", true,
         machineXml("g", romXml("game.bin", A)) + machineXml("k", romXml("k.bin", K)),
         [this](const fs::path& roms, const fs::path&) {
             makeFolder(roms / "k", {{"k.bin", K}});
             // The new name finds a file here as well, but it is the very file to be renamed, so
             // this must not count as a collision.
             makeFolder(roms / "g", {{"GAME.BIN", A}});
         },
         0, {}, {{"g", {"game.bin"}}, {"k", {"k.bin"}}}, {}},
        {"a rom named as the folder of a rom in place", false,
         machineXml("g", romXml("a/b.bin", A) + romXml("a", B)),
         [this](const fs::path& roms, const fs::path& add) {
             // The path a/b.bin needs a to be a folder, so no file a can stand beside it, on any
             // file system.
             makeFolder(roms / "g", {{"a/b.bin", A}});
             writeFile(add / "b.dat", B);
         },
         7, {"as a due to its name is a folder of a/b.bin"}, {{"g", {"a/b.bin"}}}, {"a"}},
        {"a set name of 300 bytes", false,
         machineXml(longName, romXml("a.bin", A)) + machineXml("k", romXml("k.bin", K)),
         [this](const fs::path& roms, const fs::path& add) {
             makeZip(roms / "k.zip", {{"k.bin", K}});
             writeFile(add / "a.dat", A);
         },
         7, {"longer than a file name may be"}, {{"k.zip", {"k.bin"}}}, {"a.bin"}},
        {"a set name of 253 bytes and .zip", false,
         machineXml(longZipName, romXml("a.bin", A)) + machineXml("k", romXml("k.bin", K)),
         [this](const fs::path& roms, const fs::path& add) {
             // Unlike k as a folder, a zip in place makes new sets zips, and it is the four bytes
             // of the extension that take the name over the limit.
             makeZip(roms / "k.zip", {{"k.bin", K}});
             writeFile(add / "a.dat", A);
         },
         7, {"longer than a file name may be"}, {{"k.zip", {"k.bin"}}}, {"a.bin"}},
        {"two roms of which no file name is left", false,
         machineXml("g", romXml(".", A) + romXml("   ", B) + romXml("k.bin", K)),
         [](const fs::path&, const fs::path& add) {
             // The second rom's name is three blanks. With the one before and the one after it in
             // the message, that makes the five blanks in the expected text.
             writeFile(add / "a.dat", A);
             writeFile(add / "b.dat", B);
             writeFile(add / "k.dat", K);
         },
         7, {"/add/a.dat to * as . due to", "/add/b.dat to * as     due to"}, {{"g.zip", {"k.bin"}}}, {".", "   "}},
        {"two roms of which no file name is left, the used files of the add path removed", false,
         machineXml("g", romXml(".", A) + romXml("   ", B) + romXml("k.bin", K)),
         [](const fs::path&, const fs::path& add) {
             // a.dat and b.dat hold the sole copies of the two refused roms, so removing them as
             // used would show in the inventory at the end of the row.
             writeFile(add / "a.dat", A);
             writeFile(add / "b.dat", B);
             writeFile(add / "k.dat", K);
         },
         7, {"/add/a.dat to * as . due to", "/add/b.dat to * as     due to"}, {{"g.zip", {"k.bin"}}}, {".", "   "},
         false, " --ar"},
        {"two sets whose names become one, by a rebuild", false,
         machineXml("td.", romXml("a.bin", A)) + machineXml("td", romXml("b.bin", B)),
         [](const fs::path&, const fs::path& add) {
             writeFile(add / "a.dat", A);
             writeFile(add / "b.dat", B);
         },
         7, {"set td. is not written"}, {{"td.zip", {"b.bin"}}}, {}, true},
        {"two sets whose names become one, by a rebuild, the other's roms in place", false,
         machineXml("td.", romXml("a.bin", A)) + machineXml("td", romXml("b.bin", B)) +
             machineXml("k", romXml("k.bin", K)),
         [this](const fs::path& roms, const fs::path& add) {
             // What is in place counts for a rebuild too: td.zip stays with td., while the row
             // above, with nothing in place, gave it to td. The set k shows that the rest is still
             // written.
             makeZip(roms / "td.zip", {{"a.bin", A}});
             writeFile(add / "b.dat", B);
             writeFile(add / "k.dat", K);
         },
         7, {"set td is not written"}, {{"td.zip", {"a.bin"}}, {"k.zip", {"k.bin"}}}, {}, true},
        {"two sets on a file system that folds case, by a rebuild", true,
         machineXml("Game", romXml("a.bin", A)) + machineXml("game", romXml("b.bin", B)),
         [](const fs::path&, const fs::path& add) {
             writeFile(add / "a.dat", A);
             writeFile(add / "b.dat", B);
         },
         7, {"set game is not written"}, {{"Game.zip", {"a.bin"}}}, {}, true},
        {"two sets on a file system that folds case, by a rebuild, the other's roms in place", true,
         machineXml("Game", romXml("a.bin", A)) + machineXml("game", romXml("b.bin", B)) +
             machineXml("k", romXml("k.bin", K)),
         [this](const fs::path& roms, const fs::path& add) {
             // Game comes first in the dat, yet game.zip is already in the rom path, so the set in
             // place wins over the order.
             makeZip(roms / "game.zip", {{"b.bin", B}});
             writeFile(add / "a.dat", A);
             writeFile(add / "k.dat", K);
         },
         7, {"set Game is not written"}, {{"game.zip", {"b.bin"}}, {"k.zip", {"k.bin"}}}, {}, true},
        {"two sets whose names differ only in case, by a rebuild, on a file system that keeps case", false,
         machineXml("Game", romXml("a.bin", A)) + machineXml("game", romXml("b.bin", B)),
         [](const fs::path&, const fs::path& add) {
             // Nothing collides here, so the second rebuild has no refused write and ends with 0
             // instead of the default 6.
             writeFile(add / "a.dat", A);
             writeFile(add / "b.dat", B);
         },
         0, {}, {{"Game.zip", {"a.bin"}}, {"game.zip", {"b.bin"}}}, {}, true, "", 0},
        {"two roms of a folder set whose names differ only in case, by a rebuild, on a file system that folds case",
         true, machineXml("g", romXml("A.bin", A) + romXml("a.bin", B)) + machineXml("k", romXml("k.bin", K)),
         [](const fs::path&, const fs::path& add) {
             // The rom listed second comes first by its source's name.
             writeFile(add / "a.dat", B);
             // So a.bin's source is the first by name, but A.bin, listed first in the dat, is
             // still expected to be the one written.
             writeFile(add / "b.dat", A);
             writeFile(add / "k.dat", K);
         },
         7, {"/add/a.dat as a.bin is not written to * due to its name finds A.bin"},
         {{"g", {"A.bin"}}, {"k", {"k.bin"}}}, {}, true, " --compress none"},
        {"a set name of 300 bytes, by a rebuild", false,
         machineXml(longName, romXml("a.bin", A)) + machineXml("k", romXml("k.bin", K)),
         [](const fs::path&, const fs::path& add) {
             writeFile(add / "a.dat", A);
             writeFile(add / "k.dat", K);
         },
         7, {"longer than a file name may be"}, {{"k.zip", {"k.bin"}}}, {}, true},
        {"a loop of two links at set names", false,
         machineXml("ga", romXml("a.bin", A)) + machineXml("gb", romXml("b.bin", B)),
         [](const fs::path& roms, const fs::path& add) {
             // The targets are relative, so each link leads to the other in the same folder and
             // opening either fails. Neither holds a rom, and both are expected to give way to
             // real zips.
             fs::create_directory_symlink("gb.zip", roms / "ga.zip");
             fs::create_directory_symlink("ga.zip", roms / "gb.zip");
             writeFile(add / "a.dat", A);
             writeFile(add / "b.dat", B);
         },
         0, {}, {{"ga.zip", {"a.bin"}}, {"gb.zip", {"b.bin"}}}, {}},
        {"a loop of two links at folder set names", false,
         machineXml("ga", romXml("a.bin", A)) + machineXml("gb", romXml("b.bin", B)) +
             machineXml("k", romXml("k.bin", K)),
         [this](const fs::path& roms, const fs::path& add) {
             makeFolder(roms / "k", {{"k.bin", K}});
             // As above for set names without an extension; k in place as a folder makes the new
             // sets folders.
             fs::create_directory_symlink("gb", roms / "ga");
             fs::create_directory_symlink("ga", roms / "gb");
             writeFile(add / "a.dat", A);
             writeFile(add / "b.dat", B);
         },
         0, {}, {{"ga", {"a.bin"}}, {"gb", {"b.bin"}}, {"k", {"k.bin"}}}, {}},
        {"a zip-named set link leading nowhere where new sets are 7z", false,
         machineXml("ga", romXml("a.bin", A)) + machineXml("k", romXml("k.bin", K)),
         [this](const fs::path& roms, const fs::path& add) {
             make7z(roms / "k.7z", {{"k.bin", K}});
             // The set is to be written as ga.7z, so the dead link stands at a name the new file
             // doesn't use. The expected tree has no ga.zip, so the link must be gone as well.
             fs::create_symlink("nowhere.zip", roms / "ga.zip");
             writeFile(add / "a.dat", A);
         },
         0, {}, {{"ga.7z", {"a.bin"}}, {"k.7z", {"k.bin"}}}, {}},
    };
    // Set by the first row whose mount fails; later rows that fold case then pass over without
    // trying again.
    std::optional<std::string> noFuse;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Scans and fixdats go too, or a row could read what the row before it left, as each row
        // uses the same dat name. The mount of the row before is down by now, so mnt is a plain
        // folder again.
        for (const auto& folder : {"roms", "add", "backup", "bin/scans", "bin/fixdats", "backing", "mnt"})
            fs::remove_all(dir / folder);
        fs::create_directories(dir / "add");
        fs::create_directories(dir / "backup");
        // Declared inside the loop so that it is unmounted at the end of each row, after the last
        // look at the rom path and before the next row clears the folders.
        std::optional<CaseFoldingMount> mount;
        fs::path roms = dir / "roms";
        if (row.caseFolding) {
            if (noFuse) continue;
            mount.emplace(dir / "backing", dir / "mnt", dir / "fuse.log");
            if (!mount->mounted()) {
                noFuse = mount->why();
                continue;
            }
            // From here on the backing folder isn't touched directly: setup, program and checks
            // all go through the mount point.
            roms = dir / "mnt";
        } else {
            fs::create_directories(roms);
        }
        writeFile(dir / "dat.xml", "<?xml version=\"1.0\"?><mame>" + row.machines + "</mame>");
        row.before(roms, dir / "add");
        // Has to be taken after the row's files are written and before the first run, which may
        // move or replace them.
        const ContentInventory before({dir / "add", roms}, false);
        const std::string command =
            row.rebuild ? "rebuild -x dat.xml -i add -o '" + roms.string() + "' --bp backup" + row.options
                        : "scan -x dat.xml --rp '" + roms.string() + "' --ap add --bp backup -n --fix" + row.options;
        // Nothing is reset between the passes, so the second starts from what the first left and
        // must report the same refusals again.
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass == 0 ? "the first fix" : "the second fix");
            const auto r = runProgramIn(dir.path(), program, command);
            EXPECT_EQ(r.code, row.rebuild && pass == 1 ? row.again : row.code) << r.out << r.err;
            auto lines = errorLines(r.out);
            // This line sums up the failures and names none of them, so it is taken out before the
            // lines are counted against told.
            std::erase_if(lines, [](const std::string& line) {
                return line.find(" of the fix's changes failed ") != std::string::npos;
            });
            // Together with the check below, this gives one line for each refusal and no other
            // error line.
            EXPECT_EQ(lines.size(), row.told.size()) << r.out;
            // The texts are chosen to tell similar names apart: "set td at" is not found in a line
            // about "set td. at".
            for (const auto& told : row.told)
                EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& line) { return tells(line, told); }),
                          1)
                    << told << "\n"
                    << r.out;
            EXPECT_EQ(tree(roms), row.after) << r.out;
            if (!row.rebuild) {
                EXPECT_EQ(inFixdat(), row.listed);
            }
        }
        // Nothing of the user's is lost.
        const ContentInventory after({dir / "add", roms, dir / "backup"}, false);
        EXPECT_EQ(before.missingFrom(after), std::vector<std::string>{});
    }
    // Stands after the loop so that the rows that need no mount have run and been checked before
    // the test is marked as skipped.
    if (noFuse) GTEST_SKIP() << "the rows on a file system that folds case need FUSE: " << *noFuse;
}

}  // namespace
}  // namespace kavrin::test
