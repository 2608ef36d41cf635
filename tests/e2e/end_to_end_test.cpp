// The console program over small collections on disk: the parsed scan
// result and fixdat it writes, its summary lines, and what a second run
// reuses.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <csignal>
#include <functional>

#include "e2e/e2e_support.h"
#include "report/report_support.h"
#include "support/content_inventory.h"

namespace kavrin::test {
namespace {

class EndToEnd : public ProgramTest {
protected:
    void writeDat(const std::string& xml, const std::string& name = "dat.xml") {
        writeFile(dir / name, xml);
        datSha1 = sha1Text(xml);
    }
    // "kavrin scan" over dat.xml and the rom path roms, with more options.
    ProgramResult scan(const std::string& args = "") { return kavrin("scan --xml dat.xml --rp roms --bp backup " + args); }
    // The parsed file, with the test folder written as "@".
    std::string parsed(const fs::path& file) const {
        auto text = canonicalFile(file);
        for (auto at = text.find(base); at != std::string::npos; at = text.find(base, at))
            text.replace(at, base.size(), "@");
        return text;
    }
    std::string result(const std::string& stem = "dat") const { return parsed(dir / "bin/scans" / (stem + ".xml")); }
    std::string fixdat(const std::string& stem = "dat") const { return parsed(dir / "bin/fixdats" / (stem + ".xml")); }
    fs::path fixdatFile(const std::string& stem = "dat") const { return dir / "bin/fixdats" / (stem + ".xml"); }

    // The settings block of a result; paths below the test folder.
    std::string settingsXml(const std::string& mode, const std::vector<std::string>& romPaths,
                            const std::vector<std::string>& samplePaths = {}, bool sha1 = false,
                            const std::string& dat = "dat.xml", const std::string& pattern = "") const {
        std::string xml = "<settings><datfile sha1=\"" + datSha1 + "\">@/" + dat + "</datfile><mode>" + mode +
                          "</mode><pattern>" + pattern + "</pattern><filter/><sha1Mode>" + (sha1 ? "true" : "false") +
                          "</sha1Mode><rompaths>";
        for (const auto& p : romPaths) xml += "<path>@/" + p + "</path>";
        xml += "</rompaths><samplepaths>";
        for (const auto& p : samplePaths) xml += "<path>@/" + p + "</path>";
        return xml + "</samplepaths></settings>";
    }

    static std::vector<std::string> summary(const ProgramResult& r) { return summaryLines(r.out); }

