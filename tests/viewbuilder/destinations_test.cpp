/*
 * Checks how a view's folder is worked out from a pattern with placeholders such as #YEAR#, and
 * which maps of folders and sets follow from it. Most tests load XML through BuilderFixture and
 * call buildViews first, since both later steps read the views it leaves in the builder.
 * expandDestinationPattern then gives the text for one view, while buildDestinationPatterns takes
 * a root and fills the destination maps for selected and unselected views. The check for unknown
 * placeholders needs the pattern alone and no builder.
 */
#include <gtest/gtest.h>

#include "viewbuilder/fixture.h"

namespace kavrin {
namespace {

using Keys = std::set<std::string>;

template <typename Map>
Keys keysOf(const Map& map) {
    // The ordered set makes the comparison independent of the map's own iteration order. The
    // values are left out and checked separately where they matter.
    Keys keys;
    for (auto& [key, value] : map) keys.insert(key);
    return keys;
}

TEST(ViewBuilderDestinations, EveryPlaceholderOnAMachineList) {
    test::BuilderFixture f(test::machineListXml, 0);
    f.builder->buildViews({}, true);
    auto placeholders = createDestinationPlaceholders();
    ASSERT_EQ(placeholders.size(), 7u);
    // The underscores keep the values apart in the result. The empty piece before the year is
    // #SOFTLIST#, which a machine does not have, while a missing year or manufacturer becomes "-",
    // as for "other". "clone" names only "parent" in its romof, yet gets mybios, so the bios is
    // found through the chain.
    const std::string pattern = "#TYPE#_#BIOSSPLIT#_#BIOS#_#FIRSTCHAR#_#SOFTLIST#_#YEAR#_#MANUFACTURER#";
    const std::map<std::string, std::string> expected{
        {"mybios", "bios_bios_mybios_mybios_m__1990_Acme"},
        {"dev", "device_device_-_d__1989_Parts"},
        {"parent", "default_bios_mybios_mybios_p__1991_Acme Inc-"},  // no folder name ends in a dot
        {"clone", "default_bios_mybios_mybios_c__1992_Acme-Sub"},    // a slash is no folder
        {"other", "default_default_-_o__-_-"},
    };
    for (auto& [name, text] : expected) {
        auto [fullName, expanded] =
            f.builder->expandDestinationPattern(f.builder->views.at(name), pattern, placeholders);
        EXPECT_EQ(fullName, name);
        EXPECT_EQ(expanded, text) << name;
    }
    // Text without placeholders comes back unchanged. Its slash stays a folder separator, unlike
    // the slash inside the manufacturer "Acme/Sub", which is replaced.
    auto view = f.builder->views.at("other");
    EXPECT_EQ(f.builder->expandDestinationPattern(view, "plain/folder", placeholders).second, "plain/folder");
}

TEST(ViewBuilderDestinations, TheFirstCharacterIsAWholeCharacter) {
    // The first two names start with UTF-8 sequences of two and three bytes, so taking one byte
    // would cut a character apart. The literal is split before "clair" because a hex escape takes
    // in any hex digits that follow, and "c" is one; the "x" after \xA5 is not.
    const std::string xml = "<mame><machine name=\"\xC3\xA9" "clair\"/><machine name=\"\xE6\x97\xA5x\"/>"
                            "<machine name=\"b\"/></mame>";
    test::BuilderFixture f(xml.c_str(), 0);
    f.builder->buildViews({}, true);
    auto placeholders = createDestinationPlaceholders();
    const std::map<std::string, std::string> expected{
        {"\xC3\xA9" "clair", "\xC3\xA9"}, {"\xE6\x97\xA5x", "\xE6\x97\xA5"}, {"b", "b"}};
    for (const auto& [name, first] : expected)
        EXPECT_EQ(f.builder->expandDestinationPattern(f.builder->views.at(name), "#FIRSTCHAR#", placeholders).second,
                  first)
            << name;
}

TEST(ViewBuilderDestinations, LongValuesAreCleanedWithoutRecursion) {
    const std::string manufacturer = std::string(20'000, 'm') + "::??" + std::string(20'000, 'n') + "|";
    const std::string xml = "<mame><machine name=\"long\"><manufacturer>" + manufacturer +
                            "</manufacturer><year>19?*</year></machine></mame>";
    test::BuilderFixture f(xml.c_str(), 0);
    f.builder->buildViews({}, true);
    auto placeholders = createDestinationPlaceholders();
    auto expanded = f.builder->expandDestinationPattern(f.builder->views.at("long"), "#YEAR#/#MANUFACTURER#",
                                                        placeholders);
    EXPECT_EQ(expanded.second, "19-/" + std::string(20'000, 'm') + "-" + std::string(20'000, 'n') + "-");
}

TEST(ViewBuilderDestinations, FoldersAndSetsBelowTheRoot) {
    test::BuilderFixture f(test::machineListXml, 0, "#MANUFACTURER#/#YEAR#");
    // "dev" and "clone" are not selected, so their folders and sets must turn up in the unselected
    // maps and nowhere else.
    f.builder->buildViews({"mybios", "parent", "other"}, true);
    f.builder->buildDestinationPatterns("");
    auto& b = *f.builder;
    EXPECT_EQ(b.destinations.at("mybios"), "Acme/1990");
    EXPECT_EQ(b.destinations.at("other"), "-/-");
    EXPECT_EQ(b.destinations.size(), 3u);
    // Each level of a destination gets its own key, written from "./" with a closing slash:
    // "Acme/1990" yields "./Acme/" and "./Acme/1990/". A set's key adds the set name below that.
    EXPECT_EQ(keysOf(b.destinationFolders), (Keys{"./Acme/", "./Acme/1990/", "./Acme Inc-/", "./Acme Inc-/1991/",
                                                  "./-/", "./-/-/"}));
    EXPECT_EQ(keysOf(b.destinationSets), (Keys{"./Acme/1990/mybios/", "./Acme Inc-/1991/parent/", "./-/-/other/"}));
    EXPECT_EQ(keysOf(b.unselectedDestinationFolders), (Keys{"./Parts/", "./Parts/1989/", "./Acme-Sub/",
                                                            "./Acme-Sub/1992/"}));
    EXPECT_EQ(keysOf(b.unselectedDestinationSets), (Keys{"./Parts/1989/dev/", "./Acme-Sub/1992/clone/"}));
    EXPECT_EQ(b.destinationSets.at("./-/-/other/"), b.views.at("other"));

    // A second call on the same builder replaces the earlier result. The root goes in front of the
    // destinations, while the keys of the set map stay relative, as the last check of this test
    // shows.
    f.builder->buildDestinationPatterns("/out");
    EXPECT_EQ(f.builder->destinations.at("mybios"), "/out/Acme/1990");

    // The pattern is read when destinations are built, so changing the member is enough. With
    // none, the sets lie directly in the root and the folders left by the previous call must be
    // gone.
    f.builder->destinationPattern = "";
    f.builder->buildDestinationPatterns("/out");
    EXPECT_EQ(f.builder->destinations.at("mybios"), "/out");
    EXPECT_TRUE(f.builder->destinationFolders.empty());
    EXPECT_EQ(keysOf(f.builder->destinationSets), (Keys{"./mybios/", "./parent/", "./other/"}));
}

TEST(ViewBuilderDestinations, RootedPatternsStayBelowTheRoot) {
    // Outside software lists "#SOFTLIST#" is empty and the pattern would
    // start with a separator.
    for (const char* pattern : {"#SOFTLIST#/#FIRSTCHAR#", "/#FIRSTCHAR#", "//abs/#FIRSTCHAR#"}) {
        // A leading separator must be dropped, because std::filesystem lets an absolute right-hand
        // path replace the root it is appended to. "//abs/#FIRSTCHAR#" therefore gives
        // "/out/abs/p" for "parent", and its set key is "./abs/p/parent/".
        test::BuilderFixture f(test::machineListXml, 0, pattern);
        f.builder->buildViews({"parent"}, true);
        f.builder->buildDestinationPatterns("/out");
        auto prefix = std::string(pattern).find("abs") != std::string::npos ? std::string("abs/") : "";
        EXPECT_EQ(f.builder->destinations.at("parent"), "/out/" + prefix + "p") << pattern;
        EXPECT_EQ(keysOf(f.builder->destinationSets), (Keys{"./" + prefix + "p/parent/"})) << pattern;
        EXPECT_TRUE(f.builder->destinationFolders.count("./" + prefix + "p/")) << pattern;
    }
}

// A "#...#" that names no placeholder is a folder name as it stands: said,
// so that "#firstchar#" for "#FIRSTCHAR#" is seen.
TEST(ViewBuilderDestinations, UnknownPlaceholdersAreWarnedOf) {
    struct Case {
        const char* pattern;
        // The texts stand in the order the pattern holds them, since the warnings are compared as
        // a sequence.
        std::vector<std::string> unknown;
    };
    const Case cases[] = {
        {"#YEAR##TYPE#/#FIRSTCHAR#", {}},
        {"a#b/c#d/#", {}},           // "#" in folder names, no placeholder's shape
        {"#firstchar#", {"#firstchar#"}},
        {"#Year#/x#BIOS#y/#SET_NAME#/##", {"#Year#", "#SET_NAME#"}},
        {"##YEAR#", {}},             // the second "#" opens the placeholder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        // A fresh logger for each case keeps warnings of earlier patterns out of the comparison,
        // which also proves that a good pattern logs none.
        test::CapturedLogger captured;
        warnOfUnknownPlaceholders(c.pattern, captured.logger);
        std::vector<std::string> expected;
        for (const auto& text : c.unknown)
            expected.push_back("the pattern " + std::string(c.pattern) + " holds " + text +
                               ", which is no placeholder: it is taken as a folder name (the placeholders are #BIOS#, "
                               "#YEAR#, #SOFTLIST#, #MANUFACTURER#, #TYPE#, #FIRSTCHAR#, #BIOSSPLIT#)");
        EXPECT_EQ(captured.sink->texts(spdlog::level::warn), expected);
    }
}

// The first set a pattern puts outside its root, by the folders' text.
TEST(ViewBuilderDestinations, APatternLeadingOutsideTheRootIsFound) {
    for (const char* root : {"/out", ""}) {
        for (const char* pattern : {"../x", "#FIRSTCHAR#/../../y", "a/..", "#YEAR#/../z"}) {
            SCOPED_TRACE(std::string(root) + " " + pattern);
            test::BuilderFixture f(test::machineListXml, 0, pattern);
            f.builder->buildViews({"parent"}, true);
            f.builder->buildDestinationPatterns(root);
            // The root asked about stays "/out" even when the destinations were built with an
            // empty root. A relative destination is then resolved against it, so both rounds give
            // the same answer.
            const auto outside = f.builder->destinationOutside("/out");
            // "#FIRSTCHAR#/../../y" becomes "/out/p/../../y", which is "/y" and outside. "a/.."
            // comes back to "/out" itself and "#YEAR#/../z" to "/out/z", and neither of these
            // counts as outside.
            const bool leads = std::string(pattern) == "../x" || std::string(pattern) == "#FIRSTCHAR#/../../y";
            ASSERT_EQ(outside.has_value(), leads);
            if (leads) {
                EXPECT_EQ(outside->first, "parent");
                EXPECT_EQ(outside->second.string(), std::string(pattern) == "../x" ? "/x" : "/y");
            }
        }
    }
}

TEST(ViewBuilderDestinations, SoftwareListsGetAFolderEach) {
    test::BuilderFixture f(test::softwareListsXml, 0, "#SOFTLIST#/#FIRSTCHAR#");
    f.builder->buildViews({}, true);
    f.builder->buildDestinationPatterns("");
    auto& b = *f.builder;
    // Views are keyed by list and name, but #FIRSTCHAR# looks at the name alone: "zlist#astro"
    // gives "a", not "z". The set folder is the plain name too, so the two "astro" sets are kept
    // apart only by their list folder.
    EXPECT_EQ(b.destinations.at("zlist#astro"), "zlist/a");
    EXPECT_EQ(b.destinations.at("alist#bravo"), "alist/b");
    EXPECT_EQ(keysOf(b.destinationSets), (Keys{"./zlist/a/astro/", "./alist/a/astro/", "./alist/b/bravo/"}));
    EXPECT_EQ(keysOf(b.destinationFolders), (Keys{"./zlist/", "./zlist/a/", "./alist/", "./alist/a/", "./alist/b/"}));

    // The manufacturer of a software item is its publisher.
    auto expanded = b.expandDestinationPattern(b.views.at("zlist#astro"),
                                               "#TYPE#_#BIOSSPLIT#_#BIOS#_#FIRSTCHAR#_#SOFTLIST#_#YEAR#_#MANUFACTURER#",
                                               createDestinationPlaceholders());
    EXPECT_EQ(expanded, (std::pair<std::string, std::string>{"zlist#astro", "default_default_-_a_zlist_1983_Zeta"}));
}

}  // namespace
}  // namespace kavrin
