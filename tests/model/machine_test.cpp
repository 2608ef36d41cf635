/*
 * Checks the machine, rom, disk and sample objects directly over parsed elements, without running
 * a load. These objects read and write the XML element they stand on, so the document has to
 * outlive them and a change made through one is seen by the others. Only the links between
 * machines, such as clones and bios, are kept outside the element, and linkCopy freezes them at
 * one moment.
 */
#include <gtest/gtest.h>

#include "model/machine.h"
#include "model_support.h"

using namespace kavrin;
using namespace kavrin::test;

namespace {

// Gives the first child of the root with that name, or an empty pugixml handle if there is none;
// reading from an empty handle gives empty values and does not fail.
pugi::xml_node firstElement(const DocumentPtr& document, const char* name) {
    return document->document_element().child(name);
}

}  // namespace

TEST(Machine, ReadsAttributesAndChildrenLive) {
    auto document = parseText(R"(<mame><machine name="m" sourcefile="s.cpp" cloneof="p" romof="p" sampleof="m"
        isbios="Yes" isdevice="yes" ismechanical="no">
        <description>Desc</description><year>1980</year><manufacturer>Maker</manufacturer>
        <rom name="a.bin" size="4"/><disk name="hd"/><sample name="s1.wav"/>
        <device_ref name="z80"/><device_ref name="ay"/><device_ref name="z80"/><device_ref/>
    </machine></mame>)");
    // The machine holds a handle into the tree and does not own it, so the document variable must
    // stay alive for the whole test.
    MachineStandard machine(firstElement(document, "machine"), false);
    EXPECT_EQ(machine.getFullName(), "m");
    EXPECT_EQ(machine.getListPrefix(), "");
    EXPECT_EQ(machine.getDescription(), "Desc");
    EXPECT_EQ(machine.getYear(), "1980");
    EXPECT_EQ(machine.getManufacturer(), "Maker");
    EXPECT_EQ(machine.getSourceFile(), "s.cpp");
    EXPECT_FALSE(machine.isBios());  // "Yes" is not "yes"
    EXPECT_TRUE(machine.isDevice());
    EXPECT_FALSE(machine.isMechanical());
    EXPECT_TRUE(machine.isClone());
    EXPECT_FALSE(machine.isSampleClone());  // sampleof names itself
    // The names come back sorted and without repeats: z80 is listed twice but returned once, and
    // the reference without a name counts as an empty one, which sorts first.
    EXPECT_EQ(machine.getDeviceRefs(), (std::vector<std::string>{"", "ay", "z80"}));
    EXPECT_EQ(itemNames(machine.getRoms()), std::vector<std::string>{"a.bin"});
    // Names are adapted on reading: a disk gains .chd and a sample loses .wav, while the
    // attributes in the document keep their text.
    EXPECT_EQ(itemNames(machine.getDisks()), std::vector<std::string>{"hd.chd"});
    EXPECT_EQ(itemNames(machine.getSamples()), std::vector<std::string>{"s1"});
    EXPECT_EQ(machine.getSize(), 4u);

    // Writes into the document are seen by every object over the element.
    MachineStandard copy(machine);
    // With cloneof equal to its own name the machine no longer counts as a clone, and the copy
    // made earlier sees this at once.
    machine.getElement().attribute("cloneof").set_value("m");
    EXPECT_FALSE(copy.isClone());
    machine.getRom(0)->setName("b.bin");
    EXPECT_EQ(copy.getRoms()[0]->getName(), "b.bin");
}

TEST(Machine, EmptyMachineReadsEmpty) {
    // Without an element behind it a machine must still answer each getter with an empty or zero
    // value.
    MachineStandard machine;
    EXPECT_EQ(machine.getName(), "");
    EXPECT_FALSE(machine.isClone());
    EXPECT_TRUE(machine.getRoms().empty());
    EXPECT_TRUE(machine.getDeviceRefs().empty());
    EXPECT_EQ(machine.getBios(), nullptr);
    EXPECT_EQ(machine.getSize(), 0u);
}

TEST(Machine, RomNumbersAndTexts) {
    struct Case {
        const char* attributes;
        std::uint64_t size;
        const char* sizeText;
        std::uint32_t crc;
        const char* crcText;
    };
    // A size is decimal unless it starts with 0x, so "0x10" is 16. A crc is read as hexadecimal
    // with or without that prefix, and a leading blank is skipped: " 0x1f" gives 31. Values that
    // do not fit or cannot be read give 0 and are not cut to size. The texts keep what was
    // written, except that the crc text is put in lower case.
    const Case cases[] = {
        {R"(size="0x10" crc="ABCDEF01")", 16, "0x10", 0xabcdef01, "abcdef01"},
        {R"(crc="abcdef01")", 0, "", 0xabcdef01, "abcdef01"},
        {R"(size="4096" crc=" 0x1f")", 4096, "4096", 0x1f, " 0x1f"},
        {R"(crc="1ffffffff")", 0, "", 0, "1ffffffff"},  // beyond 32 bits
        {R"(crc="zz12")", 0, "", 0, "zz12"},            // no digit before the first non-hex
        {R"(crc="12zz")", 0, "", 0x12, "12zz"},         // reading stops at the first non-hex
        {R"(crc="")", 0, "", 0, ""},
        {R"(size="-1")", 0, "-1", 0, ""},
    };
    for (const auto& c : cases) {
        // Splices the attributes into a fresh rom element, so that no case can affect the next.
        // The attributes are also printed on failure to tell which case it was.
        auto document = parseText(std::string("<m><rom name=\"r\" ") + c.attributes + "/></m>");
        RomStandard rom(firstElement(document, "rom"));
        EXPECT_EQ(rom.getSize(), c.size) << c.attributes;
        EXPECT_EQ(rom.getSizeText(), c.sizeText) << c.attributes;
        EXPECT_EQ(rom.getCrc(), c.crc) << c.attributes;
        EXPECT_EQ(rom.getCrcText(), c.crcText) << c.attributes;
    }
}

