/*
 * Checks the lookup tables that buildHashMaps derives from the views: roms by CRC, disks by SHA-1,
 * samples by name, ambiguous CRCs and the grouping by software list. buildViews has to run first,
 * because it applies the merge mode and the selection that decide which views and roms the tables
 * see. The expected tables are worked out by hand from the XML in the fixture, and names are
 * sorted before comparing where order carries no meaning.
 */
#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "viewbuilder/fixture.h"

namespace kavrin {
namespace {

using Sets = std::vector<std::string>;
using CrcTable = std::map<std::uint32_t, Sets>;

// The full names behind the references of one CRC, sorted.
CrcTable romTable(const ViewBuilder& b) {
    // A set appears once for each reference, not once per CRC. Two roms of one set under the same
    // CRC thus show as a repeated name, as with "parent" twice under 44444444 when fully merged.
    CrcTable table;
    for (auto& [crc, refs] : b.romsByCrc) {
        auto& sets = table[crc];
        for (auto& ref : refs) sets.push_back(ref.view->getFullName());
        std::sort(sets.begin(), sets.end());
    }
    return table;
}

struct ModeCase {
    int mode;
    std::string modeText;
    std::size_t total;
    Sets viewNames;
    CrcTable roms;
    std::map<std::string, std::set<std::uint32_t>> setAmbiguous;  // only the sets with any
};

TEST(ViewBuilderHashMaps, EveryMergeModeAgainstTheHandWorkedTables) {
    // Roms marked as merged decide most differences. The clone's p1.bin merges from its parent, so
    // 33333333 belongs to "parent" alone in split mode but to both in standalone and nonmerged
    // mode. Standalone sets also take in the bios and device roms, which is why 11111111 and
    // 22222222 each list three sets there.
    const ModeCase cases[] = {
        {0, "split merged", 5, {"clone", "dev", "mybios", "other", "parent"},
         {{0x11111111, {"mybios"}},
          {0x22222222, {"dev"}},
          {0x33333333, {"parent"}},
          {0x44444444, {"clone", "other", "parent"}},
          {0x77777777, {"other", "other"}}},
         {{"other", {0x77777777}}}},
        // The clone's roms go into the parent's set; the clone has no set of its own.
        {1, "fully merged", 4, {"dev", "mybios", "other", "parent"},
         {{0x11111111, {"mybios"}},
          {0x22222222, {"dev"}},
          {0x33333333, {"parent"}},
          {0x44444444, {"other", "parent", "parent"}},
          {0x77777777, {"other", "other"}}},
         {{"other", {0x77777777}}, {"parent", {0x44444444}}}},
        {2, "standalone", 5, {"clone", "dev", "mybios", "other", "parent"},
         {{0x11111111, {"clone", "mybios", "parent"}},
          {0x22222222, {"clone", "dev", "parent"}},
          {0x33333333, {"clone", "parent"}},
          {0x44444444, {"clone", "other", "parent"}},
          {0x77777777, {"other", "other"}}},
         {{"other", {0x77777777}}}},
        // A clone keeps what it merges from its parent, not what it merges from the bios.
        {3, "nonmerged", 5, {"clone", "dev", "mybios", "other", "parent"},
         {{0x11111111, {"mybios"}},
          {0x22222222, {"dev"}},
          {0x33333333, {"clone", "parent"}},
          {0x44444444, {"clone", "other", "parent"}},
          {0x77777777, {"other", "other"}}},
         {{"other", {0x77777777}}}},
    };
    for (auto& c : cases) {
        // Each mode gets its own builder, so no table can carry over from the mode before.
        test::BuilderFixture f(test::machineListXml, c.mode);
        auto built = f.builder->buildViews({}, true);
        EXPECT_EQ(built.modeText, c.modeText);
        EXPECT_EQ(built.totalCount, c.total) << c.modeText;
        EXPECT_EQ(built.selectedCount, c.total) << c.modeText;
        Sets names;
        for (auto& [name, view] : f.builder->views) names.push_back(name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.viewNames) << c.modeText;
        EXPECT_TRUE(f.builder->unselectedViews.empty());

        f.builder->buildHashMaps();
        const auto& b = *f.builder;
        EXPECT_EQ(romTable(b), c.roms) << c.modeText;
        // Two SHA-1 texts behind one CRC, an empty one included.
        EXPECT_EQ(b.ambiguousCrcs, (std::set<std::uint32_t>{0x44444444, 0x77777777})) << c.modeText;
        // A set absent from the expected table must have no ambiguous CRC. "other" shows the
        // difference to the overall list: 44444444 is ambiguous across sets because of the clone's
        // c1.bin, but both o.bin entries share one SHA-1, so it is not ambiguous within "other".
        for (auto& [set, crcs] : b.ambiguousCrcsBySet) {
            auto expected = c.setAmbiguous.count(set) ? c.setAmbiguous.at(set) : std::set<std::uint32_t>{};
            EXPECT_EQ(crcs, expected) << c.modeText << " " << set;
        }
        EXPECT_EQ(b.romSizes, (std::set<std::uint64_t>{1, 2, 4, 8, 16, 32})) << c.modeText;
        // The second o.bin of "other" is skipped; positions count every rom.
        EXPECT_EQ(b.romIndexesBySet.at("other").at(0x44444444), (IndexList{0})) << c.modeText;
        // nosha.bin stands at position 2 and withsha.bin at 3, because the skipped o.bin still
        // takes up position 1.
        EXPECT_EQ(b.romIndexesBySet.at("other").at(0x77777777), (IndexList{2, 3})) << c.modeText;
        // Sample names meet case-insensitively.
        ASSERT_EQ(b.samplesByName.count("boom"), 1u) << c.modeText;
        // "Boom" and "boom.flac" share the key "boom", so the extension is dropped as well as the
        // letter case.
        EXPECT_EQ(b.samplesByName.at("boom").size(), 2u);
        EXPECT_EQ(b.sampleIndexesBySet.at("other").at("boom"), (IndexList{0, 1}));
        ASSERT_EQ(b.disksBySha1.count("5555555555555555555555555555555555555555"), 1u);
        // A machine list has no software lists, so its build text serves as both description and
        // name of a single group.
        EXPECT_EQ(b.softwareListNames,
                  (std::vector<std::pair<std::string, std::string>>{{"0.250 (test)", "0.250 (test)"}}));
        Sets descriptions;
        for (auto& view : b.viewsBySoftwareList.at("0.250 (test)")) descriptions.push_back(view->getDescription());
        // Ignoring case matters for "another game": compared by bytes it would come after all the
        // capitalised descriptions, but here it follows "A Device".
        EXPECT_TRUE(std::is_sorted(descriptions.begin(), descriptions.end(), [](auto& x, auto& y) {
            return toLower(x) < toLower(y);
        })) << c.modeText;
        EXPECT_EQ(descriptions.size(), c.total);
    }
}

TEST(ViewBuilderHashMaps, SelectionFilesTheOthersApart) {
    test::BuilderFixture f(test::machineListXml, 0);
    auto built = f.builder->buildViews({"parent", "mybios"}, true);
    EXPECT_EQ(built.totalCount, 5u);
    EXPECT_EQ(built.selectedCount, 2u);
    EXPECT_EQ(f.builder->views.size(), 2u);
    EXPECT_EQ(f.builder->unselectedViews.size(), 3u);
    f.builder->buildHashMaps();
    // The tables cover selected views only. The device's 22222222 and the 77777777 of "other" are
    // missing, and 44444444 is left with "parent".
    EXPECT_EQ(romTable(*f.builder), (CrcTable{{0x11111111, {"mybios"}}, {0x33333333, {"parent"}},
                                              {0x44444444, {"parent"}}}));
    // Within the selection the CRC 44444444 has one SHA-1 only.
    EXPECT_TRUE(f.builder->ambiguousCrcs.empty());

    // An empty selection means all machines, so choosing none needs this special value. The call
    // also replaces the views of the previous one.
    auto none = f.builder->buildViews({ViewBuilder::selectsNothing}, true);
    EXPECT_EQ(none.selectedCount, 0u);
    EXPECT_TRUE(f.builder->views.empty());

    // A mode outside 0 to 3 falls back to split merged. The member is read on each call to
    // buildViews.
    f.builder->mergeMode = 9;
    EXPECT_EQ(f.builder->buildViews({}, true).modeText, "split merged");
}

TEST(ViewBuilderHashMaps, SoftwareListsAreGroupedByDescription) {
    test::BuilderFixture f(test::softwareListsXml, 0);
    f.builder->buildViews({}, true);
    f.builder->buildHashMaps();
    // The pairs hold the description first and the list name second, and follow the description.
    // By name, "alist" would have come first.
    EXPECT_EQ(f.builder->softwareListNames, (std::vector<std::pair<std::string, std::string>>{
                                                {"Alpha Cartridges", "zlist"}, {"Zulu Disks", "alist"}}));
    // The group is looked up by list name, not by description. Within it "Astro Disk" comes before
    // "Bravo".
    auto& alist = f.builder->viewsBySoftwareList.at("alist");
    ASSERT_EQ(alist.size(), 2u);
    EXPECT_EQ(alist[0]->getFullName(), "alist#astro");
    EXPECT_EQ(alist[1]->getFullName(), "alist#bravo");
    EXPECT_EQ(f.builder->romsByCrc.at(0xaaaaaaaa).front().view->getFullName(), "zlist#astro");
}

}  // namespace
}  // namespace kavrin
