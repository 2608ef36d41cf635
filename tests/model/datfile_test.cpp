/*
 * Loads small XML listings through the DAT loader and compares the linked machines with the names,
 * links and texts expected of them. Each load writes into the parsed document and logs through a
 * capturing sink, so one run shows the repaired attributes, the links between machines and the
 * warnings. Warnings are compared as whole ordered lists, which pins their wording, their number
 * and the order of the repair steps. Links hold copies taken at a certain moment of the load, so
 * some expected values depend on the order of machines in the listing. The closing tests load very
 * long clone lists and chains, and compare a load with and without the unread elements.
 */
#include <gtest/gtest.h>
#include <sstream>

#include "support/capture_sink.h"
#include "model/datfile.h"
#include "model_support.h"

using namespace kavrin;
using namespace kavrin::test;

namespace {

std::vector<std::string> warnings(CapturedLogger& log) { return log.sink->texts(spdlog::level::warn); }

// The cast is unchecked, so this holds only for machines that really are MachineStandard. It hands
// out the element itself, which lets a test see raw attributes that the getters would hide.
pugi::xml_node elementOf(const MachinePtr& machine) {
    return static_cast<const MachineStandard&>(*machine).getElement();
}

// Walks all attributes because pugixml allows several with one name and a lookup by name gives
// just the first, so a doubled attribute would go unnoticed.
int attributeCount(pugi::xml_node node, const char* name) {
    int count = 0;
    for (auto attribute : node.attributes())
        if (std::string(attribute.name()) == name) ++count;
    return count;
}

}  // namespace

TEST(DatFileLoad, KeysTypesAndSoftwareListEntry) {
    CapturedLogger log;
    auto datFile = loadText(R"(<mame build="0.251"><machine name="a"/><machine name="b"/>
        <machine name="a"><description>second</description></machine></mame>)", log.logger);
    EXPECT_EQ(datFile->getType(), DatFileType::Standard);
    EXPECT_EQ(datFile->getMachineMap().size(), 2u);  // the second "a" is dropped silently
    // The empty text proves which "a" was kept: the first has no description, while the dropped
    // one would have given "second".
    EXPECT_EQ(machineOf(datFile, "a")->getDescription(), "");
    EXPECT_EQ(namesOf(datFile->machineList()), (std::vector<std::string>{"a", "b"}));
    // The build value serves as both key and value of the single entry. A root without a build, or
    // no root at all, gives "default" for both, as the two later loads show.
    EXPECT_EQ(datFile->getSoftwareLists(), (SoftwareListMap{{"0.251", "0.251"}}));
    EXPECT_TRUE(log.sink->records().empty());

    auto games = loadText(R"(<datafile><machine name="x"/><game name="g"/></datafile>)", log.logger);
    EXPECT_EQ(namesOf(games->machineList()), std::vector<std::string>{"g"});  // "game" wins when present
    EXPECT_EQ(games->getSoftwareLists(), (SoftwareListMap{{"default", "default"}}));

    // A document without a root element must load without failing and still get its default
    // software list entry.
    auto empty = makeDatFile(std::make_shared<pugi::xml_document>());
    empty->load(false, log.logger);
    EXPECT_TRUE(empty->getMachineMap().empty());
    EXPECT_EQ(empty->getSoftwareLists(), (SoftwareListMap{{"default", "default"}}));
}

