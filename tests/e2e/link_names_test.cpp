// A symbolic link in a collection is a name of the user's: a fix reads
// through it and acts on the name, never through it. Renaming a link renames
// it, backing it up copies what it shows and removes the link, a file a
// kept link leads to is copied, never moved, and a link that leads nowhere
// is left as it is. Each row makes a small tree, fixes it twice and checks
// that no content was lost (links recorded, not followed), that no link
// leads nowhere that led somewhere, that no folder of the backup path is
// left empty, that the first fix ends with its code and that the second one
// changes nothing.
#include <algorithm>
#include <functional>

#include "e2e/e2e_support.h"
#include "support/content_inventory.h"

namespace kavrin::test {
namespace {

const std::string A1 = "a1 of set a, in full", A2 = "a2 of set a, in full", B1 = "b's only rom";
const std::string G1 = "g's first rom", H1 = "h's first rom", Shared = "the rom g and h share";

const std::string kFix = "scan -x dat.xml --rp roms --ap add --bp backup -n --fix --ar";
const std::string kFixAlone = "scan -x dat.xml --rp roms --bp backup -n --fix";
const std::string kSymFromIn = "rebuild -x dat.xml -i in -o roms -c none -u sym --bp backup";

class LinkNames : public ProgramTest {
protected:
    struct Row {
        const char* name;
        // Makes the tree; may run the program (kavrin's own link output).
        std::function<void()> make;
        std::string fix;
        int code;
        // Files (links followed) that hold their content after the fix.
        std::vector<std::string> present;
        // Machines of the datfile beside a, b, g and h.
        std::string moreMachines = "";
        // Names that the first fix takes away.
        std::vector<std::string> gone = {};
        // Texts the first fix tells in exactly one line.
        std::vector<std::string> toldOnce = {};
    };

    std::vector<fs::path> roots() const {
        return {dir / "roms", dir / "add", dir / "in", dir / "backup", dir / "far"};
    }
    void reset(const std::string& moreMachines) {
        writeFile(dir / "dat.xml",
                  "<?xml version=\"1.0\"?><mame>" + machineXml("a", romXml("a1.bin", A1) + romXml("a2.bin", A2)) +
                      machineXml("b", romXml("b1.bin", B1)) +
                      machineXml("g", romXml("g1.bin", G1) + romXml("g2.bin", Shared)) +
                      machineXml("h", romXml("h1.bin", H1) + romXml("h2.bin", Shared)) + moreMachines + "</mame>");
        for (const auto& folder : {"roms", "add", "in", "far", "backup", "bin/scans", "bin/fixdats"})
            fs::remove_all(dir / folder);
        for (const auto& folder : {"roms", "add", "in", "backup"}) fs::create_directories(dir / folder);
    }
    void link(const std::string& target, const std::string& at) {
        fs::create_directories((dir / at).parent_path());
        fs::create_symlink(target, dir / at);
    }
    void symOutput() {
        writeFile(dir / "in/a1.bin", A1);
        writeFile(dir / "in/a2.bin", A2);
        writeFile(dir / "in/b1.bin", B1);
        kavrin(kSymFromIn);
    }
    // g lacks g2, which the loose roms/x.bin holds; h's h2 is a link to it.
    void looseFileAKeptLinkLeadsTo() {
        writeFile(dir / "roms/x.bin", Shared);
        writeFile(dir / "roms/h/h1.bin", H1);
        link("../x.bin", "roms/h/h2.bin");
    }

    // Every name below the roots: a file by its content, a link by where it
    // leads, a folder by its name.
    std::set<std::string> tree() const { return namesBelow(roots(), dir.path()); }
    std::set<std::string> linksLeadingNowhere() const { return test::linksLeadingNowhere(roots()); }

    void check(const std::vector<Row>& rows) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            reset(row.moreMachines);
            row.make();
            const ContentInventory before(roots(), false);
            const auto nowhere = linksLeadingNowhere();
            const auto first = runProgramIn(dir.path(), program, row.fix);
            EXPECT_EQ(first.code, row.code) << first.out << first.err;
            if (row.code == 0) {
                EXPECT_EQ(errorLines(first.out), std::vector<std::string>{});
            }
            EXPECT_EQ(before.missingFrom(ContentInventory(roots(), false)), std::vector<std::string>{}) << first.out;
            // Every folder the fix made in the backup path holds what was
            // backed up: none was made for a name whose content was not.
            for (const auto& entry : fs::recursive_directory_iterator(dir / "backup"))
                EXPECT_FALSE(entry.is_directory() && !entry.is_symlink() && fs::is_empty(entry.path()))
                    << entry.path();
            const auto nowhereAfter = linksLeadingNowhere();
            for (const auto& link : nowhereAfter) EXPECT_TRUE(nowhere.count(link)) << link << "\n" << first.out;
            for (const auto& file : row.present) EXPECT_TRUE(fs::is_regular_file(dir / file)) << file;
            for (const auto& name : row.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
            for (const auto& text : row.toldOnce) {
                const auto lines = logLines(first.out);
                EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& line) { return line.find(text) != std::string::npos; }),
                          1)
                    << text << "\n" << first.out;
            }

