// Where sets that were not found on disk are placed.
#include <gtest/gtest.h>

#include "report_support.h"
#include "scanner/path_statistics.h"

namespace kavrin::test {
namespace {

// Ten machines have ROMs, all but "hdb", which has only a disk. "game1" takes ROMs from "bios1"
// and is thereby its user; "pacc" is the clone of "pac".
const char* kDat = R"(<?xml version="1.0"?>
<mame build="t">
  <machine name="bios1" isbios="yes"><description>bios1</description><rom name="b1" size="1" crc="00000001"/></machine>
  <machine name="bios2" isbios="yes"><description>bios2</description><rom name="b2" size="1" crc="00000002"/></machine>
  <machine name="bios3" isbios="yes"><description>bios3</description><rom name="b3" size="1" crc="00000003"/></machine>
  <machine name="game1" romof="bios1"><description>game1</description><rom name="g1" size="1" crc="00000004"/></machine>
  <machine name="a"><description>a</description><rom name="a" size="1" crc="00000005"/></machine>
  <machine name="b"><description>b</description><rom name="b" size="1" crc="00000006"/></machine>
  <machine name="c"><description>c</description><rom name="c" size="1" crc="00000007"/></machine>
  <machine name="pac"><description>pac</description><rom name="p" size="1" crc="00000008"/></machine>
  <machine name="pacc" cloneof="pac" romof="pac"><description>pacc</description><rom name="pc" size="1" crc="00000009"/></machine>
  <machine name="hda"><description>hda</description><rom name="h" size="1" crc="0000000a"/>
    <disk name="hda" sha1="1111111111111111111111111111111111111111"/></machine>
  <machine name="hdb"><description>hdb</description><disk name="hdb" sha1="2222222222222222222222222222222222222222"/></machine>
</mame>)";

// The reference s is bound to the scanner inside f, so f must stay declared before it. Each test
// gets its own fixture and starts with empty path maps.
class PreferredPaths : public ::testing::Test {
protected:
    ScannerFixture f{kDat};
    Scanner& s = *f.scanner;
};

TEST_F(PreferredPaths, OneRomPathTakesEverySet) {
    s.romPaths = {"/r1"};
    s.preferredRomPaths = {{"a", "/r1"}};
    s.determinePreferredPaths();
    EXPECT_EQ(s.preferredRomPaths.size(), 10u);  // every set with roms
    for (const auto& [name, path] : s.preferredRomPaths) EXPECT_EQ(path, "/r1") << name;
    // Both sets with disks get an entry, even "hdb", which is absent from the ROM map.
    EXPECT_EQ(s.preferredDiskPaths, (PreferredPathMap{{"hda", "/r1"}, {"hdb", "/r1"}}));
    EXPECT_TRUE(s.preferredSamplePaths.empty());
}

// Without any found set there is nothing to count, so the order of romPaths decides for ROMs, bios
// sets and disks alike.
TEST_F(PreferredPaths, NothingFoundGivesTheFirstRomPath) {
    s.romPaths = {"/r1", "/r2"};
    s.determinePreferredPaths();
    EXPECT_EQ(s.preferredRomPaths.at("c"), "/r1");
    EXPECT_EQ(s.preferredRomPaths.at("bios1"), "/r1");
    EXPECT_EQ(s.preferredDiskPaths.at("hdb"), "/r1");
}

TEST_F(PreferredPaths, TiesPreferThePathWithoutChdsAndChdsGoWhereAllOthersLie) {
    s.romPaths = {"/r1", "/r2"};
    // One ROM set lies in each path, a tie. Only /r1 also holds a CHD, so "c" goes to /r2, while
    // "hdb" joins "hda" in /r1.
    s.preferredRomPaths = {{"a", "/r1"}, {"b", "/r2"}};
    s.preferredDiskPaths = {{"hda", "/r1"}};
    s.determinePreferredPaths();
    EXPECT_EQ(s.preferredRomPaths.at("c"), "/r2");
    EXPECT_EQ(s.preferredRomPaths.at("a"), "/r1");  // found sets keep their place
    EXPECT_EQ(s.preferredDiskPaths.at("hdb"), "/r1");
    EXPECT_EQ(s.preferredDiskPaths.at("hda"), "/r1");
}

TEST_F(PreferredPaths, BiosSetsFollowOtherBiosSetsThenTheirUsers) {
    s.romPaths = {"/r1", "/r2"};
    // The only bios set found lies in /r2, so "bios2" is expected beside it.
    s.preferredRomPaths = {{"bios1", "/r2"}, {"a", "/r1"}, {"b", "/r2"}};
    s.determinePreferredPaths();
    EXPECT_EQ(s.preferredRomPaths.at("bios2"), "/r2");

    // Bios sets in both paths: a bios goes where its users lie.
    s.preferredRomPaths = {{"bios2", "/r1"}, {"bios3", "/r2"}, {"game1", "/r2"}, {"a", "/r1"}, {"b", "/r2"}};
    // The first call has filled in places for "hda" and "hdb"; left there, they would pass for
    // found disks in the second call. The ROM map needs no clearing because it is assigned anew.
    s.preferredDiskPaths.clear();
    s.determinePreferredPaths();
    EXPECT_EQ(s.preferredRomPaths.at("bios1"), "/r2");
}

TEST_F(PreferredPaths, RelativesDecideWithoutDestination) {
    s.romPaths = {"/r1", "/r2"};
    // Two of three sets lie in /r2, so plain counting would send "pacc" there; the parent in /r1
    // has to outweigh that.
    s.preferredRomPaths = {{"a", "/r2"}, {"b", "/r2"}, {"pac", "/r1"}};
    PathStatistics statistics;
    s.collectPathStatistics(s.preferredRomPaths, statistics);
    EXPECT_EQ(statistics.mostUsedPath, "/r2");
    EXPECT_EQ(s.determinePreferredRomPath(f.view("pacc"), statistics, false), "/r1");  // the parent's place

    s.preferredRomPaths = {{"a", "/r1"}, {"b", "/r1"}, {"pacc", "/r2"}};
    // A separate object keeps the counts of the first half out of the second, where /r1 leads by
    // two to one and the clone in /r2 still decides.
    PathStatistics second;
    s.collectPathStatistics(s.preferredRomPaths, second);
    EXPECT_EQ(s.determinePreferredRomPath(f.view("pac"), second, false), "/r2");  // its clone's place
}

TEST_F(PreferredPaths, DestinationFolderHighestHeldLevelWins) {
    s.romPaths = {"/r1", "/r2"};
    s.samplePaths = {"/s1", "/s2"};
    s.preferredRomPaths = {{"a", "/r1"}, {"b", "/r2"}};
    auto& builder = *s.viewBuilder;
    builder.destinations["c"] = "a/b";
    // Folder keys are built level by level from the destination: "a/b" gives "./a/" and "./a/b/".
    // The flag beside each path is true for a sample path and false for a ROM path.
    builder.destinationFolders["./a/"] = {{"/s2", true}, {"/r1", false}};
    builder.destinationFolders["./a/b/"] = {{"/r2", false}};
    PathStatistics statistics;
    s.collectPathStatistics(s.preferredRomPaths, statistics);
    // Both levels name a ROM path, /r1 at "./a/" and /r2 at "./a/b/"; the outer one wins. The
    // counts are tied at one set each.
    EXPECT_EQ(s.determinePreferredRomPath(f.view("c"), statistics, false), "/r1");
    PathStatistics samples;
    s.preferredSamplePaths = {{"a", "/s1"}, {"b", "/s2"}};
    s.collectPathStatistics(s.preferredSamplePaths, samples);
    // The same level "./a/" also lists /s2, and its flag makes it the answer for samples only.
    EXPECT_EQ(s.determinePreferredSamplePath(f.view("c"), samples), "/s2");
}

}  // namespace
}  // namespace kavrin::test
