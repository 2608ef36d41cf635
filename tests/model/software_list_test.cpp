/*
 * Checks how software lists become machines, from a single list to a collection completed with
 * hash files, and how opening a file chooses its kind or refuses it. The tests load inline XML,
 * excerpts or files written to a TempDir, look machines up as "list#name" and compare the logged
 * texts exactly. One CapturedLogger gathers the messages of a whole test, so the expected texts
 * stand in the order in which the files were handled.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "model/software_list.h"
#include "model_support.h"
#include "support/capture_sink.h"
#include "support/temp_dir.h"

using namespace kavrin;
using namespace kavrin::test;

namespace {

using Names = std::vector<std::string>;

// In the order of the roms, so that the result lines up with itemNames.
std::vector<std::uint64_t> romSizes(const MachinePtr& machine) {
    std::vector<std::uint64_t> sizes;
    for (const auto& rom : machine->getRoms()) sizes.push_back(rom->getSize());
    return sizes;
}

}  // namespace

// A piece without a name adds its size to the last named rom when its flag is "continue" or
// "ignore". The first piece has no rom before it and is dropped. a.bin gets 0x100000 + 0x100000 =
// 0x200000. The rom with the empty name still counts as named and gets 4 + 2 + 1 = 7: the last 1
// comes from the next dataarea, and the "load16_byte" piece of 8 adds nothing.
TEST(SoftwareList, RomPiecesTakeTheSizesOfContinueAndIgnore) {
    CapturedLogger log;
    auto datFile = loadText(R"(<softwarelist name="l" description="List">
        <software name="s"><publisher>Pub</publisher>
          <part><dataarea>
            <rom size="0x10" loadflag="continue"/>
            <rom name="a.bin" size="0x100000"/><rom size="0x100000" loadflag="continue"/>
            <rom name="" size="4"/><rom size="8" loadflag="load16_byte"/><rom size="2" loadflag="ignore"/>
          </dataarea><dataarea><rom size="1" loadflag="continue"/></dataarea>
          <diskarea><disk name="cd"/></diskarea></part>
          <part><dataarea><rom name="b.bin" size="3"/></dataarea></part>
        </software></softwarelist>)", log.logger);
    EXPECT_EQ(datFile->getType(), DatFileType::SoftwareList);
    auto s = machineOf(datFile, "l#s");
    EXPECT_EQ(itemNames(s->getRoms()), (Names{"a.bin", "", "b.bin"}));
    EXPECT_EQ(romSizes(s), (std::vector<std::uint64_t>{0x200000, 7, 3}));
    // The text is the decimal sum, although the XML gives the pieces in hexadecimal.
    EXPECT_EQ(s->getRoms()[0]->getSizeText(), "2097152");
    EXPECT_EQ(itemNames(s->getDisks()), (Names{"cd.chd"}));
    EXPECT_EQ(s->getManufacturer(), "Pub");
    EXPECT_EQ(s->getListPrefix(), "l#");
    EXPECT_EQ(s->getSoftwareListName(), "l");
    EXPECT_TRUE(s->getSamples().empty());
    EXPECT_FALSE(s->hasDeviceRefs());
    EXPECT_EQ(datFile->getSoftwareLists(), (SoftwareListMap{{"l", "List"}}));
}

TEST(SoftwareList, RealHashFileExcerpt) {
    CapturedLogger log;
    auto datFile = loadFile("hash_neogeo_excerpt.xml", log.logger);
    // sbp's fixed rom is followed by three "ignore" roms of the same size.
    auto sbp = machineOf(datFile, "neogeo#sbp");
    // Kept in a local so that begin, end and the found iterator belong to one container.
    auto roms = sbp->getRoms();
    auto fixed = std::find_if(roms.begin(), roms.end(), [](auto& r) { return r->getName() == "001-003-02b.u2"; });
    ASSERT_NE(fixed, roms.end());
    // The rom's own piece and the three ignored ones: 4 * 131072 = 524288 bytes.
    EXPECT_EQ((*fixed)->getSize(), 4u * 0x20000);
    auto clone = machineOf(datFile, "neogeo#ironclado");
    EXPECT_EQ(clone->getParent()->getFullName(), "neogeo#ironclad");
    EXPECT_EQ(namesOf(machineOf(datFile, "neogeo#ironclad")->getClones()), Names{"ironclado"});
    EXPECT_TRUE(log.sink->records().empty());
}

TEST(SoftwareList, ClonesLinkWithinTheirOwnList) {
    CapturedLogger log;
    auto datFile = loadText(R"(<softwarelists>
        <softwarelist name="a"><software name="x"/><software name="x"><description>dup</description></software>
            <software name="c" cloneof="x"/></softwarelist>
        <softwarelist name="b"><software name="x"/><software name="d" cloneof="only_in_a"/>
            <software name="e" cloneof="e"/></softwarelist>
        <softwarelist name="a" description="again"><software name="only_in_a"/></softwarelist>
        </softwarelists>)", log.logger);
    EXPECT_EQ(datFile->getType(), DatFileType::SoftwareListCollection);
    // The second x of list a is dropped as a duplicate, while the repeated list a still adds its
    // only_in_a under the same prefix.
    EXPECT_EQ(datFile->getMachineMap().size(), 6u);  // a#x, a#c, b#x, b#d, b#e, a#only_in_a
    // Empty, not "dup": the first of two items with the same name is kept.
    EXPECT_EQ(machineOf(datFile, "a#x")->getDescription(), "");
    EXPECT_EQ(machineOf(datFile, "a#c")->getParent()->getFullName(), "a#x");
    auto d = machineOf(datFile, "b#d");
    EXPECT_FALSE(d->isClone());
    EXPECT_EQ(d->getCloneOf(), "");
    // A reference to itself is dropped without a message; the one warning expected below belongs
    // to d.
    EXPECT_FALSE(machineOf(datFile, "b#e")->isClone());
    // A list without a description gets "default", and the later "again" does not replace what the
    // first element of that name set.
    EXPECT_EQ(datFile->getSoftwareLists(), (SoftwareListMap{{"a", "default"}, {"b", "default"}}));
    EXPECT_EQ(log.sink->texts(spdlog::level::warn),
              Names{"d has bad cloneof reference only_in_a -> remove parent/clone relationship"});
}

TEST(SoftwareList, CollectionTakesTheHashFilesOfMissingLists) {
    TempDir dir;
    writeFile(dir / "broken.xml", "<softwarelist name=\"broken\"><software");
    writeFile(dir / "mame.xml", "<mame><machine name=\"m\"/></mame>");
    // The key "other" is new, but the list inside is named megadriv, which the export already has.
    // This shows only once the file is parsed, hence an error and not a silent skip.
    writeFile(dir / "other.xml", R"(<softwarelist name="megadriv"><software name="dup"/></softwarelist>)");
    const HashFileMap hashFiles = {
        {"megadriv", dir / "never_read.xml"},  // the export has it: skipped silently
        {"neogeo", modelData("hash_neogeo_excerpt.xml")},
        {"broken", dir / "broken.xml"},
        {"missing", dir / "missing.xml"},
        {"mame", dir / "mame.xml"},
        {"other", dir / "other.xml"},
    };
    CapturedLogger log;
    auto datFile = openDatFile(modelData("listsoftware_excerpt.xml"), hashFiles, log.logger);
    ASSERT_TRUE(datFile);
    datFile->load(false, log.logger);
    EXPECT_EQ(datFile->getType(), DatFileType::SoftwareListCollection);
    // The export and the neogeo file; the refused hash files leave no document behind.
    EXPECT_EQ(datFile->getDocuments().size(), 2u);
    EXPECT_EQ(datFile->getMachineMap().size(), 7u);
    EXPECT_EQ(machineOf(datFile, "megadriv#ktiger")->getParent()->getName(), "twincobr");
    EXPECT_EQ(machineOf(datFile, "neogeo#ironclado")->getParent()->getName(), "ironclad");
    EXPECT_EQ(datFile->getSoftwareLists().size(), 2u);
    EXPECT_EQ(datFile->getSoftwareLists().at("megadriv"), "Sega Mega Drive/Genesis cartridges");
    // The errors follow the order of the keys (broken, mame, missing, other), not the order in
    // which the map is written above.
    EXPECT_EQ(log.sink->texts(spdlog::level::err),
              (Names{
                  "can't parse " + (dir / "broken.xml").string() + " due to Error parsing start element tag at offset 36",
                  "xml type not supported",
                  "can't parse " + (dir / "missing.xml").string() + " due to No such file or directory",
                  "hash file already in -listsoftware " + (dir / "other.xml").string(),
              }));
    EXPECT_EQ(log.sink->texts(spdlog::level::info), Names{"adding hash file for SNK Neo-Geo cartridges [neogeo]"});
}

TEST(SoftwareList, OpeningChoosesTheKindAndReportsParseFailures) {
    TempDir dir;
    // The text has 14 characters and the parser reports offset 13, the last of them.
    writeFile(dir / "bad.xml", "<mame><machine");
    CapturedLogger log;
    EXPECT_EQ(openDatFile(dir / "bad.xml", {}, log.logger), nullptr);
    EXPECT_EQ(openDatFile(dir / "none.xml", {}, log.logger), nullptr);
    // A folder or a FIFO is refused before the parser sees it: it would ask
    // for an impossible amount of memory or wait for a writer for ever.
    std::filesystem::create_directories(dir / "folder.xml");
    ASSERT_EQ(::mkfifo((dir / "pipe.xml").c_str(), 0600), 0);
    // A regular file, so it gets as far as the parser, which finds no element in it.
    writeFile(dir / "empty.xml", "");
    for (const char* name : {"folder.xml", "pipe.xml", "empty.xml"})
        EXPECT_EQ(openDatFile(dir / name, {}, log.logger), nullptr) << name;
    EXPECT_EQ(log.sink->texts(spdlog::level::err),
              (Names{"can't parse " + (dir / "bad.xml").string() + " due to Error parsing start element tag at offset 13",
                     "can't parse " + (dir / "none.xml").string() + " due to No such file or directory",
                     "can't parse " + (dir / "folder.xml").string() + " due to Is a directory",
                     "can't parse " + (dir / "pipe.xml").string() + " due to not a regular file (a FIFO)",
                     "can't parse " + (dir / "empty.xml").string() + " due to No document element found at offset 0"}));
    // The kind comes from the document element, so it is known without a call to load.
    EXPECT_EQ(openDatFile(modelData("listxml_excerpt.xml"), {}, log.logger)->getType(), DatFileType::Standard);
    EXPECT_EQ(openDatFile(modelData("hash_neogeo_excerpt.xml"), {}, log.logger)->getType(),
              DatFileType::SoftwareList);
}
