/*
 * Checks which roms, disks and samples a set holds in each merge mode, and under which names. Most
 * tests load a datfile, describe the expected sets as SetCase rows and let expectSets build a view
 * for each row through makeView. The later tests look at views and their items directly: identity,
 * sizes, the builder functions, reuse of built lists and the state an item keeps for itself. Names
 * are compared in order, so a change in the order of members fails as well.
 */
#include <gtest/gtest.h>

#include "model/view_items.h"
#include "model/views.h"
#include "model_support.h"
#include "support/capture_sink.h"

using namespace kavrin;
using namespace kavrin::test;

namespace {

using Names = std::vector<std::string>;

// Split and non-merged sets ignore archived, and only the merged view takes onlySamples. The view
// gets the machine's name as the datfile has it, without sanitizing.
MachinePtr makeView(MergeMode mode, const MachinePtr& machine, bool archived, const Logger& logger,
                    bool onlySamples = false) {
    switch (mode) {
        case MergeMode::Split: return std::make_shared<ViewSplit>(machine, machine->getName(), true, logger);
        case MergeMode::NonMerged: return std::make_shared<ViewNonMerged>(machine, machine->getName(), true, logger);
        case MergeMode::Full:
            return std::make_shared<ViewMerged>(machine, machine->getName(), archived, onlySamples, true, logger);
        case MergeMode::StandAlone:
            return std::make_shared<ViewStandAlone>(machine, machine->getName(), archived, true, logger);
    }
    // Reached only by a value outside the enumerators, as each case returns.
    return nullptr;
}

const char* modeName(MergeMode mode) {
    switch (mode) {
        case MergeMode::Split: return "split";
        case MergeMode::Full: return "full";
        case MergeMode::StandAlone: return "standalone";
        case MergeMode::NonMerged: return "nonmerged";
    }
    return "?";
}

// One expected set. The three lists must match exactly and in order, duplicates included.
struct SetCase {
    const char* machine;
    MergeMode mode;
    bool archived;
    Names roms;
    Names disks;
    Names samples;
};

// Each row gets a new view, so no built list is carried over from one row to the next, and a clash
// of names is reported again for each row that meets it. Roms are asked for before disks, which
// fixes the order of the messages.
void expectSets(const std::shared_ptr<DatFile>& datFile, const std::vector<SetCase>& cases, const Logger& logger) {
    for (const auto& c : cases) {
        auto view = makeView(c.mode, machineOf(datFile, c.machine), c.archived, logger);
        std::string where = std::string(c.machine) + " " + modeName(c.mode) + (c.archived ? " archived" : "");
        EXPECT_EQ(itemNames(view->getRoms()), c.roms) << where;
        EXPECT_EQ(itemNames(view->getDisks()), c.disks) << where;
        EXPECT_EQ(itemNames(view->getSamples()), c.samples) << where;
    }
}

const Names kPuckman = {"pm1_prg1.6e", "pm1_prg2.6k", "pm1_prg3.6f", "pm1_prg4.6m", "pm1_prg5.6h", "pm1_prg6.6n",
                        "pm1_prg7.6j", "pm1_prg8.6p", "pm1_chg1.5e", "pm1_chg2.5h", "pm1_chg3.5f", "pm1_chg4.5j",
                        "pm1-1.7f",    "pm1-4.4a",    "pm1-3.1m",    "pm1-2.3m"};
// The six roms that pacman does not share with puckman.
const Names kPacmanOwn = {"pacman.6e", "pacman.6f", "pacman.6h", "pacman.6j", "pacman.5e", "pacman.5f"};
// Pacman's own names for the four roms it merges from puckman, in the order of the last four of
// kPuckman: "82s123.7f" there is "pm1-1.7f".
const Names kPacmanMerged = {"82s123.7f", "82s126.4a", "82s126.1m", "82s126.3m"};

Names concat(std::initializer_list<Names> parts) {
    Names out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Forms the names of an archived set, where members from another machine stand in a folder with
// its name: "pacman/pacman.6e".
Names inFolder(const std::string& folder, const Names& names) {
    Names out;
    for (const auto& name : names) out.push_back(folder + "/" + name);
    return out;
}

}  // namespace

// Worked out by hand from the real families of the excerpt.
TEST(Views, RealFamiliesInAllFourModes) {
    CapturedLogger log;
    auto datFile = loadFile("listxml_excerpt.xml", log.logger);
    auto astrofSamples = itemNames(machineOf(datFile, "astrof")->getSamples());
    // The rows below take the samples from the datfile itself, so the count is pinned here; an
    // empty list would let them pass without proving anything.
    ASSERT_EQ(astrofSamples.size(), 11u);
    using M = MergeMode;
    const Names tmoshDisk = {"673jaa01.chd"};
    const Names t5182 = itemNames(machineOf(datFile, "t5182")->getRoms());
    // Without roms in the device, the standalone rows of darkmist would equal its split row and
    // show no difference between the modes.
    ASSERT_FALSE(t5182.empty());
    const Names darkmist = itemNames(machineOf(datFile, "darkmist")->getRoms());
    // For the first family, puckman has 16 roms and pacman 6 of its own and 4 merged. That gives
    // pacman 6 in split and 10 in non-merged mode, and the full set 16 + 6 = 22, as the merged
    // four are already there. Some rows take their roms from the view under test because they are
    // there for the samples or disks only.
    std::vector<SetCase> cases = {
        // parent and clone
        {"puckman", M::Split, false, kPuckman, {}, {}},
        {"pacman", M::Split, false, kPacmanOwn, {}, {}},
        {"pacman", M::NonMerged, false, concat({kPacmanOwn, kPacmanMerged}), {}, {}},
        {"puckman", M::Full, false, concat({kPuckman, kPacmanOwn}), {}, {}},
        {"puckman", M::Full, true, concat({kPuckman, inFolder("pacman", kPacmanOwn)}), {}, {}},
        // the merged roms come from the parent under the parent's names
        {"pacman", M::StandAlone, false, concat({kPacmanOwn, {"pm1-1.7f", "pm1-4.4a", "pm1-3.1m", "pm1-2.3m"}}), {}, {}},
        {"pacman", M::StandAlone, true,
         concat({kPacmanOwn, inFolder("puckman", {"pm1-1.7f", "pm1-4.4a", "pm1-3.1m", "pm1-2.3m"})}), {}, {}},
        // bios: its rom only in its own set but in standalone; the nodump rom nowhere
        {"konamigv", M::Split, false, {"999a01.7e"}, {}, {}},
        {"tmosh", M::Split, false, {}, tmoshDisk, {}},
        {"tmosh", M::NonMerged, false, {}, tmoshDisk, {}},
        {"tmosh", M::Full, false, {}, tmoshDisk, {}},
        {"tmosh", M::StandAlone, true, {"konamigv/999a01.7e"}, tmoshDisk, {}},
        // disk merged from the parent
        {"sfiiia", M::Split, false, itemNames(machineOf(datFile, "sfiiia")->getRoms()), {}, {}},
        {"sfiii", M::Full, false, concat({itemNames(machineOf(datFile, "sfiii")->getRoms()),
                                          itemNames(machineOf(datFile, "sfiiia")->getRoms())}),
         {"cap-sf3-3.chd"}, {}},
        {"sfiiia", M::StandAlone, false, itemNames(machineOf(datFile, "sfiiia")->getRoms()), {"cap-sf3-3.chd"}, {}},
        // samples: none in a sample clone's split set; all with the parent
        {"afire", M::Split, false, itemNames(ViewSplit(machineOf(datFile, "afire"), "afire", true, log.logger).getRoms()),
         {}, {}},
        {"astrof", M::Split, false, itemNames(machineOf(datFile, "astrof")->getRoms()), {}, astrofSamples},
        {"afire", M::NonMerged, false,
         itemNames(ViewNonMerged(machineOf(datFile, "afire"), "afire", true, log.logger).getRoms()), {},
         itemNames(machineOf(datFile, "afire")->getSamples())},
        {"afire", M::StandAlone, false,
         itemNames(ViewStandAlone(machineOf(datFile, "afire"), "afire", false, true, log.logger).getRoms()), {},
         astrofSamples},
        // a device's roms go with every set that needs it in standalone only
        {"darkmist", M::Split, false, darkmist, {}, {}},
        {"darkmist", M::StandAlone, false, concat({darkmist, t5182}), {}, {}},
        {"darkmist", M::StandAlone, true, concat({darkmist, inFolder("t5182", t5182)}), {}, {}},
        // a device that names its bios through romof is merged into it
        {"a500kbd_us", M::Split, false, {}, {}, {}},
        {"a2000kbd_us", M::Full, false, {"6570-036"}, {}, {}},
        {"a500kbd_us", M::StandAlone, false, {"6570-036"}, {}, {}},
    };
    expectSets(datFile, cases, log.logger);
    // None of these families has a clash of names or a character to replace, so a single message
    // is a failure.
    EXPECT_TRUE(log.sink->records().empty());
}

TEST(Views, MergedClashesAndSubFolders) {
    // c's a.bin is merged and falls away, d's a.bin has other content (a2, not aa) and must be
    // renamed in a flat set, and same.bin has the same content in both clones, so it keeps its
    // name and is listed twice. The nodump rom appears nowhere.
    const std::string xml = R"(<mame>
        <machine name="p"><rom name="a.bin" sha1="aa"/><rom name="b.bin" sha1="bb"/>
            <disk name="hd" sha1="d1"/></machine>
        <machine name="c" cloneof="p" romof="p"><rom name="a.bin" merge="a.bin" sha1="aa"/>
            <rom name="c.bin" sha1="cc"/><rom name="same.bin" sha1="55"/><disk name="hd" sha1="d2"/></machine>
        <machine name="d" cloneof="p" romof="p"><rom name="a.bin" sha1="a2"/><rom name="same.bin" sha1="55"/>
            <rom name="gone.bin" status="nodump"/></machine></mame>)";
    CapturedLogger log;
    auto datFile = loadText(xml, log.logger);
    using M = MergeMode;
    expectSets(datFile,
               {
                   {"p", M::Full, false, {"a.bin", "b.bin", "c.bin", "same.bin", "a2_a.bin", "same.bin"},
                    {"hd.chd", "d2_hd.chd"}, {}},
                   {"p", M::Full, true, {"a.bin", "b.bin", "c/c.bin", "c/same.bin", "d/a.bin", "d/same.bin"},
                    {"hd.chd", "d2_hd.chd"}, {}},
               },
               log.logger);
    // One rom warning but two disk warnings: the folders of the archived set keep d/a.bin apart
    // from a.bin, while disks get no folder and clash in both rows.
    EXPECT_EQ(log.sink->texts(spdlog::level::warn), (Names{
                                                         "changed rom name 'a.bin' to 'a2_a.bin'",
                                                         "changed disk name 'hd.chd' to 'd2_hd.chd'",
                                                         "changed disk name 'hd.chd' to 'd2_hd.chd'",
                                                     }));

