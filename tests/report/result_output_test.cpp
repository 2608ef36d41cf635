// The scan result and the fixdat written from hand-built findings.
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "report_support.h"
#include "support/file_size_limit.h"
#include "scanner/result_xml.h"

namespace kavrin::test {
namespace {

namespace fs = std::filesystem;

// Descriptions start with A to H to make the expected order plain. "b.bin" and "d.bin" have no
// sha1, "empty" has no files at all, and "samples" and "samples2" have nothing but samples.
const char* kStandardDat = R"(<?xml version="1.0"?>
<mame build="0.250 test">
  <machine name="complete" sourcefile="acme.cpp">
    <description>A complete</description><year>1980</year><manufacturer>Acme</manufacturer>
    <rom name="a.bin" size="4" crc="AAAAAAAA" sha1="1111111111111111111111111111111111111111"/>
  </machine>
  <machine name="gone" cloneof="complete" romof="complete" sourcefile="acme.cpp">
    <description>B gone</description><year>1981</year><manufacturer>Acme</manufacturer>
    <rom name="b.bin" size="8" crc="bbbbbbbb"/>
    <rom name="a2.bin" size="4" crc="a2a2a2a2" sha1="2222222222222222222222222222222222222222"/>
    <disk name="hd" sha1="3333333333333333333333333333333333333333"/>
  </machine>
  <machine name="twice">
    <description>C twice</description><year>1982</year><manufacturer>Bolt</manufacturer>
    <rom name="t.bin" size="1" crc="00000001"/>
  </machine>
  <machine name="wrongset">
    <description>D wrong set</description><year>1983</year><manufacturer>Bolt</manufacturer>
    <rom name="w.bin" size="1" crc="00000002"/>
  </machine>
  <machine name="mixed">
    <description>E mixed</description><year>1984</year><manufacturer>Cog</manufacturer>
    <rom name="c.bin" size="2" crc="cccccccc" sha1="4444444444444444444444444444444444444444"/>
    <rom name="d.bin" size="2" crc="dddddddd"/>
    <disk name="hd2" sha1="5555555555555555555555555555555555555555"/>
  </machine>
  <machine name="empty">
    <description>F empty</description><year>1985</year><manufacturer>Cog</manufacturer>
  </machine>
  <machine name="samples">
    <description>G samples</description><year>1986</year><manufacturer>Dyn</manufacturer>
    <sample name="boom.wav"/>
  </machine>
  <machine name="samples2">
    <description>H samples too</description><year>1987</year><manufacturer>Dyn</manufacturer>
    <sample name="bang"/>
  </machine>
</mame>)";

// Holds one finding of nearly every kind, entered by hand; no scan runs, so paths such as "/r1"
// need not exist. Tests change or clear parts of this state before calling saveOutput.
class StandardResult : public ::testing::Test {
protected:
    TempDir dir;
    ScannerFixture f{kStandardDat};

