// "kavrin scan --fix" where plain folders and loose files stand beside zip
// and 7z sets in one rom path, as most collections are kept. Each case gives
// the tree before, the fix and the tree after; every case also holds that
// the fix logs no error, loses no content, reports what a fresh scan finds,
// and leaves nothing for a second fix to change.
#include <algorithm>
#include <functional>
#include <random>

#include "e2e/e2e_support.h"
#include "report/report_support.h"
#include "support/content_inventory.h"
#include "testdata/mixed_collection.h"

namespace kavrin::test {
namespace {

// Relative place ("set.zip/member", "set/file", or "folder/" for an empty
// folder) to the SHA-1 of its content.
using Tree = std::map<std::string, std::string>;

class FixMixed : public ProgramTest {
protected:
    std::vector<fs::path> roots() const { return {dir / "roms", dir / "add", dir / "backup"}; }

    Tree tree(const std::string& folder) const { return contentTree(dir / folder, true); }
    static Tree contents(std::initializer_list<std::pair<std::string, std::string>> items) {
        Tree out;
        for (const auto& [place, content] : items) out[place] = sha1Text(content);
        return out;
    }

    // The result file, with the test folder written as "@".
    std::string parsed(const fs::path& file) const {
        auto text = canonicalFile(file);
        for (auto at = text.find(base); at != std::string::npos; at = text.find(base, at))
            text.replace(at, base.size(), "@");
        return text;
    }
    std::string result() const { return parsed(dir / "bin/scans/dat.xml"); }
    std::string fixdat() const {
        const auto file = dir / "bin/fixdats/dat.xml";
        return fs::exists(file) ? parsed(file) : std::string("(none)");
    }
    static std::vector<std::string> summary(const ProgramResult& r) { return summaryLines(r.out); }
    static std::vector<std::string> errors(const ProgramResult& r) { return errorLines(r.out); }

    // The fix over the tree, and what every fix must hold; answers the
    // fresh scan's result after the fix. The fix logs no error: damage it
    // meets where a sound copy lies elsewhere is no failure. With `stored`,
    // a scan stores its result first and the fix starts from it; else the
    // fix scans anew. A scan that reads every member ("-s") tells each
    // damaged archive it meets as a plain scan does, and the fix adds none.
    std::string fixAndCheck(const std::string& args, bool stored = false, bool sha1 = false) {
        const std::string scan = "scan --xml dat.xml --rp roms --bp backup --ap add " + args;
        const ContentInventory before(roots());
        std::vector<std::string> found;
        if (stored || sha1) found = errors(kavrin(scan + " -n"));
        if (!sha1) found.clear();
        const auto fixed = kavrin(scan + (stored ? " --fix" : " -n --fix"));
        lastFix = fixed;
        auto fixErrors = errors(fixed);
        std::sort(found.begin(), found.end());
        std::sort(fixErrors.begin(), fixErrors.end());
        EXPECT_EQ(fixErrors, found);
        EXPECT_EQ(before.missingFrom(ContentInventory(roots())), std::vector<std::string>{});
        const auto fixResult = result();
        const auto fixFixdat = fixdat();

        const auto fresh = kavrin(scan + " -n");
        EXPECT_EQ(result(), fixResult);
        EXPECT_EQ(fixdat(), fixFixdat);
        EXPECT_EQ(summary(fresh), summary(fixed));

        const auto roms = tree("roms"), backup = tree("backup");
        const auto again = kavrin(scan + " -n --fix");
        EXPECT_EQ(errors(again), std::vector<std::string>{});
        EXPECT_EQ(tree("roms"), roms) << "a second fix changed the rom path";
        EXPECT_EQ(tree("backup"), backup) << "a second fix backed up more";
        return result();
    }

    // The warning lines of the last fixAndCheck's fix, with the test folder
    // written as "@".
    std::vector<std::string> fixWarnings() const {
        std::vector<std::string> lines;
        for (auto line : logLines(lastFix.out)) {
            if (!line.starts_with("warning: ")) continue;
            for (auto at = line.find(base); at != std::string::npos; at = line.find(base, at))
                line.replace(at, base.size(), "@");
            lines.push_back(line);
        }
        return lines;
    }