            const auto settled = tree();
            const auto second = runProgramIn(dir.path(), program, row.fix);
            EXPECT_EQ(second.code, 0) << second.out << second.err;
            EXPECT_EQ(errorLines(second.out), std::vector<std::string>{});
            for (const auto& line : logLines(second.out))
                EXPECT_TRUE(!line.starts_with("info: backed up") && !line.starts_with("info: removed")) << line;
            EXPECT_EQ(tree(), settled) << second.out;
        }
    }
};

TEST_F(LinkNames, AFixActsOnTheLinkNeverThroughIt) {
    const std::vector<Row> rows{
        {"kavrin's own -u sym output, a set folder under a wrong name",
         [this] {
             symOutput();
             fs::rename(dir / "roms/a", dir / "roms/a_old");
         },
         kFixAlone, 0, {"roms/a/a1.bin", "roms/a/a2.bin", "in/a1.bin", "in/a2.bin"}},
        {"kavrin's own -u sym output, a link under a wrong name",
         [this] {
             symOutput();
             fs::rename(dir / "roms/a/a1.bin", dir / "roms/a/a1_old.bin");
         },
         kFixAlone, 0, {"roms/a/a1.bin", "in/a1.bin"}},
        // Most sets are zips; a's folder of links is completed in place.
        {"kavrin's own -u sym output, a rom missing that the add path holds",
         [this] {
             symOutput();
             fs::remove(dir / "roms/a/a2.bin");
             fs::remove_all(dir / "roms/b");
             makeZip(dir / "roms/b.zip", {{"b1.bin", B1}});
             makeZip(dir / "roms/h.zip", {{"h1.bin", H1}, {"h2.bin", Shared}});
             writeFile(dir / "add/a2.bin", A2);
         },
         kFix, 0, {"roms/a/a1.bin", "roms/a/a2.bin", "in/a1.bin", "in/a2.bin"}},
        {"a loose file a kept link leads to, where folders predominate",
         [this] {
             looseFileAKeptLinkLeadsTo();
             writeFile(dir / "roms/g/g1.bin", G1);
         },
         kFixAlone, 0, {"roms/g/g2.bin", "roms/h/h2.bin"}},
        {"a loose file a kept link leads to, where archives predominate",
         [this] {
             looseFileAKeptLinkLeadsTo();
             makeZip(dir / "roms/g.zip", {{"g1.bin", G1}});
             makeZip(dir / "roms/b.zip", {{"b1.bin", B1}});
         },
         kFixAlone, 0, {"roms/h/h2.bin"}},
        {"a link at the top that leads nowhere",
         [this] {
             writeFile(dir / "roms/b/b1.bin", B1);
             link("gone.zip", "roms/old.zip");
         },
         kFixAlone, 0, {"roms/b/b1.bin"}},
        // The fix scans again after its changes: the link is told once all
        // the same.
        {"a link at the top that leads nowhere, beside a set the fix writes",
         [this] {
             writeFile(dir / "roms/b/b1.bin", B1);
             writeFile(dir / "add/a1.bin", A1);
             writeFile(dir / "add/a2.bin", A2);
             link("gone.zip", "roms/old.zip");
         },
         kFix, 0, {"roms/a/a1.bin", "roms/a/a2.bin"}, "", {}, {"roms/old.zip is left alone"}},
        {"a link in a complete set's folder that leads nowhere",
         [this] {
             writeFile(dir / "roms/b/b1.bin", B1);
             link("../gone.bin", "roms/b/old.bin");
         },
         kFixAlone, 0, {"roms/b/b1.bin"}},
        {"a link into the add path of no use",
         [this] {
             writeFile(dir / "roms/b/b1.bin", B1);
             makeZip(dir / "add/notes.zip", {{"notes.txt", "of no set"}});
             link("../add/notes.zip", "roms/readme.zip");
         },
         kFix, 0, {"add/notes.zip", "backup/readme.zip"}},
        {"a set under a wrong name that is a link into the add path",
         [this] {
             writeFile(dir / "roms/b/b1.bin", B1);
             makeZip(dir / "add/x.zip", {{"a1.bin", A1}, {"a2.bin", A2}});
             link("../add/x.zip", "roms/a_old.zip");
         },
         kFix, 0, {"roms/a.zip"}},
        {"a set folder under a wrong name of links into the add path",
         [this] {
             writeFile(dir / "roms/b/b1.bin", B1);
             writeFile(dir / "add/a1.bin", A1);
             writeFile(dir / "add/a2.bin", A2);
             link("../../add/a1.bin", "roms/a_old/a1.bin");
             link("../../add/a2.bin", "roms/a_old/a2.bin");
         },
         kFix, 0, {"roms/a/a1.bin", "roms/a/a2.bin"}},
        {"an add-path link to a loose file of the rom path",
         [this] {
             writeFile(dir / "roms/g/g1.bin", G1);
             writeFile(dir / "roms/x.bin", Shared);
             link("../roms/x.bin", "add/l.bin");
         },
         kFix, 0, {"roms/g/g2.bin"}},
        {"a set folder linked to a far folder whose file links into the add path",
         [this] {
             writeFile(dir / "add/a1.bin", A1);
             writeFile(dir / "far/a/a2.bin", A2);
             link("../../add/a1.bin", "far/a/a1.bin");
             link("../far/a", "roms/a");
             writeFile(dir / "roms/b/b1.bin", B1);
         },
         // c takes a1's content from the add path, which a's link keeps.
         kFix, 0, {"roms/a/a1.bin", "roms/c/c1.bin", "add/a1.bin"}, machineXml("c", romXml("c1.bin", A1))},
        {"a set's file that links deep into a folder of no use",
         [this] {
             std::string deep = "junk";
             for (int i = 0; i < 300; ++i) deep += "/d";
             writeFile(dir / "roms" / deep / "a1.bin", A1);
             writeFile(dir / "roms/a/a2.bin", A2);
             link("../" + deep + "/a1.bin", "roms/a/a1.bin");
             writeFile(dir / "roms/b/b1.bin", B1);
         },
         kFixAlone, 0, {"roms/a/a1.bin"}},
        // The fix puts the links in a's place; the folder link of no use goes,
        // with nothing to keep of the empty folder it shows.
        {"a set folder of links under a wrong name, with a link to an empty far folder",
         [this] {
             writeFile(dir / "far/a1.bin", A1);
             writeFile(dir / "far/a2.bin", A2);
             fs::create_directories(dir / "far/empty");
             link("../../far/a1.bin", "roms/a_old/a1.bin");
             link("../../far/a2.bin", "roms/a_old/a2.bin");
             link("../../far/empty", "roms/a_old/extra");
             writeFile(dir / "roms/b/b1.bin", B1);
         },
         kFixAlone, 0, {"roms/a/a1.bin", "roms/a/a2.bin", "far/a1.bin"}, "", {"roms/a_old"}},
        // The set folder is renamed to a's name with the empty folder it
        // holds, which is of no use: it goes, and nothing of it, not even
        // an empty folder, is left in the backup path.
        {"a set folder under a wrong name holding an empty folder",
         [this] {
             writeFile(dir / "roms/a_old/a1.bin", A1);
             writeFile(dir / "roms/a_old/a2.bin", A2);
             fs::create_directories(dir / "roms/a_old/sub");
             writeFile(dir / "roms/b/b1.bin", B1);
         },
         kFixAlone, 0, {"roms/a/a1.bin", "roms/a/a2.bin"}, "", {"roms/a_old", "roms/a/sub"}},
        // The scan does not look through the folder link, so the set's copy
        // takes none of what it shows: the far file is neither copied into
        // a nor backed up, and the link goes with the wrong-named folder.
        {"a set folder of links under a wrong name, with a link to a far folder holding a file",
         [this] {
             writeFile(dir / "far/a1.bin", A1);
             writeFile(dir / "far/a2.bin", A2);
             writeFile(dir / "far/extra/notes.txt", "of no set");
             link("../../far/a1.bin", "roms/a_old/a1.bin");
             link("../../far/a2.bin", "roms/a_old/a2.bin");
             link("../../far/extra", "roms/a_old/extra");
             writeFile(dir / "roms/b/b1.bin", B1);
         },
         kFixAlone, 0, {"roms/a/a1.bin", "roms/a/a2.bin", "far/extra/notes.txt"}, "",
         {"roms/a_old", "roms/a/extra", "backup/a_old/extra/notes.txt", "backup/a/extra"}},
        // The link goes with the names seen through it; the folder it leads
        // to stays as it is, and so does its link back into the add path.
        {"a rom-path link of no use to a far folder holding a link back into the add path",
         [this] {
             writeFile(dir / "add/sub/a1.bin", A1);
             writeFile(dir / "add/sub/a2.bin", A2);
             writeFile(dir / "far/d1/d2/d3/notes.txt", "of no set");
             link("../../../../add", "far/d1/d2/d3/d4");
             link("../far", "roms/l");
         },
         kFix, 0, {"roms/a.zip", "backup/l/d1/d2/d3/notes.txt"}, "", {"roms/l"}},
        // b's rom is read through the link, which keeps it; the fix of a
        // makes the run scan again and meet the far link once more.
        {"a kept rom-path link to a far folder holding a link back into the add path",
         [this] {
             writeFile(dir / "add/sub/a1.bin", A1);
             writeFile(dir / "add/sub/a2.bin", A2);
             writeFile(dir / "far/b1.bin", B1);
             link("../../../../add", "far/d1/d2/d3/d4");
             link("../far", "roms/l");
             link("../l/b1.bin", "roms/b/b1.bin");
         },
         kFix, 0, {"roms/a/a1.bin", "roms/b/b1.bin"}, "", {},
         {"roms/l/d1/d2/d3/d4 is reached through a link that leaves the given folders"}},
    };
    check(rows);
}

}  // namespace
}  // namespace kavrin::test