    std::string datSha1;
};

// A machine in the result or the fixdat: its head as in the datfile.
std::string resultMachine(const std::string& name, const std::string& issues, const std::string& attributes = "") {
    return machineXml(name, issues, attributes);
}

std::string romIssue(const std::string& type, const std::string& name, const std::string& content,
                     const std::string& extra = "") {
    return "<issue type=\"" + type + "\" media=\"rom\" name=\"" + name + "\" size=\"" + std::to_string(content.size()) +
           "\" crc=\"" + crcText(content) + "\" sha1=\"" + sha1Text(content) + "\" " + extra + "/>";
}

// A rom of the fixdat.
std::string romEntry(const std::string& name, const std::string& content) {
    return "<rom name=\"" + name + "\" size=\"" + std::to_string(content.size()) + "\" crc=\"" + crcText(content) +
           "\" sha1=\"" + sha1Text(content) + "\"/>";
}

const std::string B1 = "bios rom";
const std::string M1 = "main set rom";
const std::string J1 = "clone's own rom";
const std::string V1 = "device rom";

// A bios in a zip, its user in a 7z, a clone in a stored rar, a device in a
// folder, a disk image in a folder, and sample sets in a zip and a folder.
TEST_F(EndToEnd, CompleteCollectionHasNoIssuesAndNoFixdat) {
    makeZip(dir / "roms/cbios.zip", {{"b1.bin", B1}});
    make7z(dir / "roms/cgame.7z", {{"m1.bin", M1}});
    makeRar(dir / "roms/cgamej.rar", {{"j1.bin", J1}});
    makeFolder(dir / "roms/cdev", {{"v1.bin", V1}});
    auto hd = makeChd(dir / "roms/chdgame/hd.chd", std::string(4096, 'h'));
    makeZip(dir / "samples/cgame.zip", {{"boom.wav", "w1"}});
    makeFolder(dir / "samples/sounds", {{"bang.wav", "w2"}});
    writeDat("<mame build=\"0.2\">" + machineXml("cbios", romXml("b1.bin", B1), "isbios=\"yes\"") +
             machineXml("cdev", romXml("v1.bin", V1), "isdevice=\"yes\"") +
             machineXml("cgame",
                        romXml("b1.bin", B1, "merge=\"b1.bin\"") + romXml("m1.bin", M1) +
                            "<device_ref name=\"cdev\"/><sample name=\"boom\"/>",
                        "romof=\"cbios\" sampleof=\"cgame\"") +
             machineXml("cgamej",
                        romXml("b1.bin", B1, "merge=\"b1.bin\"") + romXml("m1.bin", M1, "merge=\"m1.bin\"") +
                            romXml("j1.bin", J1) + "<device_ref name=\"cdev\"/><sample name=\"boom\"/>",
                        "cloneof=\"cgame\" romof=\"cgame\" sampleof=\"cgame\"") +
             machineXml("chdgame", diskXml("hd", hd)) + machineXml("sounds", "<sample name=\"bang\"/>") + "</mame>");
    auto r = scan("--sp samples");
    EXPECT_EQ(result(), canonicalText("<kavrin>" + settingsXml("split", {"roms"}, {"samples"}) +
                                      "<mame name=\"0.2\" description=\"0.2\"/></kavrin>"));
    EXPECT_FALSE(fs::exists(fixdatFile()));
    EXPECT_EQ(summary(r), (std::vector<std::string>{"info: 6 of 6 machines in selected filtered mode",
                                                    "info: 6 complete, 0 empty machines"}));

    // Without a sample path the set of samples only is not judged.
    r = scan();
    EXPECT_EQ(summary(r),
              (std::vector<std::string>{"info: 6 of 6 machines in selected filtered mode",
                                        "info: 5 complete, 0 empty machines", "info: 1 ignored sample only machines"}));
    EXPECT_FALSE(fs::exists(fixdatFile()));
}

// A filter by an XPath may read any element of the datfile, even those no
// machine reads; a filter by name sees the same machines.
TEST_F(EndToEnd, FiltersSelectByWhatTheDatfileHolds) {
    makeZip(dir / "roms/fine.zip", {{"f1.bin", M1}});
    writeDat("<mame build=\"0.2\">" +
             machineXml("fine", romXml("f1.bin", M1) + "<chip type=\"cpu\" name=\"Z80\"/><driver status=\"good\"/>") +
             machineXml("rough", romXml("r1.bin", J1) + "<driver status=\"preliminary\"/>") + "</mame>");
    for (const char* filter : {"\"xp://machine[driver/@status='good']\"", "fine", "\"xp://machine[chip]\""}) {
        auto r = scan("--new -f " + std::string(filter));
        EXPECT_EQ(summary(r), (std::vector<std::string>{"info: 1 of 2 machines in selected filtered mode",
                                                        "info: 1 complete, 0 empty machines"}))
            << filter;
    }
}

const std::string G1 = "good rom";
const std::string P1 = "partial first";
const std::string P2 = "partial second, lost";
const std::string N1 = "gone without trace";
const std::string R1 = "renamed set rom";
const std::string W1 = "wrong-named rom";
const std::string F1 = "fixable first";
const std::string F2 = "fixable second from the add path";
const std::string T1 = "set found twice";

// Two rom paths, a sample path and an add path with a set or entry for every
// kind of issue; disks are asked for in version 4, the images are version 5.
TEST_F(EndToEnd, EveryKindOfIssueAndTheFixdat) {
    makeZip(dir / "roms/good.zip", {{"g1.bin", G1}});
    make7z(dir / "roms/partial.7z", {{"p1.bin", P1}, {"readme.txt", "not a rom"}});
    makeZip(dir / "roms/renamd.zip", {{"r1.bin", R1}});
    makeRar(dir / "roms/badname.rar", {{"old.bin", W1}});
    makeFolder(dir / "roms/fixable", {{"f1.bin", F1}});
    makeZip(dir / "add/stuff.zip", {{"f2-copy.bin", F2}});
    makeZip(dir / "roms/twice.zip", {{"t1.bin", T1}});
    makeZip(dir / "roms2/twice.zip", {{"t1.bin", T1}});
    auto d1 = makeChd(dir / "roms/disky/d1.chd", std::string(4096, '1'));
    auto d3 = makeChd(dir / "roms/disky/other.chd", std::string(4096, '3'));
    auto d4 = makeChd(dir / "add/loose.chd", std::string(4096, '4'));
    makeZip(dir / "samples/samply.zip", {{"boom.wav", "w1"}, {"Bang.WAV", "w2"}});
    makeZip(dir / "roms/stray.zip", {{"x.bin", "of no use"}});
    makeFolder(dir / "roms/junk", {{"y.txt", "of no use either"}});
    makeFolder(dir / "roms/nothing", {{"z.txt", "in an empty machine's folder"}});

    writeDat(
        "<mame build=\"0.1 (test)\">" + machineXml("good", romXml("g1.bin", G1)) +
        machineXml("partial", romXml("p1.bin", P1) + romXml("p2.bin", P2)) + machineXml("gone", romXml("n1.bin", N1)) +
        machineXml("renamed", romXml("r1.bin", R1)) + machineXml("badname", romXml("w1.bin", W1)) +
        machineXml("fixable", romXml("f1.bin", F1) + romXml("f2.bin", F2)) + machineXml("twice", romXml("t1.bin", T1)) +
        machineXml("disky", diskXml("d1", d1) + diskXml("d2", std::string(40, 'e')) + diskXml("d3", d3) + diskXml("d4", d4)) +
        machineXml("samply", "<sample name=\"boom\"/><sample name=\"bang\"/><sample name=\"crash\"/>",
                   "sampleof=\"samply\"") +
        machineXml("nothing", "") + "</mame>");
    const auto r = scan("--rp roms2 --sp samples --ap add --chdversion 4");

    EXPECT_EQ(
        result(),
        canonicalText(
            "<kavrin>" + settingsXml("split", {"roms", "roms2"}, {"samples"}) +
            "<mame name=\"0.1 (test)\" description=\"0.1 (test)\">" +
            resultMachine("badname",
                          romIssue("wrong named", "w1.bin", W1, "wrong=\"old.bin\" archive=\"@/roms/badname.rar\"")) +
            resultMachine("disky",
                          "<issue type=\"wrong version\" media=\"disk\" name=\"d1.chd\" version=\"5\"/>"
                          "<issue type=\"missing\" media=\"disk\" name=\"d2.chd\" sha1=\"" +
                              std::string(40, 'e') +
                              "\"/>"
                              "<issue type=\"wrong named\" media=\"disk\" name=\"d3.chd\" sha1=\"" +
                              d3 + "\" wrong=\"@/roms/disky/other.chd\"/>"
                              "<issue type=\"fixable missing\" media=\"disk\" name=\"d4.chd\" sha1=\"" +
                              d4 + "\" from=\"@/add/loose.chd\"/>") +
            resultMachine("fixable", romIssue("fixable missing", "f2.bin", F2,
                                              "from=\"f2-copy.bin\" archive=\"@/add/stuff.zip\"")) +
            resultMachine("gone", "<issue type=\"missing\" media=\"machine\" name=\"gone\"/>" +
                                      romIssue("missing", "n1.bin", N1)) +
            resultMachine("nothing", "<issue type=\"unneeded\" media=\"file\" name=\"@/roms/nothing/z.txt\"/>") +
            resultMachine(
                "partial",
                romIssue("missing", "p2.bin", P2) +
                    "<issue type=\"unneeded\" media=\"file\" name=\"readme.txt\" archive=\"@/roms/partial.7z\"/>") +
            resultMachine(
                "renamed",
                "<issue type=\"wrong named\" media=\"machine\" name=\"renamed\" wrong=\"@/roms/renamd.zip\"/>") +
            resultMachine("samply",
                          "<issue type=\"wrong named\" media=\"sample\" name=\"bang\" wrong=\"Bang.WAV\" "
                          "archive=\"@/samples/samply.zip\"/>"
                          "<issue type=\"missing\" media=\"sample\" name=\"crash\"/>",
                          "sampleof=\"samply\"") +
            resultMachine("twice",
                          "<issue type=\"multiple\" media=\"machine\" name=\"twice\" "
                          "dupe=\"@/roms/twice.zip;@/roms2/twice.zip\"/>") +
            "</mame><unneeded>"
            "<issue type=\"unneeded\" media=\"folder\" name=\"@/roms/junk\"/>"
            "<issue type=\"unneeded\" media=\"file\" name=\"@/roms/stray.zip\"/>"
            "</unneeded></kavrin>"));

    // Only what no source can supply.
    EXPECT_EQ(
        fixdat(),
        canonicalText("<mame build=\"0.1 (test)\">" +
                      resultMachine("disky", "<disk name=\"d2.chd\" sha1=\"" + std::string(40, 'e') + "\"/>") +
                      resultMachine("gone", romEntry("n1.bin", N1)) + resultMachine("partial", romEntry("p2.bin", P2)) +
                      resultMachine("samply", "<sample name=\"crash\"/>") + "</mame>"));

    EXPECT_EQ(summary(r),
              (std::vector<std::string>{"info: 10 of 10 machines in selected filtered mode",
                                        "warning: 1 missing, 7 partly wrong machines",
                                        "info: 1 complete, 1 empty machines", "warning: 2 unneeded files/folders"}));
}

const std::string A1 = "set-aside rom";
const std::string W2 = "wrong-named in a 7z";
const std::string F3 = "shared with the good set";
const std::string E1 = "a new set from the add path";

// "--fix" puts in place what has a source: wrong names inside zip, 7z and
// folder sets, missing roms and disks from add paths and other sets, a new
// set, a wrong-named sample; a name that is taken is set aside first. A rar
// set, which can't be written, is written anew as a zip, and the rar goes to
// the backup path, as what is of no use does. The result says what is left, and a new scan without "--fix"
// finds the same.
TEST_F(EndToEnd, FixPutsEveryItemWithASourceInPlace) {
    makeZip(dir / "roms/good.zip", {{"g1.bin", F3}});
    makeZip(dir / "roms/wrongz.zip", {{"old.bin", W1}});
    make7z(dir / "roms/wrong7.7z", {{"old.bin", W2}});
    makeZip(dir / "roms/fixable.zip", {{"f1.bin", F1}});
    makeZip(dir / "add/stuff.zip", {{"f2-copy.bin", F2}, {"e1.bin", E1}});
    makeZip(dir / "roms/aside.zip", {{"a.bin", "junk under a wanted name"}, {"x.bin", A1}});
    makeRar(dir / "roms/badname.rar", {{"old.bin", R1}});
    auto d3 = makeChd(dir / "roms/disky/other.chd", std::string(4096, '3'));
    auto d4 = makeChd(dir / "add/loose.chd", std::string(4096, '4'));
    makeZip(dir / "samples/samply.zip", {{"boom.wav", "w1"}, {"Bang.WAV", "w2"}});
    writeDat("<mame build=\"0.1\">" + machineXml("good", romXml("g1.bin", F3)) +
             machineXml("wrongz", romXml("w1.bin", W1)) + machineXml("wrong7", romXml("w2.bin", W2)) +
             machineXml("fixable", romXml("f1.bin", F1) + romXml("f2.bin", F2) + romXml("f3.bin", F3)) +
             machineXml("aside", romXml("a.bin", A1)) + machineXml("badname", romXml("r1.bin", R1)) +
             machineXml("disky", diskXml("d3", d3) + diskXml("d4", d4)) + machineXml("newset", romXml("e1.bin", E1)) +
             machineXml("gone", romXml("n1.bin", N1)) +
             machineXml("samply", "<sample name=\"boom\"/><sample name=\"bang\"/>", "sampleof=\"samply\"") +
             "</mame>");
    ContentInventory before({dir / "roms", dir / "samples", dir / "add", dir / "backup"});
    scan("--sp samples --ap add --fix");
    const auto expected = canonicalText(
        "<kavrin>" + settingsXml("split", {"roms"}, {"samples"}) + "<mame name=\"0.1\" description=\"0.1\">" +
        resultMachine("gone",
                      "<issue type=\"missing\" media=\"machine\" name=\"gone\"/>" + romIssue("missing", "n1.bin", N1)) +
        "</mame></kavrin>");
    EXPECT_EQ(result(), expected);
    EXPECT_EQ(before.missingFrom(ContentInventory({dir / "roms", dir / "samples", dir / "add", dir / "backup"})),
              std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(dir / "roms/newset.zip"));
    EXPECT_TRUE(fs::exists(dir / "roms/disky/d4.chd"));
    EXPECT_TRUE(fs::exists(dir / "add/loose.chd"));
    EXPECT_TRUE(fs::exists(dir / "backup/aside.zip"));
    EXPECT_TRUE(fs::exists(dir / "roms/badname.zip"));
    EXPECT_TRUE(fs::exists(dir / "backup/badname.rar"));
    EXPECT_FALSE(fs::exists(dir / "roms/badname.rar"));

    scan("--sp samples --ap add -n");
    EXPECT_EQ(result(), expected);
}

// A software item whose roms lie in one data area and disks in one disk area.
std::string softwareXml(const std::string& name, const std::string& roms, const std::string& disks = "") {
    return "<software name=\"" + name + "\"><description>" + name +
           "</description><year>1990</year><publisher>Pub</publisher><part name=\"p\" interface=\"i\">"
           "<dataarea name=\"rom\">" +
           roms + "</dataarea>" + (disks.empty() ? "" : "<diskarea name=\"cdrom\">" + disks + "</diskarea>") +
           "</part></software>";
}
// A software item in the result; its publisher comes as "manufacturer".
std::string resultSoftware(const std::string& name, const std::string& list, const std::string& issues) {
    return "<machine name=\"" + name + "\" softwarelist=\"" + list + "\"><description>" + name +
           "</description><year>1990</year><manufacturer>Pub</manufacturer>" + issues + "</machine>";
}
std::string fixdatSoftware(const std::string& name, const std::string& entries) {
    return "<machine name=\"" + name + "\"><description>" + name +
           "</description><year>1990</year><publisher>Pub</publisher>" + entries + "</machine>";
}

const std::string S1 = "cart one";
const std::string S2 = "cart two, first";
const std::string S3 = "cart two, second";
const std::string S4 = "cart three";
const std::string K1 = "tape one";
const std::string K2 = "tape two, first";
const std::string K3 = "tape two, second";
const std::string K4 = "another c1, on tape";

// One list: its sets lie at the top of the rom path.
TEST_F(EndToEnd, SoftwareList) {
    makeZip(dir / "roms/c1.zip", {{"c1.bin", S1}});
    makeZip(dir / "roms/c2.zip", {{"c2a.bin", S2}});
    const std::string diskSha1(40, 'd');
    writeDat("<softwarelist name=\"cart\" description=\"Cartridges\">" + softwareXml("c1", romXml("c1.bin", S1)) +
             softwareXml("c2", romXml("c2a.bin", S2) + romXml("c2b.bin", S3), diskXml("c2disk", diskSha1)) +
             softwareXml("c3", romXml("c3.bin", S4)) + "</softwarelist>");
    const auto r = scan();

    EXPECT_EQ(result(),
              canonicalText("<kavrin>" + settingsXml("split", {"roms"}) +
                            "<softwarelist name=\"cart\" description=\"Cartridges\">" +
                            resultSoftware("c2", "cart",
                                           romIssue("missing", "c2b.bin", S3) +
                                               "<issue type=\"missing\" media=\"disk\" name=\"c2disk.chd\" sha1=\"" +
                                               diskSha1 + "\"/>") +
                            resultSoftware("c3", "cart",
                                           "<issue type=\"missing\" media=\"machine\" name=\"c3\"/>" +
                                               romIssue("missing", "c3.bin", S4)) +
                            "</softwarelist></kavrin>"));
    EXPECT_EQ(fixdat(),
              canonicalText("<softwarelist name=\"cart\" description=\"Cartridges\">" +
                            fixdatSoftware("c2", "<part><dataarea>" + romEntry("c2b.bin", S3) +
                                                     "</dataarea></part>"
                                                     "<part><diskarea><disk name=\"c2disk.chd\" sha1=\"" +
                                                     diskSha1 + "\"/></diskarea></part>") +
                            fixdatSoftware("c3", "<part><dataarea>" + romEntry("c3.bin", S4) + "</dataarea></part>") +
                            "</softwarelist>"));
    EXPECT_EQ(summary(r), (std::vector<std::string>{"info: 3 of 3 machines in selected filtered mode",
                                                    "warning: 1 missing, 1 partly wrong machines",
                                                    "info: 1 complete, 0 empty machines"}));
}

// Several lists: each keeps its sets in a folder of its own name, and a set
// name the file system cannot take is stored made safe but reported, and
// read back by the next scan, as the list gives it.
TEST_F(EndToEnd, SoftwareListCollection) {
    makeZip(dir / "roms/cart/c1.zip", {{"c1.bin", S1}});
    makeZip(dir / "roms/tape/k1.zip", {{"k1.bin", K1}});
    makeZip(dir / "roms/tape/k-2.zip", {{"k2a.bin", K2}});
    writeDat("<softwarelists><softwarelist name=\"tape\" description=\"Tapes\">" +
                 softwareXml("k1", romXml("k1.bin", K1)) +
                 softwareXml("k:2", romXml("k2a.bin", K2) + romXml("k2b.bin", K3)) +
                 softwareXml("c1", romXml("c1.bin", K4)) +
                 "</softwarelist>"
                 "<softwarelist name=\"cart\" description=\"Cartridges\">" +
                 softwareXml("c1", romXml("c1.bin", S1)) + "</softwarelist></softwarelists>",
             "lists.xml");
    const std::string expectedResult = canonicalText(
        "<kavrin>" + settingsXml("split", {"roms"}, {}, false, "lists.xml", "#SOFTLIST#") +
        "<softwarelists><softwarelist name=\"tape\" description=\"Tapes\">" +
        resultSoftware("c1", "tape",
                       "<issue type=\"missing\" media=\"machine\" name=\"c1\"/>" + romIssue("missing", "c1.bin", K4)) +
        resultSoftware("k:2", "tape", romIssue("missing", "k2b.bin", K3)) + "</softwarelist></softwarelists></kavrin>");
    for (const char* run : {"first", "fastscan"}) {
        SCOPED_TRACE(run);
        const auto r = runProgramIn(dir.path(), program, "scan --xml lists.xml --rp roms --bp backup");
        EXPECT_EQ(result("lists"), expectedResult);
        EXPECT_EQ(
            fixdat("lists"),
            canonicalText("<softwarelists><softwarelist name=\"tape\" description=\"Tapes\">" +
                          fixdatSoftware("c1", "<part><dataarea>" + romEntry("c1.bin", K4) + "</dataarea></part>") +
                          fixdatSoftware("k:2", "<part><dataarea>" + romEntry("k2b.bin", K3) + "</dataarea></part>") +
                          "</softwarelist></softwarelists>"));
        EXPECT_EQ(summary(r), (std::vector<std::string>{"info: 4 of 4 machines in selected filtered mode",
                                                        "warning: 1 missing, 1 partly wrong machines",
                                                        "info: 2 complete, 0 empty machines"}));
        const auto lines = logLines(r.out);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "info: fastscan information available"),
                  run == std::string("fastscan") ? 1 : 0);
    }
}

