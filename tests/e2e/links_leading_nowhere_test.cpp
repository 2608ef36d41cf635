// A symbolic link that leads nowhere (its disk not mounted) where a set is
// written holds no rom: a scan counts the set as lacking it, and a fix or a
// rebuild writes the set in the link's place, into a folder (a set's folder
// that is such a link too), a zip or a 7z, with one warning naming the link. Each row makes a small tree, runs the
// command twice and checks that the first run ends 0 with no error line,
// names the link in that warning alone, leaves exactly the given contents
// in the folder written and no link leading nowhere anywhere (no "_bak"
// name, no temporary), lost no content, and that the second run changes
// nothing.
#include <algorithm>
#include <functional>
#include <map>

#include "e2e/e2e_support.h"
#include "support/content_inventory.h"

namespace kavrin::test {
namespace {

const std::string G1 = "g's first rom", G2 = "g's second rom", B1 = "b's only rom";

const std::string kFix = "scan -x dat.xml --rp roms --ap add --bp backup -n --fix";
const std::string kScan = "scan -x dat.xml --rp roms --bp backup -n";
const std::string kRebuild = "rebuild -x dat.xml -i in -o out --bp backup -c ";

class LinksLeadingNowhere : public ProgramTest {
protected:
    struct Row {
        const char* name;
        // The tree before.
        std::function<void()> make;
        std::string command;
        // The link where the set is written, from the test's folder.
        std::string link;
        // The folder written ("roms" or "out") and every content it holds
        // after the first run, by place ("g.zip/g1.bin", "g/g1.bin").
        std::string folder;
        std::map<std::string, std::string> after;
        // For a fix: what a scan alone says of the sets before it.
        std::string scanSays = "";
    };

    std::vector<fs::path> roots() const {
        return {dir / "roms", dir / "add", dir / "in", dir / "out", dir / "backup"};
    }
    // The disk image the rows copy, made once.
    void makeDisk() {
        diskSha1 = makeChd(dir / "stage/disk.chd", std::string(8192, 'h'));
        diskBytes = readFile(dir / "stage/disk.chd");
    }
    void reset() {
        for (const auto& root : roots()) fs::remove_all(root);
        for (const auto& folder : {"bin/scans", "bin/fixdats"}) fs::remove_all(dir / folder);
        for (const auto& root : roots()) fs::create_directories(root);
        writeFile(dir / "dat.xml", "<?xml version=\"1.0\"?><mame>" + machineXml("b", romXml("b1.bin", B1)) +
                                       machineXml("g", romXml("g1.bin", G1) + romXml("g2.bin", G2)) +
                                       machineXml("hd", diskXml("disk", diskSha1)) + "</mame>");
    }
    void link(const std::string& at) {
        fs::create_directories((dir / at).parent_path());
        fs::create_symlink("/nonexistent-kavrin-disk/" + fs::path(at).filename().string(), dir / at);
    }
    void disk(const std::string& at) {
        fs::create_directories((dir / at).parent_path());
        fs::copy_file(dir / "stage/disk.chd", dir / at);
    }
    std::map<std::string, std::string> contents(const std::map<std::string, std::string>& bytes) const {
        std::map<std::string, std::string> out;
        for (const auto& [place, content] : bytes) out[place] = sha1Text(content);
        return out;
    }

    void check(const std::vector<Row>& rows) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            reset();
            row.make();
            if (!row.scanSays.empty()) {
                const auto scan = runProgramIn(dir.path(), program, kScan);
                const auto lines = summaryLines(scan.out);
                EXPECT_NE(std::find(lines.begin(), lines.end(), row.scanSays), lines.end()) << scan.out << scan.err;
                // The fix starts afresh.
                for (const auto& folder : {"bin/scans", "bin/fixdats"}) fs::remove_all(dir / folder);
            }
            const ContentInventory before(roots(), false);
            const auto first = runProgramIn(dir.path(), program, row.command);
            EXPECT_EQ(first.code, 0) << first.out << first.err;
            EXPECT_EQ(errorLines(first.out), std::vector<std::string>{});
            const std::string linkText = base + "/" + row.link;
            std::vector<std::string> naming;
            for (const auto& line : logLines(first.out))
                if (line.find(linkText) != std::string::npos) naming.push_back(line);
            EXPECT_EQ(naming, std::vector<std::string>{"warning: " + linkText + " leads nowhere: it is replaced"})
                << first.out;
            EXPECT_EQ(contentTree(dir / row.folder, true), contents(row.after)) << first.out;
            EXPECT_EQ(linksLeadingNowhere(roots()), std::set<std::string>{}) << first.out;
            EXPECT_EQ(before.missingFrom(ContentInventory(roots(), false)), std::vector<std::string>{});