    ProgramResult lastFix;
};

const std::string FA = "folder set a's rom", FB = "folder set b's rom", FC = "folder set c's rom";
const std::string S1 = "one-rom set, lying loose";
const std::string Z1 = "zip set's first rom", Z2 = "zip set's second rom", O = "other set's rom, in the zip";
const std::string D = "rom of a folder set", E = "rom of a set not on disk";
const std::string B1 = "b's first rom", B2 = "b's second rom, in a folder of no set";

struct Case {
    const char* what;
    std::string machines;                 // beyond the three folder sets
    std::function<void(const fs::path&)> before;  // gets the test folder
    Tree roms;                            // beyond the three folder sets
    std::string args = "";                // the fix's options
    std::vector<std::string> warnings = {};  // the fix's warning lines, "@" for the test folder
};

TEST_F(FixMixed, EachSetEndsInOneContainerOfItsOwn) {
    const std::string folderMachines =
        machineXml("fa", romXml("fa.bin", FA)) + machineXml("fb", romXml("fb.bin", FB)) +
        machineXml("fc", romXml("fc.bin", FC));
    const Tree folders = contents({{"fa/fa.bin", FA}, {"fb/fb.bin", FB}, {"fc/fc.bin", FC}});
    std::string chd;
    const auto makeChdBytes = [&] {
        const auto sha1 = makeChd(dir / "stage/hd.chd", std::string(4096, 'h'));
        chd = readFile(dir / "stage/hd.chd");
        return sha1;
    };
    const auto hd = makeChdBytes();

    const Case cases[] = {
        {"a loose rom that alone makes up a set", machineXml("s1", romXml("s1rom.bin", S1)),
         [&](const fs::path& d) { writeFile(d / "roms/s1rom.bin", S1); }, contents({{"s1/s1rom.bin", S1}})},
        {"a loose rom under another name that alone makes up a set", machineXml("s1", romXml("s1rom.bin", S1)),
         [&](const fs::path& d) { writeFile(d / "roms/odd.bin", S1); }, contents({{"s1/s1rom.bin", S1}})},
        {"a zip set with a damaged member that also holds another set's rom",
         machineXml("z", romXml("z1.bin", Z1) + romXml("z2.bin", Z2)) + machineXml("o", romXml("o.bin", O)),
         [&](const fs::path& d) {
             makeZip(d / "roms/z.zip", {{"z1.bin", Z1}, {"z2.bin", "z2 damaged"}, {"o.bin", O}});
             writeFile(d / "add/z2.dat", Z2);
         },
         contents({{"z.zip/z1.bin", Z1}, {"z.zip/z2.bin", Z2}, {"o/o.bin", O}})},
        {"a 7z set with a damaged member and a missing rom",
         machineXml("z", romXml("z1.bin", Z1) + romXml("z2.bin", Z2) + romXml("o.bin", O)),
         [&](const fs::path& d) {
             make7z(d / "roms/z.7z", {{"z1.bin", Z1}, {"z2.bin", "z2 damaged"}});
             writeFile(d / "add/z2.dat", Z2);
             writeFile(d / "add/o.dat", O);
         },
         contents({{"z.7z/z1.bin", Z1}, {"z.7z/z2.bin", Z2}, {"z.7z/o.bin", O}})},
        {"a wrong-named rom moved out of a sub-folder of its set", machineXml("d", romXml("d.bin", D)),
         [&](const fs::path& d) { makeFolder(d / "roms/d/sub", {{"x.bin", D}}); }, contents({{"d/d.bin", D}})},
        {"another set's rom moved out of a sub-folder",
         machineXml("d", romXml("d.bin", D)) + machineXml("e", romXml("e.bin", E)),
         [&](const fs::path& d) {
             makeFolder(d / "roms/d", {{"d.bin", D}});
             makeFolder(d / "roms/d/deep/sub", {{"e.bin", E}});
         },
         contents({{"d/d.bin", D}, {"e/e.bin", E}})},
        {"a set's rom in a folder of no set, beside a file of no use",
         machineXml("b", romXml("b1.bin", B1) + romXml("b2.bin", B2)),
         [&](const fs::path& d) {
             makeFolder(d / "roms/b", {{"b1.bin", B1}});
             makeFolder(d / "roms/stuff", {{"b2.bin", B2}, {"junk.txt", "of no use"}});
         },
         contents({{"b/b1.bin", B1}, {"b/b2.bin", B2}})},
        {"a set's rom alone in a folder of no set", machineXml("b", romXml("b1.bin", B1) + romXml("b2.bin", B2)),
         [&](const fs::path& d) {
             makeFolder(d / "roms/b", {{"b1.bin", B1}});
             makeFolder(d / "roms/stuff", {{"b2.bin", B2}});
         },
         contents({{"b/b1.bin", B1}, {"b/b2.bin", B2}})},
        {"a disk image in a zip at the top of the rom path", machineXml("dz", diskXml("hd", hd)),
         [&](const fs::path& d) { makeZip(d / "roms/disks.zip", {{"hd.chd", chd}}); },
         Tree{{"dz/hd.chd", sha1Text(chd)}}},
        // The outer archive is never rewritten: it stays whole, as a partly
        // used rar does, with one warning and no failed change.
        {"a set taken with --ar from a zip inside an add-path zip", machineXml("e", romXml("e.bin", E)),
         [&](const fs::path& d) {
             makeZip(d / "stage/inner.zip", {{"e.bin", E}});
             makeZip(d / "add/outer.zip", {{"inner.zip", readFile(d / "stage/inner.zip")}});
         },
         contents({{"e/e.bin", E}}), "--ar",
         {"warning: @/add/outer.zip/inner.zip stays as it is: it lies in an archive inside another archive, which "
          "is left as it is"}},
        {"a set taken with --ar from a zip inside an add-path 7z", machineXml("e", romXml("e.bin", E)),
         [&](const fs::path& d) {
             makeZip(d / "stage/inner.zip", {{"e.bin", E}});
             make7z(d / "add/outer.7z", {{"inner.zip", readFile(d / "stage/inner.zip")}});
         },
         contents({{"e/e.bin", E}}), "--ar",
         {"warning: @/add/outer.7z/inner.zip stays as it is: it lies in an archive inside another archive, which "
          "is left as it is"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& folder : {"roms", "add", "backup", "bin/scans", "bin/fixdats"}) fs::remove_all(dir / folder);
        for (const auto& folder : {"roms", "add", "backup"}) fs::create_directories(dir / folder);
        makeFolder(dir / "roms/fa", {{"fa.bin", FA}});
        makeFolder(dir / "roms/fb", {{"fb.bin", FB}});
        makeFolder(dir / "roms/fc", {{"fc.bin", FC}});
        c.before(dir.path());
        writeFile(dir / "dat.xml", "<mame>" + folderMachines + c.machines + "</mame>");
        const auto add = tree("add");
        fixAndCheck(c.args);
        EXPECT_EQ(fixWarnings(), c.warnings);
        Tree wanted = folders;
        wanted.insert(c.roms.begin(), c.roms.end());
        EXPECT_EQ(tree("roms"), wanted);
        // Without --ar the add path stays as it is, and so does an archive
        // that holds another, with it.
        EXPECT_EQ(tree("add"), add);
        // Nothing is left to report.
        EXPECT_EQ(result().find("<issue"), std::string::npos) << result();
    }
}

// Sets with issues in a result, and whether anything but missing items is
// reported.
std::pair<std::set<std::string>, std::vector<std::string>> issuesOf(const fs::path& resultFile) {
    pugi::xml_document document;
    EXPECT_TRUE(document.load_file(resultFile.c_str())) << resultFile;
    std::set<std::string> sets;
    std::vector<std::string> others;
    for (const auto& node : document.select_nodes("//issue")) {
        const auto issue = node.node();
        const std::string type = issue.attribute("type").value();
        const std::string machine = issue.parent().attribute("name").value();
        if (std::string(issue.parent().name()) == "machine") sets.insert(machine);
        if (type != "missing") others.push_back(machine + ": " + type + " " + issue.attribute("name").value());
    }
    return {sets, others};
}

// A collection of folders, zip and 7z sets and loose files with every kind
// of defect (damaged first sources of roms and disks, damaged members of
// whole copies under a wrong name, whose sound copy may be another set's
// rom, and loose roms named like their one- and two-rom sets among them),
// where folders, zip or 7z archives predominate, in split and nonmerged
// mode, fixed from a fresh scan and from a stored result: one fix completes
// every set the inputs can complete and reports what a fresh scan finds;
// nothing is lost and a second fix changes nothing.
TEST_F(FixMixed, OneFixMendsAMixedCollection) {
    // A disk image of data that does not compress, so that its middle, where
    // the damage goes, is the image's data.
    std::mt19937 random(45);
    std::string image(8192, '\0');
    for (auto& byte : image) byte = static_cast<char>(random());
    makeChd(dir / "stage/hd.chd", image);
    const auto chd = readFile(dir / "stage/hd.chd");
    // Each kind in each mode fixed from a fresh scan, the scan that names
    // only the first place of a content; and each kind once, in either mode
    // by turns, from a stored result.
    // With "-s" (once per kind, from a fresh scan) the scan reads every
    // member, and a few sets' own archives hold a damaged rom besides.
    struct Run {
        std::string predominant;
        bool nonmerged;
        bool stored;
        bool sha1 = false;
    };
    std::vector<Run> runs;
    bool storedNonmerged = true;
    for (const std::string predominant : {"folder", "zip", "7z"}) {
        for (const bool nonmerged : {false, true}) runs.push_back({predominant, nonmerged, false});
        runs.push_back({predominant, storedNonmerged, true});
        runs.push_back({predominant, storedNonmerged, false, true});
        storedNonmerged = !storedNonmerged;
    }
    for (const auto& [predominant, nonmerged, stored, sha1] : runs) {
        SCOPED_TRACE(predominant + (nonmerged ? " nonmerged" : " split") +
                     (stored ? ", stored result" : ", fresh scan") + (sha1 ? ", -s" : ""));
        for (const auto& folder : {"roms", "add", "backup", "bin/scans", "bin/fixdats"})
            fs::remove_all(dir / folder);
        bool written = false;
        const auto collection =
            writeMixedCollection(dir.path(), 120, nonmerged, log.logger, written, chd, predominant, sha1);
        ASSERT_TRUE(written);
        fs::create_directories(dir / "backup");
        for (const auto& kind : {"folder", "zip", "7z", "loose", "add", "nowhere", "holder"})
            EXPECT_GT(collection.kinds.count(kind), 0u) << kind;
        EXPECT_EQ(std::max_element(collection.kinds.begin(), collection.kinds.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; })
                      ->first,
                  predominant);
        EXPECT_FALSE(collection.damagedArchives.empty());
        EXPECT_EQ(collection.ownDamagedArchives.empty(), !sha1);
        fixAndCheck(std::string(nonmerged ? "--mode nonmerged" : "--mode split") + (sha1 ? " -s" : ""), stored, sha1);
        // A set's own archive with a damaged rom went to the backup path
        // whole; the set holds its sound copy now.
        for (const auto& archive : collection.ownDamagedArchives) {
            EXPECT_TRUE(fs::exists(dir / archive)) << archive;
            EXPECT_TRUE(fs::exists(dir / "backup" / fs::path(archive).filename())) << archive;
        }
        // Each archive with a damaged member is of no use once the fix took
        // the sound copies: it went to the backup path whole.
        for (const auto& archive : collection.damagedArchives) {
            EXPECT_FALSE(fs::exists(dir / archive)) << archive;
            EXPECT_TRUE(fs::exists(dir / "backup" / fs::path(archive).filename())) << archive;
        }
        const auto [sets, others] = issuesOf(dir / "bin/scans/dat.xml");
        EXPECT_EQ(sets, collection.incomplete);
        EXPECT_EQ(others, std::vector<std::string>{});
        EXPECT_EQ(result().find("<unneeded"), std::string::npos);
    }
}

}  // namespace
}  // namespace kavrin::test