    // Disk names that become one as file names are kept apart in every
    // mode: the one the datfile gives as it stands first, the others of
    // other content with their SHA-1 before the extension.
    CapturedLogger own;
    auto disks = loadText(R"(<mame><machine name="x"><disk name="a:b" sha1="e1"/><disk name="a-b" sha1="e2"/>
        <disk name="a?b" sha1="e3"/><disk name="a|b" sha1="e2"/></machine></mame>)",
                          own.logger);
    // All four names become "a-b" as file names. The second is written that way in the datfile and
    // keeps it, the first and third get their SHA-1, and the fourth has the content of the second
    // (e2) and so shares its name.
    const Names apart = {"a-b_e1.chd", "a-b.chd", "a-b_e3.chd", "a-b.chd"};
    for (auto mode : {M::Split, M::Full, M::StandAlone, M::NonMerged})
        expectSets(disks, {{"x", mode, false, {}, apart, {}}}, own.logger);
}

TEST(Views, StandAloneTakesWhatTheMergeNamesName) {
    CapturedLogger log;
    // c takes a.bin from p, but b.bin from bios, because p's b.bin is itself merged and the search
    // goes on along romof. The x.bin of bios is left out, as no merge name asks for it. From the
    // device come only the roms without a merge name and with a dump, so dev.bin but neither m.bin
    // nor nd.bin. The machine "twice" reaches dev through romof and through device_ref.
    auto datFile = loadText(R"(<mame>
        <machine name="bios" isbios="yes"><rom name="b.bin" sha1="bb"/><rom name="x.bin" sha1="xx"/></machine>
        <machine name="p" romof="bios"><rom name="a.bin" sha1="aa"/><rom name="b.bin" merge="b.bin" sha1="bb"/>
            <disk name="hd" sha1="d1"/></machine>
        <machine name="c" cloneof="p" romof="p"><rom name="own.bin" sha1="oo"/>
            <rom name="a.bin" merge="a.bin" sha1="aa"/><rom name="b.bin" merge="b.bin" sha1="bb"/>
            <disk name="hd" merge="hd" sha1="d1"/>
            <device_ref name="dev"/></machine>
        <machine name="dev" isdevice="yes"><rom name="dev.bin" sha1="dd"/><rom name="m.bin" merge="m"/>
            <rom name="nd.bin" status="nodump"/></machine>
        <machine name="twice" romof="dev"><device_ref name="dev"/></machine>
        <machine name="loop1" romof="loop2"><rom name="a.bin" merge="a.bin"/></machine>
        <machine name="loop2" romof="loop1"><rom name="a.bin" sha1="aa"/></machine></mame>)", log.logger);
    using M = MergeMode;
    expectSets(datFile,
               {
                   {"c", M::StandAlone, false, {"own.bin", "a.bin", "b.bin", "dev.bin"}, {"hd.chd"}, {}},
                   {"c", M::StandAlone, true, {"own.bin", "p/a.bin", "bios/b.bin", "dev/dev.bin"}, {"hd.chd"}, {}},
                   // a dependency reached twice contributes twice
                   {"twice", M::StandAlone, false, {"dev.bin", "dev.bin"}, {}, {}},
                   {"twice", M::StandAlone, true, {"dev/dev.bin", "dev/dev.bin"}, {}, {}},
                   // loop1's merge was cleared by the loader: the rom is its own
                   {"loop1", M::StandAlone, false, {"a.bin"}, {}, {}},
               },
               log.logger);
    auto view = makeView(M::StandAlone, machineOf(datFile, "c"), true, log.logger);
    // In the datfile c is a clone of p, but a standalone set is complete in itself, so the view
    // answers with no parent.
    EXPECT_FALSE(view->isClone());
    EXPECT_EQ(view->getParent(), nullptr);
    // The bios is listed although c does not name it: it is reached through p.
    EXPECT_EQ(namesOf(view->getDependencies()), (Names{"p", "bios", "dev"}));
    EXPECT_FALSE(view->hasOnlySamples());
}