const std::string MB = "merge bios rom";
const std::string MP = "merge parent rom";
const std::string MC = "rom parent and clone share";
const std::string MK = "merge clone rom";

// One collection stored split, scanned in every mode: each mode wants the
// roms in other sets, and the collection itself can supply all of them.
TEST_F(EndToEnd, MergeModes) {
    makeZip(dir / "roms/mbios.zip", {{"b1.bin", MB}});
    makeZip(dir / "roms/mpar.zip", {{"p1.bin", MP}, {"common.bin", MC}});
    makeZip(dir / "roms/mclone.zip", {{"c1.bin", MK}});
    writeDat("<mame>" + machineXml("mbios", romXml("b1.bin", MB), "isbios=\"yes\"") +
             machineXml("mpar",
                        romXml("b1.bin", MB, "merge=\"b1.bin\"") + romXml("p1.bin", MP) + romXml("common.bin", MC),
                        "romof=\"mbios\"") +
             machineXml("mclone",
                        romXml("b1.bin", MB, "merge=\"b1.bin\"") + romXml("common.bin", MC, "merge=\"common.bin\"") +
                            romXml("c1.bin", MK),
                        "cloneof=\"mpar\" romof=\"mpar\"") +
             "</mame>");
    const std::string clone = "cloneof=\"mpar\" romof=\"mpar\"";
    const std::string parent = "romof=\"mbios\"";
    auto from = [](const std::string& name, const std::string& set) {
        return "from=\"" + name + "\" archive=\"@/roms/" + set + ".zip\"";
    };
    struct Case {
        std::string mode;
        std::string machines;
        std::string unneeded;
        std::vector<std::string> summary;
    };
    const Case cases[] = {
        {"split", "", "", {"info: 3 of 3 machines in selected filtered mode", "info: 3 complete, 0 empty machines"}},
        // The clone's rom belongs in its parent's archive, below the clone's name.
        {"full",
         resultMachine("mpar", romIssue("fixable missing", "mclone/c1.bin", MK, from("c1.bin", "mclone")), parent),
         "<issue type=\"unneeded\" media=\"file\" name=\"@/roms/mclone.zip\"/>",
         {"info: 2 of 3 machines in selected filtered mode", "warning: 0 missing, 1 partly wrong machines",
          "info: 1 complete, 0 empty machines", "warning: 1 unneeded files/folders"}},
        // The clone holds the roms it shares with its parent, not the bios's.
        {"nonmerged",
         resultMachine("mclone", romIssue("fixable missing", "common.bin", MC, from("common.bin", "mpar")), clone),
         "",
         {"info: 3 of 3 machines in selected filtered mode", "warning: 0 missing, 1 partly wrong machines",
          "info: 2 complete, 0 empty machines"}},
        // Every set holds what it takes from others, below their names.
        {"standalone",
         resultMachine("mclone",
                       romIssue("fixable missing", "mbios/b1.bin", MB, from("b1.bin", "mbios")) +
                           romIssue("fixable missing", "mpar/common.bin", MC, from("common.bin", "mpar")),
                       clone) +
             resultMachine("mpar", romIssue("fixable missing", "mbios/b1.bin", MB, from("b1.bin", "mbios")), parent),
         "",
         {"info: 3 of 3 machines in selected filtered mode", "warning: 0 missing, 2 partly wrong machines",
          "info: 1 complete, 0 empty machines"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto r = scan("--mode " + c.mode);
        EXPECT_EQ(result(),
                  canonicalText("<kavrin>" + settingsXml(c.mode, {"roms"}) +
                                "<mame name=\"default\" description=\"default\">" + c.machines + "</mame>" +
                                (c.unneeded.empty() ? "" : "<unneeded>" + c.unneeded + "</unneeded>") + "</kavrin>"));
        EXPECT_FALSE(fs::exists(fixdatFile()));
        EXPECT_EQ(summary(r), c.summary);
    }
}

const std::string FA = "fastscan a";
const std::string FB1 = "fastscan b, first";
const std::string FB2 = "fastscan b, second";

// A second run with the same settings scans again only the sets the first
// one listed; other settings or "-n" make it scan everything. A run that finds nothing missing
// removes the fixdat of an earlier one.
TEST_F(EndToEnd, FastscanRescansOnlyTheSetsWithIssues) {
    makeZip(dir / "roms/fa.zip", {{"fa.bin", FA}});
    makeZip(dir / "roms/fb.zip", {{"fb1.bin", FB1}});
    writeDat("<mame>" + machineXml("fa", romXml("fa.bin", FA)) +
             machineXml("fb", romXml("fb1.bin", FB1) + romXml("fb2.bin", FB2)) + "</mame>");
    auto resultWith = [&](const std::string& machines, bool sha1 = false) {
        return canonicalText("<kavrin>" + settingsXml("split", {"roms"}, {}, sha1) +
                             "<mame name=\"default\" description=\"default\">" + machines + "</mame></kavrin>");
    };
    auto fixdatWith = [&](const std::string& machines) {
        return canonicalText("<mame build=\"default\">" + machines + "</mame>");
    };
    auto fastscan = [](const ProgramResult& r) {
        const auto lines = logLines(r.out);
        return std::count(lines.begin(), lines.end(), "info: fastscan information available") == 1;
    };
    const auto faMissing = resultMachine(
        "fa", "<issue type=\"missing\" media=\"machine\" name=\"fa\"/>" + romIssue("missing", "fa.bin", FA));

    auto r = scan();
    EXPECT_FALSE(fastscan(r));
    EXPECT_EQ(result(), resultWith(resultMachine("fb", romIssue("missing", "fb2.bin", FB2))));
    EXPECT_EQ(fixdat(), fixdatWith(resultMachine("fb", romEntry("fb2.bin", FB2))));

    // fb is mended and fa lost: only fb is looked at again. The same files,
    // named otherwise, are the same settings.
    fs::remove(dir / "roms/fb.zip");
    makeZip(dir / "roms/fb.zip", {{"fb1.bin", FB1}, {"fb2.bin", FB2}});
    fs::rename(dir / "roms/fa.zip", dir / "fa.zip");
    r = runProgramIn(dir.path(), program, "scan --xml ./roms/../dat.xml --rp ./roms/ --bp backup");
    EXPECT_TRUE(fastscan(r));
    EXPECT_EQ(result(), resultWith(""));
    EXPECT_FALSE(fs::exists(fixdatFile()));
    EXPECT_EQ(summary(r), (std::vector<std::string>{"info: 2 of 2 machines in selected filtered mode",
                                                    "info: 2 complete, 0 empty machines"}));

    // Another setting: nothing is reused.
    r = scan("--sha1");
    EXPECT_FALSE(fastscan(r));
    EXPECT_EQ(result(), resultWith(faMissing, true));

    r = scan("-n");
    EXPECT_FALSE(fastscan(r));
    EXPECT_EQ(result(), resultWith(faMissing));
    EXPECT_EQ(fixdat(), fixdatWith(resultMachine("fa", romEntry("fa.bin", FA))));

    // fa is back: the fastscan looks at it and the fixdat goes.
    fs::rename(dir / "fa.zip", dir / "roms/fa.zip");
    r = scan();
    EXPECT_TRUE(fastscan(r));
    EXPECT_EQ(result(), resultWith(""));
    EXPECT_FALSE(fs::exists(fixdatFile()));
    EXPECT_TRUE(r.err.empty()) << r.err;
    for (const auto& line : logLines(r.out)) EXPECT_FALSE(line.starts_with("error: ")) << line;
}

// Names no XML file carries as they are (a Latin-1 set and rom folder, as
// Linux file names may be) are written escaped, and the next run reads them
// back as they were: it takes the fastscan and looks at that set again.
TEST_F(EndToEnd, FastscanReadsEscapedNamesBack) {
    const std::string set = "caf\xe9";
    const std::string roms = "r\xe9ms";
    makeZip(dir / roms / (set + ".zip"), {{"fa.bin", FA}});
    writeDat("<mame>" + machineXml(set, romXml("fa.bin", FA) + romXml("fb2.bin", FB2)) + "</mame>");
    const auto expected = canonicalText("<kavrin>" + settingsXml("split", {R"(r\xE9ms)"}) +
                                        "<mame name=\"default\" description=\"default\">" +
                                        resultMachine(R"(caf\xE9)", romIssue("missing", "fb2.bin", FB2)) +
                                        "</mame></kavrin>");
    for (const bool again : {false, true}) {
        auto r = runProgramIn(dir.path(), program, "scan --xml dat.xml --rp '" + roms + "' --bp backup");
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        const auto lines = logLines(r.out);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "info: fastscan information available"), again ? 1 : 0);
        EXPECT_EQ(result(), expected);
    }
}

