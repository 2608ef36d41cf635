// What a run leaves where it moves a link, or meets a file under two names:
// every set file it writes leads to the rom's bytes, from where it now
// stands (a relative link's text is read from its own folder); a link in
// the destination that leads nowhere holds no rom and is replaced; two names
// of one file settle in one run, the run's own renames, links and removals
// of one name being no change of the other. Each row makes a small tree,
// runs the program twice and checks that the first run ends 0 with no error
// line, lost no content and left no link leading nowhere that led somewhere,
// that each named set file leads to its bytes, that a file outside the
// folders the run is given ("far") keeps its times (a moved link's own time
// is set, never that of what it leads to), and that the second run changes
// nothing.
#include <functional>
#include <map>

#include "e2e/e2e_support.h"
#include "support/content_inventory.h"

namespace kavrin::test {
namespace {

const std::string G1 = "g's first rom, shared with h", G2 = "g's second rom", B1 = "b's only rom";
const std::string A1 = "a1 of set a, in full", A2 = "a2 of set a, in full";

const std::string kRebuild = "rebuild -x dat.xml -i in -o out -c none -d --bp backup";
const std::string kFix = "scan -x dat.xml --rp roms --bp backup -n --fix";

class MovedLinks : public ProgramTest {
protected:
    struct Row {
        const char* name;
        std::function<void()> make;
        std::string command;
        // Set files (links followed) and the bytes each leads to after the
        // first run.
        std::map<std::string, std::string> leadsTo = {};
        // Names the first run takes away.
        std::vector<std::string> gone = {};
    };

    std::vector<fs::path> roots() const {
        return {dir / "roms", dir / "add", dir / "in", dir / "out", dir / "far", dir / "backup"};
    }
    void reset() {
        writeFile(dir / "dat.xml",
                  "<?xml version=\"1.0\"?><mame>" + machineXml("a", romXml("a1.bin", A1) + romXml("a2.bin", A2)) +
                      machineXml("b", romXml("b1.bin", B1)) +
                      machineXml("g", romXml("g1.bin", G1) + romXml("g2.bin", G2)) +
                      machineXml("h", romXml("h2.bin", G1)) + "</mame>");
        for (const auto& root : roots()) fs::remove_all(root);
        for (const auto& folder : {"bin/scans", "bin/fixdats"}) fs::remove_all(dir / folder);
        for (const auto& folder : {"roms", "add", "in", "out", "backup"}) fs::create_directories(dir / folder);
    }
    void link(const std::string& target, const std::string& at) {
        fs::create_directories((dir / at).parent_path());
        fs::create_symlink(target, dir / at);
    }
    void hardLink(const std::string& file, const std::string& at) {
        fs::create_directories((dir / at).parent_path());
        fs::create_hard_link(dir / file, dir / at);
    }

    // Every name below the roots: a file by its content, a link by where it
    // leads, a folder by its name.
    std::set<std::string> tree() const { return namesBelow(roots(), dir.path()); }
    std::set<std::string> linksLeadingNowhere() const { return test::linksLeadingNowhere(roots()); }
    // The modification time of every file outside the given folders.
    std::map<fs::path, fs::file_time_type> farTimes() const {
        std::map<fs::path, fs::file_time_type> times;
        if (fs::is_directory(dir / "far"))
            for (const auto& entry : fs::recursive_directory_iterator(dir / "far"))
                times[entry.path()] = entry.last_write_time();
        return times;
    }