TEST(Views, SoftwareListClonesLeaveOutTheirParentsRoms) {
    CapturedLogger log;
    // c has p's content under another name and without a merge attribute, so only the equal SHA-1
    // can show that other.bin is the parent's a.bin.
    const char* body = R"(
        <software name="p"><part><dataarea><rom name="a.bin" size="1" sha1="aa"/></dataarea></part></software>
        <software name="c" cloneof="p"><part><dataarea><rom name="other.bin" size="1" sha1="aa"/>
            <rom name="c.bin" size="2" sha1="cc"/></dataarea></part></software>)";
    auto list = loadText(std::string("<softwarelist name=\"l\">") + body + "</softwarelist>", log.logger);
    using M = MergeMode;
    // The full set holds that content once, under the parent's name.
    expectSets(list,
               {
                   {"l#c", M::Split, false, {"c.bin"}, {}, {}},
                   {"l#p", M::Full, false, {"a.bin", "c.bin"}, {}, {}},
               },
               log.logger);
    // A machine-list clone in the same situation keeps the rom.
    auto standard = loadText(R"(<mame><machine name="p"><rom name="a.bin" sha1="aa"/></machine>
        <machine name="c" cloneof="p"><rom name="other.bin" sha1="aa"/></machine></mame>)", log.logger);
    // No merge name ties the rom to the parent here, and equal content alone does not remove it.
    expectSets(standard, {{"c", M::Split, false, {"other.bin"}, {}, {}}}, log.logger);
}