const std::string KB = "keyboard rom of two sets";

// Two sets of equal content and a copy of it under another name: a set
// complete at its own place is never reported against the copy, also when a
// run reuses the previous result; the copy is a wrong-named set of the sets
// that are missing, and only unneeded when none is.
TEST_F(EndToEnd, CopyOfLookAlikeSetsBelongsToTheMissingOnes) {
    makeZip(dir / "roms/kbd_us (1).zip", {{"kbd.bin", KB}});
    makeZip(dir / "roms/kbd_uk.zip", {{"kbd_uk.bin", KB}});
    writeDat("<mame>" + machineXml("kbd_uk", romXml("kbd_uk.bin", KB)) +
             machineXml("kbd_us", romXml("kbd_us.bin", KB)) + "</mame>");
    auto resultWith = [&](const std::string& body) {
        return canonicalText("<kavrin>" + settingsXml("split", {"roms"}) +
                             "<mame name=\"default\" description=\"default\">" + body + "</kavrin>");
    };
    auto wrongNamed = [](const std::string& name) {
        return resultMachine(name, "<issue type=\"wrong named\" media=\"machine\" name=\"" + name +
                                       "\" wrong=\"@/roms/kbd_us (1).zip\"/>");
    };
    auto reused = [](const ProgramResult& r) {
        const auto lines = logLines(r.out);
        return std::count(lines.begin(), lines.end(), "info: fastscan information available") == 1;
    };

    // kbd_uk is complete; the copy is kbd_us under a wrong name. The second
    // run scans only kbd_us again and reports the same.
    for (bool second : {false, true}) {
        auto r = scan();
        EXPECT_EQ(reused(r), second);
        EXPECT_EQ(result(), resultWith(wrongNamed("kbd_us") + "</mame>"));
        EXPECT_EQ(summary(r), (std::vector<std::string>{"info: 2 of 2 machines in selected filtered mode",
                                                        "warning: 0 missing, 1 partly wrong machines",
                                                        "info: 1 complete, 0 empty machines"}));
    }

    // Both present: the copy is of no use.
    makeZip(dir / "roms/kbd_us.zip", {{"kbd_us.bin", KB}});
    auto r = scan();
    EXPECT_TRUE(reused(r));
    EXPECT_EQ(result(), resultWith("</mame><unneeded><issue type=\"unneeded\" media=\"file\" "
                                   "name=\"@/roms/kbd_us (1).zip\"/></unneeded>"));
    EXPECT_EQ(summary(r), (std::vector<std::string>{"info: 2 of 2 machines in selected filtered mode",
                                                    "info: 2 complete, 0 empty machines",
                                                    "warning: 1 unneeded files/folders"}));

    // Both missing: the copy is either set under a wrong name.
    fs::remove(dir / "roms/kbd_us.zip");
    fs::remove(dir / "roms/kbd_uk.zip");
    scan("-n");
    EXPECT_EQ(result(), resultWith(wrongNamed("kbd_uk") + wrongNamed("kbd_us") + "</mame>"));

    // The fix gives the copy to one set and copies it for the other; the
    // wrong-named copy goes to the backup path. Both sets are then complete.
    scan("-n --fix");
    r = scan("-n");
    EXPECT_EQ(result(), resultWith("</mame>"));
    EXPECT_EQ(summary(r), (std::vector<std::string>{"info: 2 of 2 machines in selected filtered mode",
                                                    "info: 2 complete, 0 empty machines"}));
    EXPECT_TRUE(fs::exists(dir / "roms/kbd_uk.zip"));
    EXPECT_TRUE(fs::exists(dir / "roms/kbd_us.zip"));
    EXPECT_FALSE(fs::exists(dir / "roms/kbd_us (1).zip"));
    EXPECT_TRUE(fs::exists(dir / "backup/kbd_us (1).zip"));
}

