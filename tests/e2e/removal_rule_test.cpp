// A file a run keeps is what it leads to: no fix with "--ar" and no
// "rebuild --delete" removes the data of a set file, zip or folder that is
// a symbolic link into the add path or the sources (made by "-u sym" or by
// hand), or a bind mount of a file there. Such a source stays, told in one
// warning that names the link; the run ends as it would (code 0). A second
// hard link is a name of its own: after "-u hard" the source's name goes.
// Each row takes a content inventory before the judged run and after it,
// links not followed: every content is still in a file of its own.
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "e2e/e2e_support.h"
#include "support/content_inventory.h"

namespace kavrin::test {
namespace {

const std::string A1 = "the first rom of a, in full", A2 = "the second rom of a, in full", B1 = "b's only rom";

const std::string kFix = "scan -x dat.xml --rp roms --ap add --bp backup -n --fix --ar";
const std::string kSymIntoRoms = "rebuild -x dat.xml -i add -o roms -c none -u sym --bp backup";
const std::string kHardIntoRoms = "rebuild -x dat.xml -i add -o roms -c none -u hard --bp backup";
const std::string kDelete = "rebuild -x dat.xml -i in -o out -c none --delete --bp backup";
const std::string kDeleteZip = "rebuild -x dat.xml -i in -o out -c zip --delete --bp backup";

class RemovalRule : public ProgramTest {
protected:
    struct Row {
        const char* name;
        std::function<void()> make;
        // Runs that make the tree; the last run is the one judged.
        std::vector<std::string> runs;
        // (file shown, where): single-file bind mounts made for the judged run.
        std::vector<std::pair<std::string, std::string>> mounts;
        // Sources that stay, each named in one warning; names that go.
        std::vector<std::string> kept, gone;
        // Machines of the datfile beside a and b.
        std::string moreMachines = "";
    };

    void reset(const std::string& moreMachines) {
        writeFile(dir / "dat.xml",
                  "<?xml version=\"1.0\"?><mame>" +
                      machineXml("a", romXml("a1.bin", A1) + romXml("a2.bin", A2)) +
                      machineXml("b", romXml("b1.bin", B1)) + moreMachines + "</mame>");
        for (const auto& folder : {"roms", "add", "in", "out", "backup", "bin/scans", "bin/fixdats"})
            fs::remove_all(dir / folder);
        for (const auto& folder : {"roms", "add", "in", "out", "backup"}) fs::create_directories(dir / folder);
    }
    void link(const std::string& target, const std::string& at) {
        fs::create_directories((dir / at).parent_path());
        fs::create_symlink(target, dir / at);
    }
    void looseIn(const std::string& folder) {
        writeFile(dir / folder / "a1.bin", A1);
        writeFile(dir / folder / "a2.bin", A2);
        writeFile(dir / folder / "b1.bin", B1);
    }
    static bool mountNamespaces() { return ::geteuid() == 0 && run("unshare -m true 2>/dev/null") == 0; }

    // The judged run, in a mount namespace of its own where it binds files.
    ProgramResult judged(const Row& row) {
        if (row.mounts.empty()) return runProgramIn(dir.path(), program, row.runs.back());
        std::string inner;
        for (const auto& [shown, at] : row.mounts) inner += "mount --bind '" + shown + "' '" + at + "' && ";
        inner += "'" + program.string() + "' " + row.runs.back();
        ProgramResult r;
        r.code = run("cd '" + dir.path().string() + "' && unshare -m sh -c \"" + inner + "\" > out.txt 2> err.txt");
        r.out = readFile(dir / "out.txt");
        return r;
    }

    void check(const std::vector<Row>& rows) {
        const std::vector<fs::path> roots{dir / "roms", dir / "add", dir / "in", dir / "out", dir / "backup"};
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            reset(row.moreMachines);
            row.make();
            for (std::size_t i = 0; i + 1 < row.runs.size(); ++i) kavrin(row.runs[i]);
            const ContentInventory before(roots, false);
            const auto result = judged(row);
            EXPECT_EQ(result.code, 0) << result.out << result.err;
            EXPECT_EQ(errorLines(result.out), std::vector<std::string>{});
            EXPECT_EQ(before.missingFrom(ContentInventory(roots, false)), std::vector<std::string>{}) << result.out;
            const auto lines = logLines(result.out);
            for (const auto& kept : row.kept) {
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / kept))) << kept;
                const auto told = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                    const auto at = line.find(" is not removed: ");
                    return line.starts_with("warning: ") && at != std::string::npos &&
                           line.substr(0, at).ends_with("/" + kept);
                });
                EXPECT_EQ(told, 1) << kept << "\n" << result.out;
            }
            for (const auto& gone : row.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(dir / gone))) << gone;
            if (row.kept.empty()) {
                for (const auto& line : lines) EXPECT_EQ(line.find(" is not removed: "), std::string::npos) << line;
            }
        }
    }
};