TEST(Views, SamplesOfSampleParentsAndClones) {
    CapturedLogger log;
    // "s1" and "s1.wav" come out under the same name, s1, which is what tells the modes apart
    // below.
    auto datFile = loadText(R"(<mame>
        <machine name="p" sampleof="p"><sample name="s1"/><sample name="s1.wav"/></machine>
        <machine name="c" cloneof="p" sampleof="p"><sample name="s2"/></machine>
        <machine name="x" sampleof="c"><sample name="s3"/></machine></mame>)", log.logger);
    auto p = machineOf(datFile, "p");
    auto c = machineOf(datFile, "c");
    // The loader completed p with the sample c has and p lacks.
    EXPECT_EQ(itemNames(makeView(MergeMode::Split, p, false, log.logger)->getSamples()), (Names{"s1", "s2"}));
    // c has p as its sample parent, so s2 is found in p's set and c's own split set stays empty.
    EXPECT_TRUE(makeView(MergeMode::Split, c, false, log.logger)->getSamples().empty());
    // Non-merged mode keeps both s1 entries, where split and full list the name once.
    EXPECT_EQ(itemNames(makeView(MergeMode::NonMerged, p, false, log.logger)->getSamples()), (Names{"s1", "s1", "s2"}));
    EXPECT_EQ(itemNames(makeView(MergeMode::Full, p, false, log.logger)->getSamples()), (Names{"s1", "s2"}));
    // A sample clone that is no clone has none in full mode; a samples-only
    // clone view holds its own and its sample clones' samples, nothing else.
    EXPECT_TRUE(makeView(MergeMode::Full, machineOf(datFile, "x"), false, log.logger)->getSamples().empty());
    // The last argument asks for the samples-only form: s2 is c's own, and s3 comes from x, which
    // names c in sampleof.
    auto onlySamples = makeView(MergeMode::Full, c, false, log.logger, true);
    EXPECT_TRUE(onlySamples->hasOnlySamples());
    EXPECT_TRUE(onlySamples->getRoms().empty());
    EXPECT_TRUE(onlySamples->getDisks().empty());
    EXPECT_EQ(onlySamples->getSize(), 0u);
    EXPECT_EQ(itemNames(onlySamples->getSamples()), (Names{"s2", "s3"}));
}

