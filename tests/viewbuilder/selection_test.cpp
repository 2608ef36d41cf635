#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "viewbuilder/fixture.h"

namespace kavrin {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

struct SelectCase {
    const char* filter;
    int mergeMode;
    bool sampleParents;
    Names expected;
};

TEST(ViewBuilderSelection, FilterFormsAndDependenciesPerMode) {
    const Names nothing{ViewBuilder::selectsNothing};
    const SelectCase cases[] = {
        {"", 0, false, {}},  // no filter: every machine
        // A clone brings its parent, bios and devices in split and full mode,
        // only bios and devices in nonmerged mode, nothing in standalone mode.
        {"clone", 0, false, {"clone", "parent", "mybios", "dev"}},
        {"clone", 1, false, {"clone", "parent", "mybios", "dev"}},
        {"clone", 3, false, {"clone", "mybios", "dev"}},
        {"clone", 2, false, {"clone"}},
        // Its sample parent comes along when sample paths are given.
        {"clone", 3, true, {"clone", "mybios", "dev", "parent"}},
        {"clone", 2, true, {"clone"}},
        // A regular expression must match the whole name.
        {"oth", 0, false, nothing},
        {"oth.*", 0, false, {"other"}},
        {"(my|de).*", 0, false, {"mybios", "dev"}},
        {"xp://machine[@isdevice='yes']", 0, false, {"dev"}},
        {"xp:/mame/machine[year>1990]", 2, false, {"parent", "clone"}},
        // Not the machine elements: nothing.
        {"xp://machine/@name", 0, false, nothing},
        {"xp://machine/description", 0, false, nothing},
        // The prefix is exact: anything else is a regular expression.
        {"XP://machine", 0, false, nothing},
        {" xp://machine", 0, false, nothing},
        // Given but unreadable: nothing, never the whole datfile.
        {"xp:[[", 0, false, nothing},
        {"xp:count(//machine)", 0, false, nothing},
        {"(", 0, false, nothing},
        {"available:", 0, false, nothing},
        {"file:", 0, false, nothing},
    };
    for (auto& c : cases) {
        test::BuilderFixture f(test::machineListXml, c.mergeMode);
        EXPECT_EQ(f.builder->selectMachines(c.filter, {}, c.sampleParents), c.expected)
            << "filter '" << c.filter << "' mode " << c.mergeMode;
        // The console program reads the list in parts unless the filter
        // reads the document.
        if (std::string_view(c.filter).starts_with("xp:")) continue;
        test::BuilderFixture parts(test::machineListXml, c.mergeMode, {}, true);
        EXPECT_EQ(parts.builder->selectMachines(c.filter, {}, c.sampleParents), c.expected)
            << "filter '" << c.filter << "' mode " << c.mergeMode << ", read in parts";
    }
}

TEST(ViewBuilderSelection, FailedFiltersLogWhy) {
    test::BuilderFixture f(test::machineListXml);
    f.builder->selectMachines("xp:[[", {}, false);
    EXPECT_TRUE(f.captured.sink->contains(spdlog::level::err, "illegal xpath [["));
    EXPECT_TRUE(f.captured.sink->contains(spdlog::level::warn, "no matches for filter xp:[["));
    f.builder->selectMachines("(", {}, false);
    EXPECT_TRUE(f.captured.sink->contains(spdlog::level::err, "illegal regex ("));
    f.builder->selectMachines("nomatch", {}, false);
    EXPECT_TRUE(f.captured.sink->contains(spdlog::level::warn, "no matches for filter nomatch"));

    f.builder->selectMachines("file:/nonexistent/list.txt", {}, false);
    EXPECT_TRUE(f.captured.sink->contains(spdlog::level::err,
                                          "can't load /nonexistent/list.txt due to No such file or directory"));
}

TEST(ViewBuilderSelection, LongNamesAndRunawayFiltersEndCleanly) {
    // Names as long as a zip name may be; a filter of an exponential shape.
    const std::string longName(40'000, 'a');
    const std::string hostile = std::string(40, 'a') + "!b";
    const std::string xml = "<mame><machine name=\"" + longName + "\"/><machine name=\"" + hostile + "\"/><machine name=\"b\"/></mame>";
    struct Case {
        std::string filter;
        std::set<std::string> expected;
        bool failed;
    };
    const Case cases[] = {
        {"a*", {longName}, false},
        {"(a|b)*", {longName, "b"}, false},
        {".*b", {hostile, "b"}, false},
        {"(a+)+b", {}, true},  // gives up on the hostile name: an error for that name
    };
    for (const auto& c : cases) {
        test::BuilderFixture f(xml.c_str());
        EXPECT_EQ(f.builder->filterMachines(c.filter, f.captured.logger, {}), c.expected) << c.filter;
        EXPECT_EQ(f.captured.sink->contains(spdlog::level::err, "can't match " + hostile + " with filter " + c.filter + ": match limit exceeded"),
                  c.failed)
            << c.filter;
    }
}

TEST(ViewBuilderSelection, NameListsAndAvailableSets) {
    test::TempDir dir;
    test::writeFile(dir / "list.txt", "  other \r\n\nmybios\nnosuch\n");
    test::BuilderFixture f(test::machineListXml, 3);
    EXPECT_EQ(f.builder->selectMachines("file:" + (dir / "list.txt").string(), {}, false), (Names{"other", "mybios"}));

    // Archives name sets by their stem in any letter case; loose files and
    // CHDs by their folder; a file directly in a path by the path's folder.
    test::writeFile(dir / "roms/other.ZIP", "x");
    test::writeFile(dir / "roms/clone/disk.chd", "x");
    test::writeFile(dir / "roms/DEV.zip", "x");
    test::writeFile(dir / "parent/loose.bin", "x");
    auto available = collectAvailableSets(f.captured.logger, {dir / "roms", dir / "parent"}, false);
    EXPECT_EQ(available, (Names{"other", "clone", "DEV", "parent"}));
    EXPECT_EQ(f.builder->selectMachines("available:", {dir / "roms", dir / "parent"}, false),
              (Names{"other", "clone", "mybios", "dev", "parent"}));

    auto missing = collectAvailableSets(f.captured.logger, {dir / "gone"}, false);
    EXPECT_TRUE(missing.empty());
    auto errors = f.captured.sink->texts(spdlog::level::err);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().rfind("analyzing path " + (dir / "gone").string() + " failed due to ", 0), 0u);
}

TEST(ViewBuilderSelection, SoftwareListCollectionsUseListAndName) {
    test::TempDir dir;
    test::writeFile(dir / "list.txt", "alist#bravo\nastro\n");
    test::BuilderFixture f(test::softwareListsXml);
    EXPECT_EQ(f.builder->selectMachines("file:" + (dir / "list.txt").string(), {}, false), (Names{"alist#bravo"}));
    EXPECT_EQ(f.builder->selectMachines("astro", {}, false), (Names{"zlist#astro", "alist#astro"}));
    EXPECT_EQ(f.builder->selectMachines("alist#.*", {}, false), (Names{"alist#astro", "alist#bravo"}));
    EXPECT_EQ(f.builder->selectMachines("xp://software[year='1985']", {}, false), (Names{"alist#bravo"}));

    test::writeFile(dir / "sl/zlist/astro.7z", "x");
    test::writeFile(dir / "sl/alist/bravo/bravo.chd", "x");
    EXPECT_EQ(f.builder->selectMachines("available:", {dir / "sl"}, false), (Names{"zlist#astro", "alist#bravo"}));
}

}  // namespace
}  // namespace kavrin