    void SetUp() override {
        auto& s = *f.scanner;
        s.datfilePath = "/dats/test.xml";
        s.datfileSha1 = "abc123";
        s.romPaths = {"/r1", "/r2"};
        // Neither "scans" nor "fixdats" is created here, so saving has to make the folders itself.
        s.scanFile = dir / "scans/test.xml";
        s.fixdatFile = dir / "fixdats/test.xml";
        // A real folder is needed because a loose entry has no mark in its name that tells a
        // folder from a file.
        fs::create_directories(dir / "junk");

        // An empty record: the set has been looked at and nothing was found wrong, so it is
        // counted as complete and gets no element in the result.
        f.record("complete");
        auto& gone = f.record("gone");
        gone.wholeSetMissing = true;
        // Filed by ROM name. The datfile has "b.bin" before "a2.bin", but both outputs are
        // expected to have "a2.bin" first.
        for (const auto& rom : f.view("gone")->getRoms()) gone.missingRoms[rom->getName()] = rom;
        auto disk = f.view("gone")->getDisks().at(0);
        gone.missingDisks[disk->getName()] = disk;

        // Two locations become one issue with the paths joined by a semicolon; the prefix before
        // "C:" is not written.
        s.dupes["twice"] = {"\\\\?\\UNC\\server\\share\\twice.zip", "\\\\?\\C:\\roms\\twice.zip"};
        // ROM and sample findings for the same set are merged into a single issue, expected as
        // wrong="/r1/other.zip;/s1/other".
        s.wrongNamedSets["wrongset"] = {{"/r1/other.zip", "/r1/wrongset"}};
        s.wrongNamedSampleSets["wrongset"] = {{"/s1/other", "/s1/wrongset"}};

        auto& mixed = f.record("mixed");
        auto roms = f.view("mixed")->getRoms();
        // getRoms follows the datfile, so index 0 is "c.bin" and index 1 is "d.bin"; the map keys
        // must agree with that.
        mixed.wrongNamedRoms["c.bin"] = {roms.at(0), FileInfo("", "/r1/mixed/x.bin")};
        // A ROM that can be taken from elsewhere is reported with its source and its archive, but
        // must stay out of the fixdat, since it needs no search.
        mixed.fixableMissingRoms["d.bin"] = {roms.at(1), FileInfo("/add/src.zip", "d.bin")};
        mixed.wrongVersionDisks["hd2.chd"] = {f.view("mixed")->getDisks().at(0), 4};
        // Entered in reverse on purpose: the result sorts "aa/" before "zz.txt". Inside an archive
        // the trailing slash alone marks a folder.
        mixed.unneeded = {FileInfo("/r1/mixed.zip", "zz.txt"), FileInfo("/r1/mixed.zip", "aa/")};

        // A machine without any files can still have an issue; it appears in the result and is
        // counted as empty all the same.
        f.record("empty").unneeded = {FileInfo("", (dir / "junk").string())};
        f.record("samples2").missingSamples["bang"] = f.view("samples2")->getSamples().at(0);

        // Both root-level lists end up in one unneeded section, the ROM files ahead of the sample
        // files.
        s.unneededFiles = {FileInfo("", "/r1/stray.zip")};
        s.unneededSampleFiles = {FileInfo("", (dir / "junk").string())};
    }
};

TEST_F(StandardResult, WritesEveryKindOfIssueAndTheFixdat) {
    // One call writes the scan result, the fixdat and the summary in the log, which are checked in
    // turn below.
    f.scanner->saveOutput();

    // The temporary folder differs from run to run, so its path is spliced into the expected text.
    auto junk = (dir / "junk").string();
    // Machines without issues, "complete" and "samples", are absent. For "gone" the issue for the
    // whole machine comes first, followed by its ROMs and disks one by one.
    EXPECT_EQ(canonicalFile(dir / "scans/test.xml"), canonicalText(R"(
<kavrin>
  <settings>
    <datfile sha1="abc123">/dats/test.xml</datfile>
    <mode>split</mode><pattern/><filter/><sha1Mode>false</sha1Mode>
    <rompaths><path>/r1</path><path>/r2</path></rompaths>
    <samplepaths/>
  </settings>
  <mame name="0.250 test" description="0.250 test">
    <machine name="gone" cloneof="complete" romof="complete" sourcefile="acme.cpp">
      <description>B gone</description><year>1981</year><manufacturer>Acme</manufacturer>
      <issue type="missing" media="machine" name="gone"/>
      <issue type="missing" media="rom" name="a2.bin" size="4" crc="a2a2a2a2" sha1="2222222222222222222222222222222222222222"/>
      <issue type="missing" media="rom" name="b.bin" size="8" crc="bbbbbbbb"/>
      <issue type="missing" media="disk" name="hd.chd" sha1="3333333333333333333333333333333333333333"/>
    </machine>
    <machine name="twice">
      <description>C twice</description><year>1982</year><manufacturer>Bolt</manufacturer>
      <issue type="multiple" media="machine" name="twice" dupe="\\\server\share\twice.zip;C:\roms\twice.zip"/>
    </machine>
    <machine name="wrongset">
      <description>D wrong set</description><year>1983</year><manufacturer>Bolt</manufacturer>
      <issue type="wrong named" media="machine" name="wrongset" wrong="/r1/other.zip;/s1/other"/>
    </machine>
    <machine name="mixed">
      <description>E mixed</description><year>1984</year><manufacturer>Cog</manufacturer>
      <issue type="wrong named" media="rom" name="c.bin" size="2" crc="cccccccc" sha1="4444444444444444444444444444444444444444" wrong="/r1/mixed/x.bin"/>
      <issue type="fixable missing" media="rom" name="d.bin" size="2" crc="dddddddd" from="d.bin" archive="/add/src.zip"/>
      <issue type="wrong version" media="disk" name="hd2.chd" version="4"/>
      <issue type="unneeded" media="folder" name="aa/" archive="/r1/mixed.zip"/>
      <issue type="unneeded" media="file" name="zz.txt" archive="/r1/mixed.zip"/>
    </machine>
    <machine name="empty">
      <description>F empty</description><year>1985</year><manufacturer>Cog</manufacturer>
      <issue type="unneeded" media="folder" name=")" + junk + R"("/>
    </machine>
    <machine name="samples2">
      <description>H samples too</description><year>1987</year><manufacturer>Dyn</manufacturer>
      <issue type="missing" media="sample" name="bang"/>
    </machine>
  </mame>
  <unneeded>
    <issue type="unneeded" media="file" name="/r1/stray.zip"/>
    <issue type="unneeded" media="folder" name=")" + junk + R"("/>
  </unneeded>
</kavrin>)"));

    // Only "gone" and "samples2" miss something that can't be supplied, so the other machines are
    // left out. A ROM without sha1 gets an empty attribute here, as "b.bin" does, while the scan
    // result leaves the attribute out.
    EXPECT_EQ(canonicalFile(dir / "fixdats/test.xml"), canonicalText(R"(
<mame build="0.250 test">
  <machine name="gone">
    <description>B gone</description><year>1981</year><manufacturer>Acme</manufacturer>
    <rom name="a2.bin" size="4" crc="a2a2a2a2" sha1="2222222222222222222222222222222222222222"/>
    <rom name="b.bin" size="8" crc="bbbbbbbb" sha1=""/>
    <disk name="hd.chd" sha1="3333333333333333333333333333333333333333"/>
  </machine>
  <machine name="samples2">
    <description>H samples too</description><year>1987</year><manufacturer>Dyn</manufacturer>
    <sample name="bang"/>
  </machine>
</mame>)"));

    // The sample-only machine with a missing sample was never complete, so
    // it does not come off the complete count.
    EXPECT_EQ(f.log.sink->texts(spdlog::level::info),
              (std::vector<std::string>{"saving output and fixdat", "8 of 8 machines in selected filtered mode",
                                        "1 complete, 1 empty machines", "2 ignored sample only machines"}));
    // The two unneeded entries are the root-level ones, "stray.zip" and "junk"; the three kept in
    // the records of "mixed" and "empty" are not added.
    EXPECT_EQ(f.log.sink->texts(spdlog::level::warn),
              (std::vector<std::string>{"1 missing, 4 partly wrong machines", "2 unneeded files/folders"}));
    // The result must be the single entry in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "scans"), fs::directory_iterator()), 1);  // no temporary left
}

TEST_F(StandardResult, SavedInTheLibraryDefaultForm) {
    f.scanner->saveOutput();
    // Read as raw text, because the canonical form drops the declaration, the comment and the tabs
    // that matter here.
    auto text = readFile(dir / "scans/test.xml");
    // rfind with position 0 can match only at the very start, so a result of 0 means that the text
    // begins with this prefix.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\"?>\n<!-- names escaped by kavrin -->\n<kavrin>\n\t<settings>\n\t\t<datfile "
                         "sha1=\"abc123\">",
                         0),
              0u)
        << text.substr(0, 120);
}

TEST_F(StandardResult, CancelledScanLeavesBothFilesAlone) {
    writeFile(dir / "scans/test.xml", "old result");
    writeFile(dir / "fixdats/test.xml", "old fixdat");
    auto cancel = std::make_shared<CancelFlag>();
    // The flag is raised before saving, so no part of either file may be written or replaced.
    cancel->cancel();
    f.scanner->setCancelHandler(cancel);
    f.scanner->saveOutput();
    // The old contents are not even XML, so any rewriting of the files would show.
    EXPECT_EQ(readFile(dir / "scans/test.xml"), "old result");
    EXPECT_EQ(readFile(dir / "fixdats/test.xml"), "old fixdat");
    // The summary is still logged, with what was counted.
    EXPECT_TRUE(f.log.sink->contains(spdlog::level::info, "8 of 8 machines in selected filtered mode"));
}

TEST_F(StandardResult, NothingMissingRemovesAnOlderFixdat) {
    auto& s = *f.scanner;
    // Without records and dupes no set misses anything. The wrongly named set remains, so the scan
    // result still has an issue while the fixdat has nothing to list.
    s.machineResults.clear();
    s.dupes.clear();
    writeFile(dir / "fixdats/test.xml", "old fixdat");
    s.saveOutput();
    EXPECT_FALSE(fs::exists(dir / "fixdats/test.xml"));
    EXPECT_TRUE(f.log.sink->texts(spdlog::level::err).empty());
    // Nothing to remove: nothing logged either.
    s.saveOutput();
    EXPECT_TRUE(f.log.sink->texts(spdlog::level::err).empty());
    // With sample paths the sample-only machines count as complete.
    s.hasSamplePaths = true;
    f.log.sink->clear();
    s.saveOutput();
    // Eight machines less "empty" and the still wrongly named "wrongset" make six. "samples" and
    // "samples2" are among them because sample paths are now set.
    EXPECT_TRUE(f.log.sink->contains(spdlog::level::info, "6 complete, 1 empty machines"));
}

// Where removing the fixdat would leave its old list behind another name (a
// link and the file it leads to, another hard link), it is written as a
// datfile that lists nothing instead, and every name shows that.
TEST_F(StandardResult, NothingMissingEmptiesAFixdatThatLeadsElsewhere) {
    auto& s = *f.scanner;
    s.machineResults.clear();
    s.dupes.clear();
    // The make functions capture the fixture by reference and run inside the loop, once the names
    // left by the previous row are gone.
    struct Case {
        const char* name;
        std::function<void()> make;  // makes the fixdat "fixdats/test.xml"
        const char* other;           // the other name of the old list
        bool refused;                // neither name can take a new list
    };
    const Case cases[] = {
        {"a link",
         [&] {
             // The old text is written to the kept file first, so that the link made next leads to
             // existing content.
             writeFile(dir / "kept/missing.xml", "old fixdat");
             fs::create_symlink(dir / "kept/missing.xml", dir / "fixdats/test.xml");
         },
         "kept/missing.xml", false},
        // Never written into as it stands (a kill would cut it), nor parted
        // from its other name: refused, as the run's start refuses it.
        {"a hard link",
         [&] {
             writeFile(dir / "kept/missing.xml", "old fixdat");
             fs::create_hard_link(dir / "kept/missing.xml", dir / "fixdats/test.xml");
         },
         "kept/missing.xml", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Links can't be created over an existing name, so both names are cleared first. Removing
        // a symbolic link takes away the link and not the file behind it.
        fs::remove_all(dir / "kept");
        fs::remove(dir / "fixdats/test.xml");
        // Nothing has been saved yet on the first pass, so the folder for the fixdat may not
        // exist.
        fs::create_directories(dir / "fixdats");
        c.make();
        // Clearing here limits the error count below to the current row.
        f.log.sink->clear();
        // Taken before saving, to show afterwards that a link is still a link and was not replaced
        // by a plain file.
        const bool link = fs::is_symlink(dir / "fixdats/test.xml");
        s.saveOutput();
        EXPECT_EQ(f.log.sink->texts(spdlog::level::err).size(), c.refused ? 1u : 0u);
        EXPECT_EQ(fs::is_symlink(dir / "fixdats/test.xml"), link);
        // Reading through both names shows that they still agree: both have the new empty list, or
        // both keep the old text.
        for (const fs::path& name : {dir / "fixdats/test.xml", dir / c.other}) {
            const std::string text = readFile(name);
            if (c.refused) {
                EXPECT_EQ(text, "old fixdat") << name;
                continue;
            }
            // The root element must be there and no machine in it, which tells an empty datfile
            // from an empty or missing file.
            EXPECT_NE(text.find("<mame"), std::string::npos) << name << text;
            EXPECT_EQ(text.find("<machine"), std::string::npos) << name << text;
        }
    }
}

TEST_F(StandardResult, FailedSaveIsReportedAndKeepsTheOldFile) {
    auto& s = *f.scanner;
    // The "scans" folder is a file, so nothing can be written below it.
    writeFile(dir / "blocked", "");
    // The parent of the target is a regular file, so the system answers "Not a directory" and the
    // reason must reach the log.
    s.scanFile = dir / "blocked/test.xml";
    s.saveOutput();
    EXPECT_TRUE(f.log.sink->contains(spdlog::level::err,
                                     "can't write " + (dir / "blocked/test.xml").string() + " due to Not a directory"));

    // A file whose successor can't be written whole stays whole.
    writeFile(dir / "scans/test.xml", "old result");
    s.scanFile = dir / "scans/test.xml";
    {
        // 64 bytes are too few for the result, so writing breaks off partway. The limit is held in
        // a block of its own to keep it away from the saves that follow.
        const FileSizeLimit limit(64);
        s.saveOutput();
    }
    // The old text survives only if the new one is completed elsewhere before it takes the place
    // of the old.
    EXPECT_EQ(readFile(dir / "scans/test.xml"), "old result");
    EXPECT_TRUE(f.log.sink->contains(spdlog::level::err,
                                     "can't write " + (dir / "scans/test.xml").string() + " due to File too large"));

    // Both files are written at once; their failures are still told result first.
    writeFile(dir / "blocked2", "");
    s.fixdatFile = dir / "blocked2/test.xml";
    s.scanFile = dir / "blocked/test.xml";
    // The list is compared as a whole next, so errors from the earlier saves must go.
    f.log.sink->clear();
    s.saveOutput();
    // Compares the exact list and not just its contents, since the order of the two messages is
    // the point.
    EXPECT_EQ(f.log.sink->texts(spdlog::level::err),
              (std::vector<std::string>{"can't write " + (dir / "blocked/test.xml").string() + " due to Not a directory",
                                        "can't write " + (dir / "blocked2/test.xml").string() +
                                            " due to Not a directory"}));
}

// "zeta" has a ROM and a disk within one part. "alpha" gets no record in the test and must
// therefore not show up in either output.
const char* kSoftwareList = R"(<?xml version="1.0"?>
<softwarelist name="cart" description="Cartridges">
  <software name="zeta">
    <description>Zeta</description><year>1990</year><publisher>Pub</publisher>
    <part name="cart" interface="cart">
      <dataarea name="rom" size="4"><rom name="z.bin" size="4" crc="12345678" sha1="6666666666666666666666666666666666666666"/></dataarea>
      <diskarea name="cdrom"><disk name="zdisk" sha1="7777777777777777777777777777777777777777"/></diskarea>
    </part>
  </software>
  <software name="alpha">
    <description>Alpha</description><year>1989</year><publisher>Pub</publisher>
    <part name="cart" interface="cart">
      <dataarea name="rom" size="4"><rom name="a.bin" size="4" crc="87654321"/></dataarea>
    </part>
  </software>
</softwarelist>)";

TEST(SoftwareListResult, ListElementsPartsAndFullNamesForFastscan) {
    TempDir dir;
    ScannerFixture f(kSoftwareList);
    auto& s = *f.scanner;
    s.scanFile = dir / "scans/cart.xml";
    s.fixdatFile = dir / "fixdats/cart.xml";
    // Sets of a software list are found by list and name joined with "#". In the result the two
    // are split again into the attributes name="zeta" and softwarelist="cart".
    auto zeta = f.view("cart#zeta");
    auto& record = f.record("cart#zeta");
    // This flag alone adds the issue for the machine itself; missing files are entered separately.
    record.wholeSetMissing = true;
    record.missingRoms["z.bin"] = zeta->getRoms().at(0);
    record.missingDisks["zdisk.chd"] = zeta->getDisks().at(0);
    s.saveOutput();

    // Settings that were never filled in still appear as empty elements. The publisher of the
    // datfile is written as manufacturer.
    EXPECT_EQ(canonicalFile(dir / "scans/cart.xml"), canonicalText(R"(
<kavrin>
  <settings><datfile sha1=""/><mode>split</mode><pattern/><filter/><sha1Mode>false</sha1Mode><rompaths/><samplepaths/></settings>
  <softwarelist name="cart" description="Cartridges">
    <machine name="zeta" softwarelist="cart">
      <description>Zeta</description><year>1990</year><manufacturer>Pub</manufacturer>
      <issue type="missing" media="machine" name="zeta"/>
      <issue type="missing" media="rom" name="z.bin" size="4" crc="12345678" sha1="6666666666666666666666666666666666666666"/>
      <issue type="missing" media="disk" name="zdisk.chd" sha1="7777777777777777777777777777777777777777"/>
    </machine>
  </softwarelist>
</kavrin>)"));
    // Here the publisher keeps its element name. ROM and disk each get a part of their own,
    // although they share one in the datfile.
    EXPECT_EQ(canonicalFile(dir / "fixdats/cart.xml"), canonicalText(R"(
<softwarelist name="cart" description="Cartridges">
  <machine name="zeta">
    <description>Zeta</description><year>1990</year><publisher>Pub</publisher>
    <part><dataarea><rom name="z.bin" size="4" crc="12345678" sha1="6666666666666666666666666666666666666666"/></dataarea></part>
    <part><diskarea><disk name="zdisk.chd" sha1="7777777777777777777777777777777777777777"/></diskarea></part>
  </machine>
</softwarelist>)"));
}

TEST(SoftwareListResult, CollectionPutsEachMachineUnderItsList) {
    TempDir dir;
    // The datfile has "tape" before "disc", so datfile order and description order differ and the
    // output shows which of them is used.
    ScannerFixture f(R"(<?xml version="1.0"?>
<softwarelists>
  <softwarelist name="tape" description="B tapes">
    <software name="t1"><description>T1</description><year>1980</year><publisher>P</publisher>
      <part name="c" interface="c"><dataarea name="rom" size="1"><rom name="t.bin" size="1" crc="00000011"/></dataarea></part></software>
  </softwarelist>
  <softwarelist name="disc" description="A discs">
    <software name="d1"><description>D1</description><year>1981</year><publisher>P</publisher>
      <part name="c" interface="c"><dataarea name="rom" size="1"><rom name="d.bin" size="1" crc="00000012"/></dataarea></part></software>
  </softwarelist>
</softwarelists>)");
    auto& s = *f.scanner;
    s.scanFile = dir / "scans/all.xml";
    s.fixdatFile = dir / "fixdats/all.xml";
    // wholeSetMissing is left unset, so each machine has just the issue for its ROM and none for
    // the machine as a whole.
    for (const char* name : {"tape#t1", "disc#d1"}) {
        auto rom = f.view(name)->getRoms().at(0);
        f.record(name).missingRoms[rom->getName()] = rom;
    }
    s.saveOutput();

    // Lists in the order of their descriptions; the names the next fastscan
    // rebuilds into "list#name" keys.
    EXPECT_EQ(canonicalFile(dir / "scans/all.xml"), canonicalText(R"(
<kavrin>
  <settings><datfile sha1=""/><mode>split</mode><pattern/><filter/><sha1Mode>false</sha1Mode><rompaths/><samplepaths/></settings>
  <softwarelists>
    <softwarelist name="disc" description="A discs">
      <machine name="d1" softwarelist="disc"><description>D1</description><year>1981</year><manufacturer>P</manufacturer>
        <issue type="missing" media="rom" name="d.bin" size="1" crc="00000012"/></machine>
    </softwarelist>
    <softwarelist name="tape" description="B tapes">
      <machine name="t1" softwarelist="tape"><description>T1</description><year>1980</year><manufacturer>P</manufacturer>
        <issue type="missing" media="rom" name="t.bin" size="1" crc="00000011"/></machine>
    </softwarelist>
  </softwarelists>
</kavrin>)"));
    // The fixdat follows the same order of lists as the result, with each machine under the list
    // it came from.
    EXPECT_EQ(canonicalFile(dir / "fixdats/all.xml"), canonicalText(R"(
<softwarelists>
  <softwarelist name="disc" description="A discs">
    <machine name="d1"><description>D1</description><year>1981</year><publisher>P</publisher>
      <part><dataarea><rom name="d.bin" size="1" crc="00000012" sha1=""/></dataarea></part></machine>
  </softwarelist>
  <softwarelist name="tape" description="B tapes">
    <machine name="t1"><description>T1</description><year>1980</year><publisher>P</publisher>
      <part><dataarea><rom name="t.bin" size="1" crc="00000011" sha1=""/></dataarea></part></machine>
  </softwarelist>
</softwarelists>)"));
}

}  // namespace
}  // namespace kavrin::test