            const auto settled = namesBelow(roots(), dir.path());
            const auto second = runProgramIn(dir.path(), program, row.command);
            EXPECT_EQ(second.code, 0) << second.out << second.err;
            EXPECT_EQ(errorLines(second.out), std::vector<std::string>{});
            EXPECT_EQ(namesBelow(roots(), dir.path()), settled) << second.out;
        }
    }

    std::string diskSha1, diskBytes;
};

TEST_F(LinksLeadingNowhere, TheSetIsWrittenInItsPlace) {
    makeDisk();
    const std::vector<Row> rows{
        {"fix into a folder: a set's file",
         [this] {
             writeFile(dir / "roms/b/b1.bin", B1);
             writeFile(dir / "roms/g/g2.bin", G2);
             link("roms/g/g1.bin");
             writeFile(dir / "add/g1.bin", G1);
         },
         kFix, "roms/g/g1.bin", "roms", {{"b/b1.bin", B1}, {"g/g1.bin", G1}, {"g/g2.bin", G2}},
         "warning: 1 missing, 1 partly wrong machines"},
        {"fix into a folder: a set's disk image",
         [this] {
             writeFile(dir / "roms/b/b1.bin", B1);
             link("roms/hd/disk.chd");
             disk("add/x.chd");
         },
         kFix, "roms/hd/disk.chd", "roms", {{"b/b1.bin", B1}, {"hd/disk.chd", diskBytes}},
         "warning: 1 missing, 1 partly wrong machines"},
        {"fix into a folder: the set's folder",
         [this] {
             writeFile(dir / "roms/b/b1.bin", B1);
             link("roms/g");
             writeFile(dir / "add/g1.bin", G1);
             writeFile(dir / "add/g2.bin", G2);
         },
         kFix, "roms/g", "roms", {{"b/b1.bin", B1}, {"g/g1.bin", G1}, {"g/g2.bin", G2}},
         "warning: 2 missing, 0 partly wrong machines"},
        {"fix into a zip: the set's archive",
         [this] {
             makeZip(dir / "roms/b.zip", {{"b1.bin", B1}});
             link("roms/g.zip");
             writeFile(dir / "add/g1.bin", G1);
             writeFile(dir / "add/g2.bin", G2);
         },
         kFix, "roms/g.zip", "roms", {{"b.zip/b1.bin", B1}, {"g.zip/g1.bin", G1}, {"g.zip/g2.bin", G2}},
         "warning: 2 missing, 0 partly wrong machines"},
        {"fix into a 7z: the set's archive",
         [this] {
             make7z(dir / "roms/b.7z", {{"b1.bin", B1}});
             link("roms/g.7z");
             writeFile(dir / "add/g1.bin", G1);
             writeFile(dir / "add/g2.bin", G2);
         },
         kFix, "roms/g.7z", "roms", {{"b.7z/b1.bin", B1}, {"g.7z/g1.bin", G1}, {"g.7z/g2.bin", G2}},
         "warning: 2 missing, 0 partly wrong machines"},
        {"rebuild into folders: a set's file",
         [this] {
             writeFile(dir / "in/g1.bin", G1);
             writeFile(dir / "in/g2.bin", G2);
             link("out/g/g1.bin");
         },
         kRebuild + "none", "out/g/g1.bin", "out", {{"g/g1.bin", G1}, {"g/g2.bin", G2}}},
        {"rebuild into folders: the set's folder",
         [this] {
             writeFile(dir / "in/g1.bin", G1);
             writeFile(dir / "in/g2.bin", G2);
             link("out/g");
         },
         kRebuild + "none", "out/g", "out", {{"g/g1.bin", G1}, {"g/g2.bin", G2}}},
        {"rebuild: a set's disk image",
         [this] {
             disk("in/x.chd");
             link("out/hd/disk.chd");
         },
         kRebuild + "none", "out/hd/disk.chd", "out", {{"hd/disk.chd", diskBytes}}},
        {"rebuild into zips: the set's archive",
         [this] {
             writeFile(dir / "in/g1.bin", G1);
             writeFile(dir / "in/g2.bin", G2);
             link("out/g.zip");
         },
         kRebuild + "zip", "out/g.zip", "out", {{"g.zip/g1.bin", G1}, {"g.zip/g2.bin", G2}}},
        {"rebuild into 7z: the set's archive",
         [this] {
             writeFile(dir / "in/g1.bin", G1);
             writeFile(dir / "in/g2.bin", G2);
             link("out/g.7z");
         },
         kRebuild + "7z", "out/g.7z", "out", {{"g.7z/g1.bin", G1}, {"g.7z/g2.bin", G2}}},
    };
    check(rows);
}

}  // namespace
}  // namespace kavrin::test