TEST_F(RemovalRule, NoRunRemovesWhatAKeptLinkLeadsTo) {
    const std::vector<Row> rows{
        {"rebuild -u sym, then a fix with --ar", [this] { looseIn("add"); }, {kSymIntoRoms, kFix}, {},
         {"add/a1.bin", "add/a2.bin", "add/b1.bin"}, {}},
        {"rebuild -u sym, then rebuild --delete", [this] { looseIn("in"); },
         {"rebuild -x dat.xml -i in -o out -c none -u sym --bp backup", kDelete}, {},
         {"in/a1.bin", "in/a2.bin", "in/b1.bin"}, {}},
        {"a set's zip links to a zip of the add path",
         [this] {
             makeZip(dir / "add/a.zip", {{"a1.bin", A1}, {"a2.bin", A2}});
             link("../add/a.zip", "roms/a.zip");
             makeZip(dir / "roms/b.zip", {{"b1.bin", B1}});
         },
         {kFix}, {}, {"add/a.zip"}, {}},
        {"a set's file links to a file of the add path",
         [this] {
             writeFile(dir / "add/a1.bin", A1);
             link("../../add/a1.bin", "roms/a/a1.bin");
             writeFile(dir / "roms/a/a2.bin", A2);
             writeFile(dir / "roms/b/b1.bin", B1);
         },
         {kFix}, {}, {"add/a1.bin"}, {}},
        {"a set's folder links to a folder of the add path",
         [this] {
             makeFolder(dir / "add/a", {{"a1.bin", A1}, {"a2.bin", A2}});
             link("../add/a", "roms/a");
             writeFile(dir / "roms/b/b1.bin", B1);
         },
         {kFix}, {}, {"add/a/a1.bin", "add/a/a2.bin"}, {}},
        {"a set's zip links to a link of the add path",
         [this] {
             makeZip(dir / "add/a.zip", {{"a1.bin", A1}, {"a2.bin", A2}});
             link("a.zip", "add/other.zip");
             link(base + "/add/other.zip", "roms/a.zip");
             makeZip(dir / "roms/b.zip", {{"b1.bin", B1}});
         },
         {kFix}, {}, {"add/a.zip"}, {}},
        {"a destination zip links to a source zip",
         [this] {
             makeZip(dir / "in/a.zip", {{"a1.bin", A1}, {"a2.bin", A2}});
             link("../in/a.zip", "out/a.zip");
             writeFile(dir / "in/b1.bin", B1);
         },
         {kDeleteZip}, {}, {"in/a.zip"}, {"in/b1.bin"}},
        {"a destination file links to a source file",
         [this] {
             looseIn("in");
             link("../../in/a1.bin", "out/a/a1.bin");
         },
         {kDelete}, {}, {"in/a1.bin"}, {"in/a2.bin", "in/b1.bin"}},
        // The last use of a source would move it: it is copied instead.
        {"a destination file links to a source another set takes",
         [this] {
             looseIn("in");
             link("../../in/a1.bin", "out/a/a1.bin");
         },
         {kDelete}, {}, {"in/a1.bin"}, {"in/a2.bin", "in/b1.bin"}, machineXml("c", romXml("c1.bin", A1))},
        // A source archive that is a whole set would move with its last copy.
        {"a destination file links to a source zip copied whole",
         [this] {
             makeZip(dir / "in/a.zip", {{"a1.bin", A1}, {"a2.bin", A2}});
             link("../in/a.zip", "out/kept.zip");
             writeFile(dir / "in/b1.bin", B1);
         },
         {kDeleteZip}, {}, {"in/a.zip"}, {"in/b1.bin"}},
        // Two exact copies of a set's zip: one is copied whole and would
        // move, the other would go once that copy is in place.
        {"destination files link to two exact copies of a source zip",
         [this] {
             makeZip(dir / "in/a.zip", {{"a1.bin", A1}, {"a2.bin", A2}});
             fs::create_directories(dir / "in/copy");
             fs::copy_file(dir / "in/a.zip", dir / "in/copy/a.zip");
             link("../in/a.zip", "out/kept.zip");
             link("../in/copy/a.zip", "out/kept-copy.zip");
             writeFile(dir / "in/b1.bin", B1);
         },
         {kDeleteZip + " -r"}, {}, {"in/a.zip", "in/copy/a.zip"}, {"in/b1.bin"}},
        // Guards: a hard link is a name of its own, the source's name goes.
        {"rebuild -u hard, then a fix with --ar", [this] { looseIn("add"); }, {kHardIntoRoms, kFix}, {},
         {}, {"add/a1.bin", "add/a2.bin", "add/b1.bin"}},
        {"rebuild -u hard, then rebuild --delete", [this] { looseIn("in"); },
         {"rebuild -x dat.xml -i in -o out -c none -u hard --bp backup", kDelete}, {}, {},
         {"in/a1.bin", "in/a2.bin", "in/b1.bin"}},
    };
    check(rows);
}

TEST_F(RemovalRule, NoRunRemovesTheFileABindMountShows) {
    if (!mountNamespaces()) GTEST_SKIP() << "no private mount namespace (unshare -m) to bind single files in";
    const std::vector<Row> rows{
        {"a set's file shows a file of the add path",
         [this] {
             writeFile(dir / "add/a1.bin", A1);
             writeFile(dir / "roms/a/a1.bin", "");
             writeFile(dir / "roms/a/a2.bin", A2);
             writeFile(dir / "roms/b/b1.bin", B1);
         },
         {kFix}, {{"add/a1.bin", "roms/a/a1.bin"}}, {"add/a1.bin"}, {}},
        {"a destination file shows a source file",
         [this] {
             looseIn("in");
             writeFile(dir / "out/a/a1.bin", "");
         },
         {kDelete}, {{"in/a1.bin", "out/a/a1.bin"}}, {"in/a1.bin"}, {"in/a2.bin", "in/b1.bin"}},
    };
    check(rows);
}

}  // namespace
}  // namespace kavrin::test