    void check(const std::vector<Row>& rows) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            reset();
            row.make();
            const ContentInventory before(roots(), false);
            const auto nowhere = linksLeadingNowhere();
            const auto far = farTimes();
            const auto first = runProgramIn(dir.path(), program, row.command);
            // One that a set file shares now (a hard link made to it) is
            // that set file too, new in its place.
            for (const auto& [file, time] : far)
                if (fs::hard_link_count(file) == 1) {
                    EXPECT_EQ(fs::last_write_time(file), time) << file << "\n" << first.out;
                }
            EXPECT_EQ(first.code, 0) << first.out << first.err;
            EXPECT_EQ(errorLines(first.out), std::vector<std::string>{});
            EXPECT_EQ(before.missingFrom(ContentInventory(roots(), false)), std::vector<std::string>{}) << first.out;
            for (const auto& link : linksLeadingNowhere()) EXPECT_TRUE(nowhere.count(link)) << link << "\n" << first.out;
            for (const auto& [file, bytes] : row.leadsTo) {
                EXPECT_TRUE(fs::is_regular_file(dir / file)) << file << "\n" << first.out;
                if (fs::is_regular_file(dir / file)) {
                    EXPECT_EQ(readFile(dir / file), bytes) << file;
                }
            }
            for (const auto& name : row.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;

            const auto settled = tree();
            const auto second = runProgramIn(dir.path(), program, row.command);
            EXPECT_EQ(second.code, 0) << second.out << second.err;
            EXPECT_EQ(errorLines(second.out), std::vector<std::string>{});
            EXPECT_EQ(tree(), settled) << second.out;
        }
    }
};

TEST_F(MovedLinks, EverySetFileLeadsToItsBytes) {
    // g2's only source is a relative link to a file outside the input.
    auto relativeSource = [this] {
        writeFile(dir / "in/g1.bin", G1);
        writeFile(dir / "far/g2far.bin", G2);
        link("../far/g2far.bin", "in/g2l.bin");
    };
    const std::vector<Row> rows{
        {"rebuild -d: a relative link moved into a set folder", relativeSource, kRebuild,
         {{"out/g/g1.bin", G1}, {"out/g/g2.bin", G2}, {"out/h/h2.bin", G1}}, {"in/g2l.bin"}},
        {"rebuild -u hard -d: a relative link moved into a set folder", relativeSource, kRebuild + " -u hard",
         {{"out/g/g2.bin", G2}, {"out/h/h2.bin", G1}}, {"in/g2l.bin"}},
        {"rebuild -u hard: a relative link linked into a set folder", relativeSource,
         "rebuild -x dat.xml -i in -o out -c none -u hard --bp backup", {{"out/g/g2.bin", G2}}},
        // The link's file is moved by the same run: what leads to it keeps it.
        {"rebuild -d: a link to another source of the run",
         [this] {
             writeFile(dir / "in/zz.bin", G1);
             link("zz.bin", "in/aa.bin");
             writeFile(dir / "far/g2far.bin", G2);
             link("../far/g2far.bin", "in/g2l.bin");
         },
         kRebuild, {{"out/g/g1.bin", G1}, {"out/g/g2.bin", G2}, {"out/h/h2.bin", G1}}},
        {"rebuild -d: a set file that is a link leading nowhere",
         [this] {
             writeFile(dir / "out/g/g1.bin", G1);
             link("../../far/gone.bin", "out/g/g2.bin");
             writeFile(dir / "in/x.bin", G2);
         },
         kRebuild, {{"out/g/g2.bin", G2}}},
        {"fix: a relative link at the top moved into its set's folder",
         [this] {
             writeFile(dir / "roms/g/g1.bin", G1);
             writeFile(dir / "roms/g/g2.bin", G2);
             writeFile(dir / "far/b1far.bin", B1);
             link("../far/b1far.bin", "roms/b1.bin");
         },
         kFix, {{"roms/b/b1.bin", B1}}, {"roms/b1.bin"}},
        {"fix: a relative link under its set's name moved into the set's folder",
         [this] {
             writeFile(dir / "roms/g/g1.bin", G1);
             writeFile(dir / "roms/g/g2.bin", G2);
             writeFile(dir / "far/b1far.bin", B1);
             link("../far/b1far.bin", "roms/b.bin");
         },
         kFix, {{"roms/b/b1.bin", B1}}, {"roms/b.bin"}},
    };
    check(rows);
}

TEST_F(MovedLinks, TwoNamesOfOneFileSettleInOneRun) {
    auto hardLinkedSources = [this] {
        writeFile(dir / "in/g1.bin", G1);
        hardLink("in/g1.bin", "in/g1copy.bin");
        writeFile(dir / "in/g2.bin", G2);
    };
    const std::vector<Row> rows{
        {"rebuild -d: hard-linked sources", hardLinkedSources, kRebuild,
         {{"out/g/g1.bin", G1}, {"out/g/g2.bin", G2}, {"out/h/h2.bin", G1}}, {"in/g1.bin", "in/g1copy.bin"}},
        {"rebuild -u hard -d: hard-linked sources", hardLinkedSources, kRebuild + " -u hard",
         {{"out/g/g1.bin", G1}, {"out/g/g2.bin", G2}, {"out/h/h2.bin", G1}}, {"in/g1.bin", "in/g1copy.bin"}},
        {"fix: a set archive hard-linked under the name of a set it lacks",
         [this] {
             makeZip(dir / "roms/a.zip", {{"a1.bin", A1}, {"a2.bin", A2}, {"b1.bin", B1}});
             hardLink("roms/a.zip", "roms/b.zip");
         },
         kFix},
        {"fix: a set archive with a file of no use, hard-linked under another set's name",
         [this] {
             makeZip(dir / "roms/a.zip", {{"a1.bin", A1}, {"a2.bin", A2}, {"notes.txt", "of no set"}});
             hardLink("roms/a.zip", "roms/b.zip");
         },
         kFix},
    };
    check(rows);
}

// A damaged member is a finding, told as a warning however the archive is
// reached: with -s its SHA-1 is read in the analysis of the add path too.
TEST_F(MovedLinks, ADamagedAddPathMemberIsAWarning) {
    const std::vector<Row> rows{
        {"-s, an add-path zip reached through a rom-path link",
         [this] {
             makeDamaged(dir / "add/x.zip", {{"a1.bin", A1}, {"a2.bin", A2}}, A1);
             link("../add/x.zip", "roms/l.zip");
             writeFile(dir / "roms/b/b1.bin", B1);
         },
         kFix + " --ap add -s"},
        {"-s, an add-path zip",
         [this] {
             makeDamaged(dir / "add/x.zip", {{"a1.bin", A1}, {"a2.bin", A2}}, A1);
             writeFile(dir / "roms/b/b1.bin", B1);
         },
         kFix + " --ap add -s"},
    };
    check(rows);
}

}  // namespace
}  // namespace kavrin::test