// A stop request ends the program before it writes anything: the result
// and the fixdat of the earlier run stay as they were. The set's archive is
// a pipe nobody writes to, so the scan waits there until it is stopped.
// A zip of one member of almost 4 GiB of zeros, a few megabytes on disk:
// reading it in SHA-1 mode keeps a scan busy for seconds.
std::string zipOfZeros(const std::string& name, std::uint32_t mebibytes) {
    const std::string mebibyte(1 << 20, '\0');
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string chunk(64 * 1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(mebibyte.data()));
    z.avail_in = static_cast<uInt>(mebibyte.size());
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    // A full flush ends byte-aligned with a fresh window: the piece repeats.
    EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
    chunk.resize(chunk.size() - z.avail_out);
    deflateEnd(&z);
    std::string data;
    for (std::uint32_t i = 0; i < mebibytes; ++i) data += chunk;
    data += std::string("\x03\x00", 2);  // an empty final block
    const uLong one = crc32(0, reinterpret_cast<const Bytef*>(mebibyte.data()), static_cast<uInt>(mebibyte.size()));
    uLong crc = one;
    for (std::uint32_t i = 1; i < mebibytes; ++i) crc = crc32_combine(crc, one, static_cast<z_off_t>(mebibyte.size()));
    std::string out;
    auto put = [&out](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
    };
    const std::uint64_t size = std::uint64_t{mebibytes} << 20;
    // Local header and data, then the central directory and its end.
    for (auto [field, bytes] : {std::pair<std::uint64_t, int>{0x04034b50, 4}, {20, 2}, {0, 2}, {8, 2}, {0, 4},
                                {crc, 4}, {data.size(), 4}, {size, 4}, {name.size(), 2}, {0, 2}})
        put(field, bytes);
    out += name + data;
    const std::size_t directory = out.size();
    for (auto [field, bytes] : {std::pair<std::uint64_t, int>{0x02014b50, 4}, {0x031e, 2}, {20, 2}, {0, 2}, {8, 2},
                                {0, 4}, {crc, 4}, {data.size(), 4}, {size, 4}, {name.size(), 2}, {0, 8}, {0, 4},
                                {0, 4}})
        put(field, bytes);
    out += name;
    const std::size_t directorySize = out.size() - directory;
    for (auto [field, bytes] : {std::pair<std::uint64_t, int>{0x06054b50, 4}, {0, 4}, {1, 2}, {1, 2},
                                {directorySize, 4}, {directory, 4}, {0, 2}})
        put(field, bytes);
    return out;
}