TEST(DatFileLoad, IdenticallyNamedRomsAndDisksGetTheirHash) {
    CapturedLogger log;
    auto datFile = loadText(R"(<mame>
        <machine name="m">
            <rom name="a.bin" sha1="11"/><rom name="a.bin" sha1="22"/><rom name="a.bin" sha1="11"/>
            <rom name="b.bin"/><rom name="b.bin" sha1="33"/>
            <disk name="hd" sha1="44"/><disk name="hd.chd" sha1="55"/>
        </machine>
        <machine name="n"><rom name="a.bin" sha1="99"/></machine></mame>)", log.logger);
    auto m = machineOf(datFile, "m");
    // The first rom of a name keeps it, and a later one is renamed to name_sha1 only if its hash
    // differs. So the third a.bin, with 11 like the first, stays as it is. A missing hash counts
    // as different: b.bin without sha1 makes the one with 33 become b.bin_33.
    EXPECT_EQ(itemNames(m->getRoms()), (std::vector<std::string>{"a.bin", "a.bin_22", "a.bin", "b.bin", "b.bin_33"}));
    // Disk names are compared as they read, so "hd" and "hd.chd" clash as hd.chd. The second is
    // stored as hd.chd_55, and reading it adds the extension once more, since that text does not
    // end in .chd.
    EXPECT_EQ(itemNames(m->getDisks()), (std::vector<std::string>{"hd.chd", "hd.chd_55.chd"}));
    // Names are compared within one machine only: a.bin in n has another hash than those in m and
    // still keeps its name.
    EXPECT_EQ(itemNames(machineOf(datFile, "n")->getRoms()), std::vector<std::string>{"a.bin"});
    EXPECT_EQ(warnings(log), (std::vector<std::string>{
                                 "m has identically named roms with different hashes a.bin -> rename to a.bin_22",
                                 "m has identically named roms with different hashes b.bin -> rename to b.bin_33",
                                 "m has identically named disks with different hasheshd.chd -> rename to hd.chd_55",
                             }));
}

TEST(DatFileLoad, ParentsClonesAndBadCloneOf) {
    CapturedLogger log;
    // The clone stands before its parent here, so linking has to wait until all machines of the
    // listing are known by name.
    auto datFile = loadText(R"(<mame>
        <machine name="c" cloneof="p" romof="p"/>
        <machine name="p"/>
        <machine name="orphan" cloneof="gone"/></mame>)", log.logger);
    auto parent = machineOf(datFile, "p");
    auto clone = machineOf(datFile, "c");
    EXPECT_EQ(namesOf(parent->getClones()), std::vector<std::string>{"c"});
    EXPECT_EQ(clone->getParent()->getName(), "p");
    EXPECT_EQ(namesOf(clone->getDependencies()), std::vector<std::string>{"p"});

    auto orphan = machineOf(datFile, "orphan");
    EXPECT_FALSE(orphan->isClone());
    // The bad reference is emptied as well as left unlinked, so isClone and getCloneOf agree that
    // the machine stands alone.
    EXPECT_EQ(orphan->getCloneOf(), "");
    EXPECT_EQ(orphan->getParent(), nullptr);
    EXPECT_EQ(warnings(log), std::vector<std::string>{
                                 "orphan has bad cloneof reference gone -> remove parent/clone relationship"});
}

TEST(DatFileLoad, DeviceNamingItsBiosThroughRomOf) {
    CapturedLogger log;
    auto datFile = loadText(R"(<mame>
        <machine name="bios" isbios="yes"><rom name="b.rom"/></machine>
        <machine name="dev" isdevice="yes" romof="bios"><rom name="b.rom" merge="b.rom"/></machine>
        <machine name="dev2" isdevice="yes" cloneof="gone" romof="bios"/>
        <machine name="dev3" isdevice="yes" romof="missing"/></mame>)", log.logger);
    // A device without cloneof takes its romof as the parent, provided that machine exists. The
    // bios therefore lists dev as a clone, and it is dev's parent, dependency and bios at once.
    auto dev = machineOf(datFile, "dev");
    EXPECT_TRUE(dev->isClone());
    EXPECT_EQ(dev->getCloneOf(), "bios");
    EXPECT_EQ(dev->getParent()->getName(), "bios");
    EXPECT_EQ(namesOf(machineOf(datFile, "bios")->getClones()), (std::vector<std::string>{"dev", "dev2"}));
    EXPECT_EQ(namesOf(dev->getDependencies()), std::vector<std::string>{"bios"});
    EXPECT_EQ(dev->getBios()->getName(), "bios");

    // The emptied cloneof is set again, not doubled: the device becomes a clone.
    auto dev2 = machineOf(datFile, "dev2");
    EXPECT_EQ(attributeCount(elementOf(dev2), "cloneof"), 1);
    EXPECT_EQ(dev2->getCloneOf(), "bios");
    EXPECT_TRUE(dev2->isClone());

    // With romof pointing nowhere there is no parent to take, so romof is emptied. The device
    // warning is the only one for dev3: the one about merge information, given for other machines
    // with a bad romof, does not follow.
    auto dev3 = machineOf(datFile, "dev3");
    EXPECT_EQ(dev3->getRomOf(), "");
    EXPECT_EQ(dev3->getParent(), nullptr);
    EXPECT_EQ(warnings(log), (std::vector<std::string>{
                                 "dev2 has bad cloneof reference gone -> remove parent/clone relationship",
                                 "device dev3 has bad romof reference missing -> remove device parent/clone relationship",
                             }));
}