TEST(Views, IdentityNamesSizesAndBuilders) {
    CapturedLogger log;
    auto datFile = loadText(R"(<mame>
        <machine name="a:b"><rom name="x" size="4"/><rom name="bad?.bin" size="2"/></machine>
        <machine name="c" cloneof="a:b" romof="a:b"><rom name="x" merge="x" size="4"/><rom name="y" size="1"/>
        </machine></mame>)", log.logger);
    auto split = makeView(MergeMode::Split, machineOf(datFile, "c"), false, log.logger);
    auto nonMerged = makeView(MergeMode::NonMerged, machineOf(datFile, "c"), false, log.logger);
    // Only y counts, since x is merged from the parent; the non-merged set adds x and has 4 + 1 =
    // 5.
    EXPECT_EQ(split->getSize(), 1u);
    EXPECT_EQ(nonMerged->getSize(), 5u);
    EXPECT_TRUE(split->isClone());
    // The parent keeps its datfile name here, with the colon.
    EXPECT_EQ(split->getParent()->getName(), "a:b");

    // Forgets what the two views above may have logged, so that the texts compared below belong to
    // the builder and its views.
    log.sink->clear();
    std::size_t total = 0, selected = 0;
    // An empty selection selects everything. Both counts come back through the reference
    // arguments.
    auto maps = buildSplitViews(datFile, {}, total, selected, log.logger);
    EXPECT_EQ(total, 2u);
    EXPECT_EQ(selected, 2u);
    EXPECT_TRUE(maps.unselectedViews.empty());
    // The map is keyed by the name in the datfile, while getName gives the one fit for a file;
    // look views up by "a:b", not by "a-b".
    auto view = maps.views.at("a:b");
    EXPECT_EQ(view->getName(), "a-b");
    EXPECT_EQ(view->getFullName(), "a:b");
    EXPECT_EQ(itemNames(view->getRoms()), (Names{"x", "bad-.bin"}));
    EXPECT_EQ(log.sink->texts(spdlog::level::warn), (Names{
                                                         "changed machine name 'a:b' to 'a-b'",
                                                         "changed rom name 'bad?.bin' in machine 'a:b' to 'bad-.bin'",
                                                     }));

    // A machine outside the selection still gets a view, but in the separate map. The same two
    // variables are passed again and are set anew, not added to: total is 2 again, not 4.
    auto some = buildNonMergedViews(datFile, {"c"}, total, selected, log.logger);
    EXPECT_EQ(total, 2u);
    EXPECT_EQ(selected, 1u);
    EXPECT_EQ(some.views.count("c"), 1u);
    EXPECT_EQ(some.unselectedViews.count("a:b"), 1u);
    EXPECT_TRUE(std::dynamic_pointer_cast<ViewNonMerged>(some.views.at("c")));
}