TEST(Machine, RomStatusNameAndFlag) {
    auto document = parseText(R"(<m><rom name="a" status="nodump" sha1="ABC"/><rom status="baddump" flag="3"/>
        <rom status="good"/></m>)");
    auto root = document->document_element();
    // Relies on the three roms being direct neighbours in the text: b is taken as the sibling of
    // the first, c as the last child.
    RomStandard a(root.child("rom")), b(root.child("rom").next_sibling()), c(root.last_child());
    EXPECT_TRUE(a.isNoDump());
    EXPECT_FALSE(a.isGoodDump());
    EXPECT_TRUE(b.isBadDump());
    EXPECT_TRUE(c.isGoodDump());
    EXPECT_EQ(a.getSha1(), "abc");

    a.setFlag(5);  // no "flag" attribute: nothing is added
    EXPECT_EQ(a.getFlag(), 0);
    EXPECT_FALSE(root.child("rom").attribute("flag"));
    // Here the attribute exists with 3, so the write takes effect, unlike the one on a.
    b.setFlag(7);
    EXPECT_EQ(b.getFlag(), 7);

    b.setName("x");  // no "name" attribute: nothing happens
    EXPECT_EQ(b.getName(), "");
    EXPECT_FALSE(root.child("rom").next_sibling().attribute("name"));
    a.setName("z");
    EXPECT_EQ(a.getName(), "z");
}

TEST(Machine, DiskAndSampleNames) {
    struct Case {
        const char* element;
        const char* name;
    };
    // Extensions are matched without regard to case, and a disk that has one keeps its spelling.
    // "chd" alone has no dot and so gains .chd, and a disk without a name reads as ".chd". A
    // sample loses one extension only: a.wav.wav becomes a.wav.
    const Case cases[] = {
        {R"(<disk name="hd0"/>)", "hd0.chd"},       {R"(<disk name="HD0.CHD"/>)", "HD0.CHD"},
        {R"(<disk name="chd"/>)", "chd.chd"},       {R"(<disk/>)", ".chd"},
        {R"(<sample name="shot.FLAC"/>)", "shot"},  {R"(<sample name="shot"/>)", "shot"},
        {R"(<sample name="a.wav.wav"/>)", "a.wav"}, {R"(<sample name="b.Wav"/>)", "b"},
    };
    for (const auto& c : cases) {
        auto document = parseText(std::string("<m>") + c.element + "</m>");
        auto node = document->document_element().first_child();
        // The element name picks the class, because disks add an extension and samples remove one.
        std::string name = std::string(node.name()) == "disk" ? DiskStandard(node).getName()
                                                               : SampleStandard(node).getName();
        EXPECT_EQ(name, c.name) << c.element;
    }
}

TEST(Machine, SamplesOfOtherMachines) {
    auto document = parseText(R"(<mame>
        <machine name="sp"><sample name="a"/></machine>
        <machine name="m"><sample name="b.wav"/><sample name="c"/><sample name="b"/></machine></mame>)");
    auto root = document->document_element();
    MachineStandard parent(root.first_child(), false), other(root.last_child(), false);
    parent.addSampleOf(other, "b");  // both samples named b once the extension is gone
    EXPECT_EQ(itemNames(parent.getSamples()), (std::vector<std::string>{"a", "b", "b"}));
    // Nothing is checked for repeats: the three samples of the other machine are added behind the
    // a, b, b already there, which makes six.
    parent.addSamplesOf(other);
    EXPECT_EQ(itemNames(parent.getSamples()), (std::vector<std::string>{"a", "b", "b", "b", "c", "b"}));
}

TEST(Machine, LinkCopyKeepsTheLinksOfItsMoment) {
    auto document = parseText(R"(<mame><machine name="p"/><machine name="c"/><machine name="d"/></mame>)");
    auto root = document->document_element();
    auto parent = std::make_shared<MachineStandard>(root.child("machine"), false);
    auto clone = std::make_shared<MachineStandard>(root.child("machine").next_sibling(), false);
    auto other = std::make_shared<MachineStandard>(root.last_child(), false);

    MachinePtr before = parent->linkCopy();
    // Compares the pointers, not the contents: as long as no link changes, the same copy is handed
    // out again.
    EXPECT_EQ(parent->linkCopy(), before);  // unchanged: one copy serves
    parent->addClone(clone->linkCopy());
    parent->setBios(other->linkCopy());
    // The two links added since the first copy make this a new one. The first must stay without
    // clones and bios, because whoever holds it relies on the state it was taken in.
    MachinePtr after = parent->linkCopy();

    EXPECT_FALSE(before->hasClones());
    EXPECT_EQ(before->getBios(), nullptr);
    EXPECT_EQ(namesOf(after->getClones()), std::vector<std::string>{"c"});
    EXPECT_EQ(after->getBios()->getName(), "d");
    EXPECT_EQ(before->getName(), "p");  // element data is shared
}
