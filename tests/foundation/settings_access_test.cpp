/*
 * Checks the typed accessors of Settings: rectangles, booleans, lists, settings maps and plain
 * values set by path. As a rule a test writes through a setter and reads back through the matching
 * getter. Where the stored form matters, the store is saved into a temporary folder and then
 * loaded into a fresh store by reloaded() or parsed with pugixml, so that the XML is judged apart
 * from the getters.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <string>

#include "foundation/settings/settings.h"
#include "support/temp_dir.h"

using namespace kavrin;
using kavrin::test::TempDir;

namespace {

// The settings written to a file and loaded into a fresh store.
SettingsPtr reloaded(const Settings& settings, const TempDir& dir) {
    auto path = dir / "settings.xml";
    // ASSERT_TRUE can't be used in a function that returns a value, so a failed save is noted here
    // and the load still runs.
    EXPECT_TRUE(settings.save(path));
    auto copy = makeSettings();
    copy->load(path);
    return copy;
}

}  // namespace

TEST(SettingsAccess, RectanglesAreStoredUnscaledAndRoundedToNearest) {
    Settings settings;
    // Storing divides by the scale: 150/1.5 = 100 and 300/1.5 = 200, while 451/1.5 = 300.67 and
    // 601/1.5 = 400.67 round up to 301 and 401.
    settings.setRect("Kavrin/UI/window/uicMain", {150, 300, 451, 601}, 1.5);
    EXPECT_EQ(settings.getValue("Kavrin/UI/window/uicMain"), "100 200 301 401");
    Rect rect;
    ASSERT_TRUE(settings.getRect("Kavrin/UI/window/uicMain", rect, 1.5));
    // Reading multiplies again, so the rounding shows: 301 * 1.5 = 451.5 gives 452, one more than
    // was set.
    EXPECT_EQ(rect, (Rect{150, 300, 452, 602}));

    // A window left of and above the primary screen keeps its place run after run.
    Rect left{-151, -301, 500, 400};
    Rect first;
    Rect second;
    // -151/1.5 = -100.67 is stored as -101, which reads back as -151.5 before rounding. Whether
    // that becomes -151 or -152, storing it again gives -101, so the second reading equals the
    // first.
    settings.setRect("Scanner/UI/window/uicTree", left, 1.5);
    ASSERT_TRUE(settings.getRect("Scanner/UI/window/uicTree", first, 1.5));
    settings.setRect("Scanner/UI/window/uicTree", first, 1.5);
    ASSERT_TRUE(settings.getRect("Scanner/UI/window/uicTree", second, 1.5));
    EXPECT_EQ(first, second);
    EXPECT_LE(std::abs(first.left - left.left), 1);
    EXPECT_LE(std::abs(first.top - left.top), 1);

    TempDir dir;
    Rect back;
    ASSERT_TRUE(reloaded(settings, dir)->getRect("Kavrin/UI/window/uicMain", back));
    EXPECT_EQ(back, (Rect{100, 200, 301, 401}));
}

TEST(SettingsAccess, MalformedRectanglesAreAbsentAndLeaveTheRectangle) {
    // The last text starts with three good numbers, so a reader that filled the rectangle as it
    // went would be caught by the comparison below.
    for (const char* text : {"", "1 2 3", "1 2 3 4 5", "a 2 3 4", "1 2 3 99999999999"}) {
        SCOPED_TRACE(text);
        Settings settings;
        settings.setValue("Scanner/UI/window/uicTree", text);
        Rect rect{7, 8, 9, 10};
        EXPECT_FALSE(settings.getRect("Scanner/UI/window/uicTree", rect, 1.5));
        EXPECT_EQ(rect, (Rect{7, 8, 9, 10}));
    }
    Settings settings;
    Rect rect;
    EXPECT_FALSE(settings.getRect("Nowhere/At/All", rect));
}

TEST(SettingsAccess, BooleansReadTheFirstCharacter) {
    // Capitals count like small letters here, and the empty text, having no first character, reads
    // as false.
    const std::pair<const char*, bool> cases[] = {{"Yes", true}, {"true", true}, {"1", true},  {"T", true},
                                                  {"y", true},   {"no", false},  {"0", false}, {"", false},
                                                  {"false", false}};
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        Settings settings;
        settings.setValue("Kavrin/UI/linkScannerRebuilder", text);
        EXPECT_EQ(settings.getBool("Kavrin/UI/linkScannerRebuilder"), expected);
    }
    Settings settings;
    EXPECT_FALSE(settings.getBool("Missing/Key"));
}

TEST(SettingsAccess, ListsKeepOrderAndTheActiveIndex) {
    Settings settings;
    settings.setList("Scanner/UI/xml", {{"/a.xml", "/b.xml", "/c.xml"}, 1});
    EXPECT_EQ(settings.getList("Scanner/UI/xml"), (SettingsList{{"/a.xml", "/b.xml", "/c.xml"}, 1}));

    // Rewriting with no selection drops the old "active" and the old items.
    settings.setList("Scanner/UI/xml", {{"/d.xml"}, -1});
    EXPECT_EQ(settings.getList("Scanner/UI/xml"), (SettingsList{{"/d.xml"}, -1}));
    TempDir dir;
    auto path = dir / "settings.xml";
    ASSERT_TRUE(settings.save(path));
    pugi::xml_document written;
    ASSERT_TRUE(written.load_file(path.c_str()));
    // getList gives -1 both for a missing "active" and for one that is not a number, so the file
    // itself has to show that the attribute is gone.
    auto node = written.select_node("/Settings/Scanner/UI/xml").node();
    ASSERT_TRUE(node);
    EXPECT_FALSE(node.attribute("active"));

    settings.setList("Scanner/UI/log/colwidth", {{"108", "52", "340"}, -1});
    auto copy = reloaded(settings, dir);
    EXPECT_EQ(copy->getList("Scanner/UI/log/colwidth"), (SettingsList{{"108", "52", "340"}, -1}));
    EXPECT_EQ(copy->getList("Scanner/UI/xml"), (SettingsList{{"/d.xml"}, -1}));

    settings.setValue("Scanner/UI/xml", "");
    EXPECT_EQ(settings.getList("Nowhere").second, -1);
    EXPECT_TRUE(settings.getList("Nowhere").first.empty());
}

TEST(SettingsAccess, ListActiveThatIsNotANumberIsMinusOne) {
    TempDir dir;
    // setList takes the index as a number, so an "active" of "x" has to come from a file written
    // by hand.
    kavrin::test::writeFile(dir / "settings.xml",
                            "<Settings><Scanner><UI><xml active=\"x\"><item>/a</item><item>/b</item></xml></UI>"
                            "</Scanner></Settings>");
    Settings settings;
    settings.load(dir / "settings.xml");
    EXPECT_EQ(settings.getList("Scanner/UI/xml"), (SettingsList{{"/a", "/b"}, -1}));
}

TEST(SettingsAccess, SettingsMapsRoundTripWithSingleAndNestedValues) {
    SettingsMap map;
    // The outer key is the source, the inner one the option name. Each value pairs a text with its
    // active index, where -1 means that no "active" attribute is written, while 0 is written like
    // another index.
    map["/roms/a.xml"]["Scanner/rompaths"] = {{"/roms", 1}, {"/more", 0}};
    map["/roms/a.xml"]["Scanner/fix"] = {{"true", -1}};
    map["mame -listxml"]["Scanner/mode"] = {{"split", 0}};
    Settings settings;
    settings.setSettingsMap("Scanner/UI/settingsMap", map);

    TempDir dir;
    auto path = dir / "settings.xml";
    ASSERT_TRUE(settings.save(path));
    pugi::xml_document written;
    ASSERT_TRUE(written.load_file(path.c_str()));
    auto single = written.select_node("//item[@xml='/roms/a.xml']/item[@name='Scanner/fix']").node();
    ASSERT_TRUE(single);
    // An option with a single value holds it as its own text; several values, as for
    // Scanner/rompaths below, become child items.
    EXPECT_STREQ(single.child_value(), "true");
    EXPECT_FALSE(single.attribute("active"));
    EXPECT_FALSE(single.child("item"));
    auto nested = written.select_node("//item[@xml='/roms/a.xml']/item[@name='Scanner/rompaths']").node();
    ASSERT_TRUE(nested);
    EXPECT_EQ(std::distance(nested.children("item").begin(), nested.children("item").end()), 2);
    EXPECT_STREQ(written.select_node("//item[@name='Scanner/mode']").node().attribute("active").value(), "0");

    EXPECT_EQ(reloaded(settings, dir)->getSettingsMap("Scanner/UI/settingsMap"), map);

    // Writing again replaces the whole map.
    settings.setSettingsMap("Scanner/UI/settingsMap", {});
    EXPECT_TRUE(settings.getSettingsMap("Scanner/UI/settingsMap").empty());
}

TEST(SettingsAccess, TwoArgumentSetValueCreatesThePath) {
    Settings settings;
    settings.setValue("Kavrin/UI/activeTab", "2");
    settings.setValue("Kavrin/UI/activeTab", "3");
    EXPECT_EQ(settings.getValue("Kavrin/UI/activeTab"), "3");
    settings.setValue("New/Deep/Key", "x");
    EXPECT_EQ(settings.getValue("New/Deep/Key"), "x");
}

TEST(SettingsAccess, TempFolderRemovalWorksWithoutALogger) {
    Settings settings;
    auto folder = settings.getTempFolder(ModuleScanner, makeNullLogger());
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    // A null logger must be accepted both when there is a folder to remove and when there is none.
    settings.removeTempFolder(ModuleScanner, nullptr);
    EXPECT_FALSE(std::filesystem::exists(folder));
    settings.removeTempFolder(ModuleRebuilder, nullptr);  // never created: nothing to do
}