TEST(Views, ListsAreBuiltOnceAndItemsKeepTheirOwnState) {
    CapturedLogger log;
    auto datFile = loadText(R"(<mame><machine name="m"><rom name="a" merge="" sha1="11"/>
        <disk name="d" merge=""/></machine></mame>)", log.logger);
    auto view = makeView(MergeMode::NonMerged, machineOf(datFile, "m"), false, log.logger);
    // Holds the items of the first call, so that later calls can be compared by pointer.
    auto first = view->getRoms();
    EXPECT_EQ(view->getRoms()[0], first[0]);  // the same item, not a new one
    EXPECT_EQ(view->getRom(0), first[0]);

    // setName renames the datfile rom; the view keeps the member's name.
    first[0]->setName("renamed");
    // The view item was given its name when it was made, so the write goes through to the datfile
    // rom and does not come back.
    EXPECT_EQ(first[0]->getName(), "a");
    EXPECT_EQ(machineOf(datFile, "m")->getRoms()[0]->getName(), "renamed");
    EXPECT_EQ(itemNames(view->getRoms()), (Names{"a"}));

    // A second item around the same datfile rom. The flag belongs to the item, so setting it on
    // one leaves the other at 0, while the SHA-1 is answered from the rom they share.
    auto other = std::make_shared<ViewNamedRom>(log.logger, machineOf(datFile, "m")->getRom(0), "a", "m");
    first[0]->setFlag(3);
    EXPECT_EQ(first[0]->getFlag(), 3);
    EXPECT_EQ(other->getFlag(), 0);
    EXPECT_EQ(other->getSha1(), "11");
}

TEST(Views, ViewItemsAnswerNoMerge) {
    CapturedLogger log;
    auto datFile = loadText(R"(<mame><machine name="m"><rom name="a" merge="p.bin"/><disk name="d" merge="p"/>
        </machine></mame>)", log.logger);
    auto machine = machineOf(datFile, "m");
    // The items are made directly, without a view, so the empty merge names are their own answer
    // and not the work of a merge mode.
    ViewNamedRom rom(log.logger, machine->getRom(0), "a", "m");
    ViewNamedDisk disk(log.logger, machine->getDisk(0), "d.chd", "m");
    EXPECT_EQ(rom.getMerge(), "");
    EXPECT_EQ(disk.getMerge(), "");
    // The item gives back the name it was made with, extension included, and not the datfile's
    // "d".
    EXPECT_EQ(disk.getName(), "d.chd");
}