TEST(DatFileLoad, SampleParentsAreMadeAndCompleted) {
    const std::string xml = R"(<mame>
        <machine name="a" sampleof="shared"><sample name="x.wav"/><sample name="y"/></machine>
        <machine name="b" sampleof="shared"><sample name="y"/><sample name="z.flac"/></machine>
        <machine name="empty"/>
        <machine name="c" sampleof="empty"><sample name="s"/></machine></mame>)";
    CapturedLogger log;
    auto datFile = loadText(xml, log.logger);
    auto shared = machineOf(datFile, "shared");
    EXPECT_EQ(shared->getDescription(), "shared [generated]");
    // The made set collects the samples of all machines that name it, in listing order and each
    // name once: x and y come from a, then only z from b, because y is already there. Extensions
    // are gone from the names.
    EXPECT_EQ(itemNames(shared->getSamples()), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(namesOf(shared->getSampleClones()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(machineOf(datFile, "a")->getSampleParent()->getName(), "shared");
    // An existing sample parent is completed in the same way: "empty" has no samples of its own
    // and receives s from c.
    EXPECT_EQ(itemNames(machineOf(datFile, "empty")->getSamples()), std::vector<std::string>{"s"});
    // A generated machine goes to the end of the list, after those of the listing, so the order of
    // the others does not change.
    EXPECT_EQ(datFile->machineList().back()->getName(), "shared");

    // The generated set stays in the document.
    auto root = datFile->getDocuments().front()->document_element();
    EXPECT_EQ(std::string(root.last_child().attribute("name").value()), "shared");
    // Only the first reference to a missing set warns. When b is handled, "shared" already exists,
    // so b adds its samples without a message.
    EXPECT_EQ(warnings(log), (std::vector<std::string>{
                                 "a has bad sampleof reference shared -> sample-only set was added",
                                 "empty is sample parent but misses samples -> samples were added",
                             }));

    // The same listing that warned twice above must stay quiet when the last argument is true.
    // Just the warn level is looked at, so other records would not fail this.
    CapturedLogger quietLog;
    loadText(xml, quietLog.logger, true);
    EXPECT_TRUE(warnings(quietLog).empty());
}

TEST(DatFileLoad, RomOfChainsGiveDependenciesAndBios) {
    CapturedLogger log;
    auto datFile = loadText(R"(<mame>
        <machine name="c" cloneof="p" romof="p"/>
        <machine name="p" romof="bios"/>
        <machine name="bios" isbios="yes"/>
        <machine name="bios2" isbios="yes" romof="bios"/></mame>)", log.logger);
    auto clone = machineOf(datFile, "c");
    // The chain is followed through p to its end, nearest set first, so c also depends on the bios
    // that only p names. The bios found on that way becomes the bios of c itself.
    EXPECT_EQ(namesOf(clone->getDependencies()), (std::vector<std::string>{"p", "bios"}));
    EXPECT_EQ(clone->getBios()->getName(), "bios");
    // Its parent copy was taken before the parent got its bios link.
    EXPECT_EQ(clone->getParent()->getBios(), nullptr);
    EXPECT_EQ(machineOf(datFile, "p")->getBios()->getName(), "bios");
    // A bios with a romof gets nothing from it.
    EXPECT_TRUE(machineOf(datFile, "bios2")->getDependencies().empty());
    EXPECT_FALSE(machineOf(datFile, "bios2")->hasBios());
    EXPECT_TRUE(warnings(log).empty());
}

TEST(DatFileLoad, RomOfLoopRemovesMergeInformation) {
    CapturedLogger log;
    auto datFile = loadText(R"(<mame>
        <machine name="a" romof="b"><rom name="r1" merge="x"/></machine>
        <machine name="b" romof="a"/></mame>)", log.logger);
    auto a = machineOf(datFile, "a");
    // The walk from a goes b, a, b and stops when b turns up a second time; the repeated entries
    // stay in the list. The warning names b, the set reached twice, while the romof that gets
    // emptied is that of a, where the walk began.
    EXPECT_EQ(namesOf(a->getDependencies()), (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_EQ(a->getRomOf(), "");
    EXPECT_EQ(a->getRoms()[0]->getMerge(), "");  // no cloneof: every merge is cleared
    // By the time b is walked, a has no romof any more, so the chain is just a and no second
    // warning appears.
    EXPECT_EQ(namesOf(machineOf(datFile, "b")->getDependencies()), std::vector<std::string>{"a"});
    EXPECT_EQ(warnings(log), std::vector<std::string>{"b has bad romof reference a -> remove merge information"});
}

TEST(DatFileLoad, BadRomOfClearsMergesThatTheParentCannotGive) {
    CapturedLogger log;
    // The romof is bad but the cloneof is good, so each merge is tested against p. "shared" and d1
    // exist there and stay; "lost" and d2 do not and are cleared; "own" had no merge to begin
    // with.
    auto datFile = loadText(R"(<mame>
        <machine name="p"><rom name="shared"/><disk name="d1"/></machine>
        <machine name="c" cloneof="p" romof="gone">
            <rom name="shared" merge="shared"/><rom name="lost" merge="lost"/><rom name="own"/>
            <disk name="d1" merge="d1"/><disk name="d2" merge="d2"/>
        </machine></mame>)", log.logger);
    auto clone = machineOf(datFile, "c");
    EXPECT_EQ(clone->getRomOf(), "");
    std::vector<std::string> romMerges, diskMerges;
    for (const auto& rom : clone->getRoms()) romMerges.push_back(rom->getMerge());
    for (const auto& disk : clone->getDisks()) diskMerges.push_back(disk->getMerge());
    // Cleared, not set to a value: the rom stays a member of the clone's own set.
    EXPECT_EQ(romMerges, (std::vector<std::string>{"shared", "", ""}));
    EXPECT_EQ(diskMerges, (std::vector<std::string>{"d1", ""}));
    EXPECT_EQ(warnings(log), std::vector<std::string>{"c has bad romof reference gone -> remove merge information"});
}

TEST(DatFileLoad, DevicesAndTheirDependencies) {
    CapturedLogger log;
    auto datFile = loadText(R"(<mame>
        <machine name="m" romof="bios">
            <device_ref name="zdev"/><device_ref name="adev"/><device_ref name="nodev"/>
        </machine>
        <machine name="bios" isbios="yes"/>
        <machine name="zdev" isdevice="yes"><device_ref name="inner"/><device_ref name="innermissing"/></machine>
        <machine name="adev" isdevice="yes" romof="adevbase"/>
        <machine name="adevbase" isdevice="yes"/>
        <machine name="inner" isdevice="yes"/></mame>)", log.logger);
    auto m = machineOf(datFile, "m");
    EXPECT_EQ(namesOf(m->getDevices()), (std::vector<std::string>{"adev", "zdev"}));  // ref order, sorted
    // The romof chain comes first, then the devices together with what they need in turn, here in
    // name order. adevbase gets in through the romof of adev, and inner through the device
    // reference of zdev.
    EXPECT_EQ(namesOf(m->getDependencies()),
              (std::vector<std::string>{"bios", "adev", "adevbase", "inner", "zdev"}));
    EXPECT_EQ(m->getBios()->getName(), "bios");
    // The text names the machine being resolved, not the one that holds the reference:
    // innermissing belongs to zdev but is reported under m too. Repeats count, so a change in how
    // often references are resolved shows up here.
    EXPECT_EQ(warnings(log), (std::vector<std::string>{
                                 "m has bad device reference nodev -> no device assigned",
                                 "m has bad device reference innermissing -> no device assigned",
                                 "m has bad device reference nodev -> no device assigned",
                                 "zdev has bad device reference innermissing -> no device assigned",
                                 "zdev has bad device reference innermissing -> no device assigned",
                             }));
}

TEST(DatFileLoad, RealExcerptLinksFamilies) {
    CapturedLogger log;
    auto datFile = loadFile("listxml_excerpt.xml", log.logger);
    EXPECT_EQ(datFile->getMachineMap().size(), 53u);
    // No record at any level means that the references in the excerpt resolve within it. Taking a
    // machine out of that data may bring warnings and change the count above.
    EXPECT_TRUE(log.sink->records().empty());

    auto pacman = machineOf(datFile, "pacman");
    EXPECT_EQ(pacman->getParent()->getName(), "puckman");
    EXPECT_EQ(namesOf(pacman->getDevices()),
              (std::vector<std::string>{"gfxdecode", "ls259", "namco", "palette", "screen", "speaker", "watchdog",
                                        "z80"}));
    // Puckman leads as the romof set, and the devices follow in the same sorted order as in
    // getDevices.
    EXPECT_EQ(namesOf(pacman->getDependencies()),
              (std::vector<std::string>{"puckman", "gfxdecode", "ls259", "namco", "palette", "screen", "speaker",
                                        "watchdog", "z80"}));
    EXPECT_EQ(machineOf(datFile, "tmosh")->getBios()->getName(), "konamigv");
    EXPECT_EQ(namesOf(machineOf(datFile, "astrof")->getSampleClones()),
              (std::vector<std::string>{"afire", "sstarbtl"}));
    auto keyboard = machineOf(datFile, "a500kbd_us");
    EXPECT_EQ(keyboard->getCloneOf(), "a2000kbd_us");
    EXPECT_EQ(namesOf(machineOf(datFile, "a2000kbd_us")->getClones()), std::vector<std::string>{"a500kbd_us"});
}

TEST(DatFileLoad, ManyClonesOfOneParent) {
    // Every clone link is taken while the parent keeps changing; loading and
    // releasing must stay linear and must not recurse through the links.
    const int clones = 50000;
    // The parent names itself in sampleof. That must not make it its own sample clone, so the
    // sample clone count below is exactly 50000 and not 50001.
    std::string xml = "<mame><machine name=\"p\" sampleof=\"p\"><sample name=\"s\"/></machine>";
    for (int i = 0; i < clones; ++i)
        xml += "<machine name=\"c" + std::to_string(i) + "\" cloneof=\"p\" romof=\"p\" sampleof=\"p\"/>";
    xml += "</mame>";
    CapturedLogger log;
    auto datFile = loadText(xml, log.logger);
    auto parent = machineOf(datFile, "p");
    auto list = parent->getClones();
    ASSERT_EQ(list.size(), static_cast<std::size_t>(clones));
    // Clones stay in listing order, so the ends of the list are the first and the last one
    // written.
    EXPECT_EQ(list.front()->getName(), "c0");
    EXPECT_EQ(list.back()->getName(), "c" + std::to_string(clones - 1));
    EXPECT_EQ(parent->getSampleClones().size(), static_cast<std::size_t>(clones));
    // A clone's parent copy holds the clones the parent had at that moment.
    EXPECT_EQ(machineOf(datFile, "c9")->getParent()->getClones().size(), 10u);
    EXPECT_TRUE(log.sink->records().empty());
}

TEST(DatFileLoad, LongRomOfChainsShareTheirLinks) {
    // A romof chain of 20,000 sets ending in a bios, listed from either end,
    // and a loop of as many: each machine gets the whole chain after it,
    // without one walk per machine over all of it.
    const int length = 20000;
    auto name = [](int i) { return "m" + std::to_string(i); };
    auto chainXml = [&](bool fromTheBios, bool loop, bool missing = false) {
        std::string xml = "<mame>";
        for (int k = 0; k < length; ++k) {
            // Counts down when the bios comes first, so m19999 is written first and m0 last. The
            // romof links are the same either way; only the order in which the loader meets the
            // machines changes.
            int i = fromTheBios ? length - 1 - k : k;
            xml += "<machine name=\"" + name(i) + "\"";
            // Each machine points to the next number. Only m19999 has none, and it decides how the
            // chain ends: back to m0, at a set that does not exist, or as the bios. A loop goes
            // before a missing end if both are asked for.
            if (i + 1 < length)
                xml += " romof=\"" + name(i + 1) + "\"";
            else
                xml += loop ? " romof=\"" + name(0) + "\"" : missing ? " romof=\"missing\"" : " isbios=\"yes\"";
            xml += "/>";
        }
        return xml + "</mame>";
    };
    for (bool fromTheBios : {false, true}) {
        CapturedLogger log;
        auto datFile = loadText(chainXml(fromTheBios, false), log.logger);
        // Start, middle and last but one. The bios itself is left out because nothing follows it,
        // and front and back need a list that is not empty.
        for (int i : {0, length / 2, length - 2}) {
            auto dependencies = machineOf(datFile, name(i))->getDependencies();
            // The machines after i are counted: for i = 10000 that is 19999 - 10000 = 9999. A
            // wrong size ends the test here, before the list is read.
            ASSERT_EQ(dependencies.size(), static_cast<std::size_t>(length - 1 - i)) << i;
            EXPECT_EQ(dependencies.front()->getName(), name(i + 1));
            EXPECT_EQ(dependencies.back()->getName(), name(length - 1));
            EXPECT_EQ(machineOf(datFile, name(i))->getBios()->getName(), name(length - 1));
        }
        EXPECT_TRUE(log.sink->records().empty());
    }
    // The loop is found once, by the first machine (m1 is reached twice); its
    // romof is cleared and every later chain ends at it.
    CapturedLogger log;
    auto datFile = loadText(chainXml(false, true), log.logger);
    EXPECT_EQ(warnings(log), std::vector<std::string>{"m1 has bad romof reference m2 -> remove merge information"});
    // From m0 the walk lists m1 to m19999, which are 19999 entries, then m0 and m1 again, which
    // makes 20001. The second m1 is what stops it.
    EXPECT_EQ(machineOf(datFile, "m0")->getDependencies().size(), static_cast<std::size_t>(length + 1));
    auto dependencies = machineOf(datFile, "m1")->getDependencies();
    // m0 has lost its romof by now, so the chain from m1 runs over m2 to m19999 and ends with m0:
    // 19999 entries.
    ASSERT_EQ(dependencies.size(), static_cast<std::size_t>(length - 1));
    EXPECT_EQ(dependencies.back()->getName(), "m0");

    // A chain that ends at a missing set: every machine is repaired in turn,
    // each still with the chain it had when its turn came.
    CapturedLogger brokenLog;
    auto broken = loadText(chainXml(false, false, true), brokenLog.logger);
    // m0 is handled first and only its own romof is emptied, so the walk from m1 still runs to the
    // missing end, and so on down to m19999. That gives one warning for each of the 20000
    // machines.
    EXPECT_EQ(warnings(brokenLog).size(), static_cast<std::size_t>(length));
    for (int i : {0, length / 2, length - 2}) {
        auto chain = machineOf(broken, name(i))->getDependencies();
        // The missing name takes no place in the list, so the size is the same as in the chain
        // that ends in a bios.
        ASSERT_EQ(chain.size(), static_cast<std::size_t>(length - 1 - i)) << i;
        EXPECT_EQ(chain.back()->getName(), name(length - 1));
        EXPECT_EQ(machineOf(broken, name(i))->getRomOf(), "");
        EXPECT_FALSE(machineOf(broken, name(i))->hasBios());
    }
}

// What no machine reads goes before the load; the machines read the same.
TEST(DatFileLoad, DroppingUnreadElementsKeepsWhatMachinesRead) {
    const std::string listing = R"(<mame build="b"><header><name>kept</name></header>
        <machine name="p" sourcefile="p.cpp" isbios="yes"><description>P</description><year>1990</year>
            <manufacturer>M</manufacturer><biosset name="b1" description="B1"/>
            <rom name="p.bin" size="4" crc="01020304" sha1="aa" region="maincpu" offset="0"/>
            <device_ref name="d"/><chip type="cpu" tag="maincpu" name="Z80" clock="4000000"/>
            <display tag="screen" type="raster" rotate="0"/><sound channels="1"/>
            <input players="2"><control type="joy" player="1" buttons="2"/></input>
            <dipswitch name="Lives" tag="DSW" mask="3"><diplocation name="SW1" number="1"/>
                <dipvalue name="3" value="0" default="yes"/></dipswitch>
            <disk name="hd" sha1="bb" merge="hd"/><sample name="s1"/>
            <port tag=":IN0"><analog mask="1"/></port><driver status="good"/><feature type="sound"/>
        </machine>
        <machine name="c" cloneof="p" romof="p"><description>C</description>
            <rom name="p.bin" merge="p.bin" size="4" crc="01020304" sha1="aa"/>
            <slot name="s"><slotoption name="o" devname="d"/></slot><ramoption name="1M" default="1">1048576</ramoption>
        </machine>
        <machine name="d" isdevice="yes"><description>D</description><rom name="d.bin" size="1" crc="05" sha1="cc"/></machine>
        </mame>)";
    auto dropped = parseText(listing);
    // Changes the document in place. The same tree is printed here and loaded further down, so the
    // print must come first, before a load can write into it.
    dropUnreadElements(*dropped);
    std::ostringstream text;
    // The raw format adds no indentation or line breaks, so the text can be compared exactly. The
    // header keeps its child, and the attributes of kept elements stay, even those such as region
    // and offset.
    dropped->print(text, "", pugi::format_raw);
    EXPECT_EQ(text.str(),
              R"(<mame build="b"><header><name>kept</name></header>)"
              R"(<machine name="p" sourcefile="p.cpp" isbios="yes"><description>P</description><year>1990</year>)"
              R"(<manufacturer>M</manufacturer>)"
              R"(<rom name="p.bin" size="4" crc="01020304" sha1="aa" region="maincpu" offset="0"/>)"
              R"(<device_ref name="d"/><disk name="hd" sha1="bb" merge="hd"/><sample name="s1"/></machine>)"
              R"(<machine name="c" cloneof="p" romof="p"><description>C</description>)"
              R"(<rom name="p.bin" merge="p.bin" size="4" crc="01020304" sha1="aa"/></machine>)"
              R"(<machine name="d" isdevice="yes"><description>D</description>)"
              R"(<rom name="d.bin" size="1" crc="05" sha1="cc"/></machine></mame>)");

    CapturedLogger log;
    // Parses the listing afresh, because the first tree has already lost elements and a load may
    // change the document it works on. The two loads must not share one.
    auto whole = makeDatFile(parseText(listing));
    whole->load(false, log.logger);
    auto lean = makeDatFile(dropped);
    lean->load(false, log.logger);
    // The three cover a bios that is also a parent, a clone with a merged rom, and a device
    // reached through a reference.
    for (const auto* name : {"p", "c", "d"}) {
        auto before = machineOf(whole, name), after = machineOf(lean, name);
        EXPECT_EQ(itemNames(after->getRoms()), itemNames(before->getRoms())) << name;
        EXPECT_EQ(itemNames(after->getDisks()), itemNames(before->getDisks())) << name;
        EXPECT_EQ(itemNames(after->getSamples()), itemNames(before->getSamples())) << name;
        EXPECT_EQ(namesOf(after->getDependencies()), namesOf(before->getDependencies())) << name;
        EXPECT_EQ(after->getDescription() + after->getYear() + after->getManufacturer(),
                  before->getDescription() + before->getYear() + before->getManufacturer());
    }

    // Software lists have no such elements: they stay as they are.
    const std::string list = R"(<softwarelist name="l"><software name="s"><description>S</description>)"
                             R"(<info name="serial" value="1"/><part name="cart" interface="c">)"
                             R"(<feature name="f" value="v"/><dataarea name="rom" size="1">)"
                             R"(<rom name="s.bin" size="1" crc="01" sha1="dd"/></dataarea></part></software>)"
                             R"(</softwarelist>)";
    // The feature element is dropped below a machine but has to survive here below a software
    // part, so the name of an element alone cannot decide what goes.
    auto software = parseText(list);
    dropUnreadElements(*software);
    std::ostringstream listText;
    software->print(listText, "", pugi::format_raw);
    std::ostringstream original;
    // The expected text goes through the same parser and writer as the other, so differences in
    // spacing or quoting cannot cause a failure; only dropped elements can.
    parseText(list)->print(original, "", pugi::format_raw);
    EXPECT_EQ(listText.str(), original.str());
}