// What a fix run writes (result, fixdat, summary lines) is what a fresh scan
// right after it writes, whatever the fix did: over a table of fixable
// collections, each losing no content.
TEST_F(EndToEnd, AFixRunReportsWhatAFreshScanFinds) {
    const std::string a = "alpha rom", b1 = "beta first", b2 = "beta second, from the add path", g1 = "gamma first",
                      g2 = "gamma second, nowhere", p = "parent rom", c = "clone rom", d = "delta rom";
    const std::string machines =
        machineXml("alpha", romXml("a.bin", a)) + machineXml("beta", romXml("b1.bin", b1) + romXml("b2.bin", b2)) +
        machineXml("gamma", romXml("g1.bin", g1) + romXml("g2.bin", g2)) + machineXml("par", romXml("p.bin", p)) +
        machineXml("clo", romXml("p.bin", p, "merge=\"p.bin\"") + romXml("c.bin", c), "cloneof=\"par\" romof=\"par\"") +
        machineXml("delta", romXml("d.bin", d));
    struct Case {
        const char* what;
        std::function<void()> tree;
    };
    const Case cases[] = {
        {"the only member of a set is corrupt", [&] { makeZip(dir / "roms/alpha.zip", {{"a.bin", "corrupt"}}); }},
        {"a rom under a wrong name", [&] { makeZip(dir / "roms/alpha.zip", {{"x.bin", a}}); }},
        {"a rom from the add path",
         [&] {
             makeZip(dir / "roms/beta.zip", {{"b1.bin", b1}});
             writeFile(dir / "add/b2.dat", b2);
         }},
        {"a set under a wrong name", [&] { makeZip(dir / "roms/xyz.zip", {{"a.bin", a}}); }},
        {"unneeded entries",
         [&] {
             makeZip(dir / "roms/alpha.zip", {{"a.bin", a}, {"extra.bin", "of no use"}});
             writeFile(dir / "roms/junk.txt", "junk");
         }},
        {"a rom that stays missing", [&] { makeZip(dir / "roms/gamma.zip", {{"g1.bin", g1}}); }},
        {"a clone's rom in its parent", [&] { makeZip(dir / "roms/par.zip", {{"p.bin", p}, {"c.bin", c}}); }},
        {"a folder set with a wrong-named rom", [&] { makeFolder(dir / "roms/delta", {{"x.bin", d}}); }},
        {"a zip set with a wrong-named rom in a folder of its name",
         [&] {
             makeZip(dir / "roms/beta.zip", {{"b1.bin", b1}});
             makeFolder(dir / "roms/beta", {{"x.bin", b2}});
         }},
        {"all of them at once",
         [&] {
             makeZip(dir / "roms/alpha.zip", {{"a.bin", "corrupt"}});
             makeZip(dir / "roms/xyz.zip", {{"a.bin", a}});
             makeZip(dir / "roms/beta.zip", {{"b1.bin", b1}, {"extra.bin", "of no use"}});
             writeFile(dir / "add/b2.dat", b2);
             makeZip(dir / "roms/gamma.zip", {{"g1.bin", g1}});
             makeZip(dir / "roms/par.zip", {{"p.bin", p}, {"c.bin", c}});
             makeFolder(dir / "roms/delta", {{"x.bin", d}});
         }},
    };
    writeDat("<mame build=\"0.1\">" + machines + "</mame>");
    const std::vector<fs::path> roots{dir / "roms", dir / "add", dir / "backup"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& folder : {"roms", "add", "backup", "bin/scans", "bin/fixdats"}) fs::remove_all(dir / folder);
        for (const auto& folder : {"roms", "add", "backup"}) fs::create_directories(dir / folder);
        c.tree();
        const ContentInventory before(roots);
        const auto fixed = scan("--ap add --fix");
        EXPECT_EQ(before.missingFrom(ContentInventory(roots)), std::vector<std::string>{});
        const auto fixResult = result();
        const bool fixdatWritten = fs::exists(fixdatFile());
        const auto fixFixdat = fixdatWritten ? fixdat() : std::string();
        const auto fresh = scan("--ap add -n");
        EXPECT_EQ(fixResult, result());
        EXPECT_EQ(fixdatWritten, fs::exists(fixdatFile()));
        if (fixdatWritten && fs::exists(fixdatFile())) {
            EXPECT_EQ(fixFixdat, fixdat());
        }
        EXPECT_EQ(summary(fixed), summary(fresh));
    }
}

TEST_F(EndToEnd, StoppedScanWritesNoResult) {
    const std::string rom = "stopped scan rom";
    writeDat("<mame>" + machineXml("sa", romXml("sa.bin", rom)) + "</mame>");
    scan();
    const auto earlierResult = readFile(dir / "bin/scans/dat.xml");
    const auto earlierFixdat = readFile(fixdatFile());
    ASSERT_FALSE(earlierFixdat.empty());

    // The set's archive takes seconds to hash: the stop comes while it is read.
    writeFile(dir / "roms/sa.zip", zipOfZeros("big.bin", 4095));
    int status = 0;
    ASSERT_NO_FATAL_FAILURE(
        stopWhenLogged("scan --xml dat.xml --rp roms --bp backup -n -s", "stop.txt", "] scan machines", status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    const auto lines = logLines(readFile(dir / "stop.txt"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "info: scanning stopped, cleaning up...") << readFile(dir / "stop.txt");
    EXPECT_EQ(readFile(dir / "bin/scans/dat.xml"), earlierResult);
    EXPECT_EQ(readFile(fixdatFile()), earlierFixdat);
}

}  // namespace
}  // namespace kavrin::test
