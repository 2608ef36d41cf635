/*
 * Checks how Settings loads, validates and saves its XML file. Many tests go through RoundTrip,
 * which loads a given text, saves the store to a second file and parses that one again, so that
 * both the value in memory and the written element can be compared. Registered keys come in three
 * kinds with different rules: typed values are validated and fall back to a default, lists keep
 * their items in order, and Text subtrees are copied as they are. The other tests set values
 * directly, compare files on disk or check the folder helpers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <pugixml.hpp>
#include <sstream>
#include <string>

#include "foundation/settings/settings.h"
#include "support/temp_dir.h"

using namespace kavrin;
using kavrin::test::readFile;
using kavrin::test::TempDir;
using kavrin::test::writeFile;

namespace {

std::string settingsFile(const std::string& body) {
    return "<?xml version=\"1.0\"?>\n<Settings>" + body + "</Settings>\n";
}

// A loaded-and-saved copy of the given file text, parsed again.
struct RoundTrip {
    TempDir dir;
    Settings settings;
    pugi::xml_document written;

    // A null fileText writes no input file, so load() meets a path that does not exist.
    explicit RoundTrip(const std::string* fileText) {
        auto in = dir / "settings.xml";
        if (fileText) writeFile(in, *fileText);
        settings.load(in);
        // The output has another name than the input, so what is parsed below can only come from
        // save().
        auto out = dir / "out.xml";
        EXPECT_TRUE(settings.save(out));
        EXPECT_TRUE(written.load_file(out.c_str()));
    }
    // Where nothing matches this gives an empty node, which tests false and has "" as its
    // child_value(). Comparing the text alone therefore can't tell a missing element from an empty
    // one.
    pugi::xml_node at(const std::string& xpath) const { return written.select_node(xpath.c_str()).node(); }
};

// "A/B" with text t -> "<A><B>t</B></A>"
std::string nested(const std::string& key, const std::string& text) {
    // Takes the first part of the key as the outer element and recurses on the rest. The text is
    // pasted in unescaped, so it must not hold markup characters such as '<' or '&'.
    auto slash = key.find('/');
    if (slash == std::string::npos) return "<" + key + ">" + text + "</" + key + ">";
    auto first = key.substr(0, slash);
    return "<" + first + ">" + nested(key.substr(slash + 1), text) + "</" + first + ">";
}

std::string subtree(const pugi::xml_node& node) {
    std::ostringstream out;
    // Raw format adds no indentation or line breaks, so the result can be compared with a literal
    // character for character.
    node.print(out, "", pugi::format_raw);
    return out.str();
}

}  // namespace

TEST(Settings, RegistersEveryKeyAndReadsNothingBeforeLoad) {
    Settings settings;
    // The exact count makes this test fail when a key is added or dropped; change the number
    // together with the registrations.
    EXPECT_EQ(settings.getEntries().size(), 85u);
    // Defaults belong to the entries until load() puts them into the store, so a value read before
    // that is empty.
    EXPECT_EQ(settings.getValue("TypeNames/Bios"), "");
    EXPECT_EQ(settings.getEntries().at("CHDVersion").defaultValue, "5");
    EXPECT_EQ(settings.getEntries().at("Dir2Dat/UI/xml").type, SettingType::Text);
    EXPECT_TRUE(settings.getEntries().at("Scanner/UI/xml").isList);
}

TEST(Settings, MissingFileLoadsDefaultsAndIsWrittenBackComplete) {
    RoundTrip rt(nullptr);
    EXPECT_EQ(rt.settings.getValue("TypeNames/Bios"), "bios");
    EXPECT_EQ(rt.settings.getValue("TypeNames/BiosSplit"), "bios_");
    EXPECT_EQ(rt.settings.getValue("CHDVersion"), "5");
    EXPECT_EQ(rt.settings.getValue("Scanner/UI/tree/show_partly"), "true");
    EXPECT_EQ(rt.settings.getValue("Scanner/UI/tree/show_empty"), "false");

    for (const auto& [key, entry] : rt.settings.getEntries()) {
        SCOPED_TRACE(key);
        auto node = rt.at("/Settings/" + key);
        if (entry.isList) {
            EXPECT_FALSE(node);  // no list elements
        } else if (entry.type == SettingType::Text) {
            EXPECT_FALSE(node);  // no Text subtrees, only their parents
            // Cutting at the last slash gives the parent: for "Dir2Dat/UI/xml" the element
            // /Settings/Dir2Dat/UI must be there although xml itself is not.
            EXPECT_TRUE(rt.at("/Settings/" + key.substr(0, key.rfind('/'))));
        } else {
            ASSERT_TRUE(node);
            EXPECT_EQ(std::string(node.child_value()), entry.defaultValue);
        }
    }
}

TEST(Settings, WrittenFileIsUtf8WithPlainDeclaration) {
    TempDir dir;
    Settings settings;
    settings.load(dir / "missing.xml");
    settings.setValue("TempFolder", "/tmp/ä", false, "");
    ASSERT_TRUE(settings.save(dir / "s.xml"));
    auto text = readFile(dir / "s.xml");
    // rfind with position 0 can match only at the very start, so this is a "starts with" check on
    // the declaration, the comment line and the root.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\"?>\n<!-- names escaped by kavrin -->\n<Settings>", 0), 0u) << text;
    EXPECT_NE(text.find("<TempFolder>/tmp/ä</TempFolder>"), std::string::npos);
    EXPECT_FALSE(settings.save(dir / "no-such-folder" / "s.xml"));
}

// Saved at the start of every run: a file that holds the bytes already is
// left as it is (same inode, no flush); one that differs by a byte, or is
// shorter, is replaced.
TEST(Settings, SaveLeavesAFileThatHoldsItsBytesAlready) {
    TempDir dir;
    const auto path = dir / "s.xml";
    Settings settings;
    settings.load(path);
    ASSERT_TRUE(settings.save(path));
    const std::string saved = readFile(path);
    // The inode number tells a replaced file from an untouched one. It also means that save() has
    // to put a new file in place: rewriting the old one would keep its inode and fail the
    // EXPECT_NE below.
    auto inode = [&] {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_ino;
    };
    const auto first = inode();
    ASSERT_TRUE(settings.save(path));
    EXPECT_EQ(inode(), first);
    std::string changed = saved;
    // "<CHDVersion>" is 12 characters long, so offset 12 is the digit itself. The file keeps its
    // length, and comparing sizes would not notice the change.
    changed[changed.find("<CHDVersion>5") + 12] = '4';
    // The second text is the saved one without its last byte, so a comparison that stopped at the
    // end of the existing file would wrongly find them equal.
    for (const std::string& other : {changed, saved.substr(0, saved.size() - 1)}) {
        writeFile(path, other);
        // Read after writeFile, so that a new inode can be put down to save() alone.
        const auto before = inode();
        ASSERT_TRUE(settings.save(path));
        EXPECT_NE(inode(), before);
        EXPECT_EQ(readFile(path), saved);
    }
}

TEST(Settings, TypedValuesAreValidated) {
    struct Case {
        const char* key;
        const char* stored;  // element text in the file
        const char* loaded;
    };
    // An Int needs a number at its start and is then kept as typed, so "12px" and " 7" stay, while
    // "abc", the empty text and a number too large give the default. A folder name such as
    // TypeNames/Bios may be empty but may not hold a slash, backslash or colon. A path may hold
    // those, as "C:\\hash" shows, but not '*'.
    const Case cases[] = {
        {"CHDVersion", "abc", "5"},
        {"CHDVersion", "12px", "12px"},
        {"CHDVersion", "", "5"},
        {"CHDVersion", " 7", " 7"},
        {"CHDVersion", "99999999999", "5"},
        {"CHDVersionNoBadDump", "TRUE", "true"},
        {"CHDVersionNoBadDump", "false", "false"},
        {"TypeNames/Bios", "bi/os", "bios"},
        {"TypeNames/Bios", "bi\\os", "bios"},
        {"TypeNames/Bios", "bio:s", "bios"},
        {"TypeNames/Bios", "", ""},
        {"TypeNames/Default", "standard", "standard"},
        {"TempFolder", "/tmp/x", "/tmp/x"},
        {"TempFolder", "/t*p", ""},
        {"HashFolder", "C:\\hash", "C:\\hash"},
        {"Scanner/UI/activeTab", "2", "2"},
        {"Scanner/UI/activeTab", "", ""},  // the default of an Int key may be empty
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.stored);
        std::string key = c.key;
        auto body = nested(key, c.stored);
        auto text = settingsFile(body);
        RoundTrip rt(&text);
        EXPECT_EQ(rt.settings.getValue(c.key), c.loaded);
        // The written file must hold the corrected value too, not the text that was read.
        EXPECT_EQ(std::string(rt.at("/Settings/" + key).child_value()), c.loaded);
    }
}

TEST(Settings, ListItemsKeepOrderAndActiveAndInvalidItemsBecomeDefault) {
    // Rebuilder's colwidth has an "active" but no items: the attribute alone does not keep a list
    // element in the file.
    auto text = settingsFile(
        "<Scanner><UI><log><colwidth><item>100</item><item>x</item><item>50</item></colwidth></log>"
        "<xml active=\"1\"><item>/a.xml</item><item>/b.xml</item></xml></UI></Scanner>"
        "<Rebuilder><UI><log><colwidth active=\"0\"></colwidth></log></UI></Rebuilder>");
    RoundTrip rt(&text);

    std::vector<std::string> widths;
    for (auto item : rt.at("/Settings/Scanner/UI/log/colwidth").children("item")) widths.push_back(item.child_value());
    // The bad "x" becomes an empty item instead of being dropped, so 50 stays the third width and
    // does not move to the second column.
    EXPECT_EQ(widths, (std::vector<std::string>{"100", "", "50"}));

    auto xml = rt.at("/Settings/Scanner/UI/xml");
    EXPECT_STREQ(xml.attribute("active").value(), "1");
    std::vector<std::string> paths;
    for (auto item : xml.children("item")) paths.push_back(item.child_value());
    EXPECT_EQ(paths, (std::vector<std::string>{"/a.xml", "/b.xml"}));

    // A list element without items is not written back.
    EXPECT_FALSE(rt.at("/Settings/Rebuilder/UI/log/colwidth"));
}

// A datfile source is a path or an emulator command, with any character a
// command may hold; the history keeps it as typed.
TEST(Settings, SourceHistoriesKeepEveryText) {
    const std::vector<std::string> sources{"/usr/games/mame -listxml", "\"/opt/my mame/mame\" -listsoftware",
                                           "/d/a*b?.xml", "mame <in >out | tee", "/d/plain.xml"};
    std::string items;
    // Built through pugixml so that '<' and '>' in a command are escaped; nested() would paste
    // them in raw and break the file.
    for (const auto& source : sources) {
        pugi::xml_document item;
        item.append_child("item").text().set(source.c_str());
        items += subtree(item.first_child());
    }
    for (const std::string page : {"Scanner", "Rebuilder"}) {
        SCOPED_TRACE(page);
        auto text = settingsFile("<" + page + "><UI><xml active=\"3\">" + items + "</xml></UI></" + page + ">");
        RoundTrip rt(&text);
        const auto [entries, active] = rt.settings.getList(page + "/UI/xml");
        EXPECT_EQ(entries, sources);
        EXPECT_EQ(active, 3);
    }
}

TEST(Settings, TextKeysAreCopiedWhole) {
    const std::string map =
        "<settingsMap><item xml=\"/d/mame.xml\"><item name=\"--rompath\"><item active=\"2\">/r1</item>"
        "<item>/r2</item></item><item name=\"--fix\" active=\"1\">true</item></item></settingsMap>";
    auto text = settingsFile("<Scanner><UI>" + map + "<window><uicTree x=\"1\"><a>b</a></uicTree></window></UI></Scanner>"
                             "<Unknown>dropped</Unknown>");
    RoundTrip rt(&text);
    // Comparing the raw text also checks the order of attributes and items and the nesting, none
    // of which load() may change in a Text subtree.
    EXPECT_EQ(subtree(rt.at("/Settings/Scanner/UI/settingsMap")), map);
    EXPECT_EQ(subtree(rt.at("/Settings/Scanner/UI/window/uicTree")), "<uicTree x=\"1\"><a>b</a></uicTree>");
    EXPECT_FALSE(rt.at("/Settings/Unknown"));
}

TEST(Settings, BrokenFilesLoadToDefaults) {
    // Cut off inside a later element: the Text subtree parsed before the cut
    // survives, typed values fall back to their defaults.
    const std::string partly =
        "<?xml version=\"1.0\"?>\n<Settings><Dir2Dat><UI><settingsMap><item xml=\"p\"/></settingsMap></UI></Dir2Dat>"
        "<CHDVersion>7</CHDVersion><TypeNames><Bios>b";
    const std::string garbage = "this is not xml \x01\x02";
    const std::string wrongRoot = "<?xml version=\"1.0\"?><Other><CHDVersion>7</CHDVersion></Other>";
    for (const auto* text : {&partly, &garbage, &wrongRoot}) {
        SCOPED_TRACE(*text);
        RoundTrip rt(text);
        // Both the cut-off file and the one with the wrong root hold a complete CHDVersion of 7.
        // It is still not taken, as typed values are not read from a file that fails to parse or
        // has another root.
        EXPECT_EQ(rt.settings.getValue("CHDVersion"), "5");
        EXPECT_EQ(rt.settings.getValue("TypeNames/Bios"), "bios");
        EXPECT_EQ(rt.settings.getValue("CHDVersionNoBadDump"), "true");
        EXPECT_STREQ(rt.at("/Settings/TypeNames/Mechanical").child_value(), "mechanical");
    }
    RoundTrip rt(&partly);
    EXPECT_TRUE(rt.at("/Settings/Dir2Dat/UI/settingsMap/item[@xml='p']"));
}

TEST(Settings, SecondLoadStartsFromScratch) {
    TempDir dir;
    writeFile(dir / "a.xml", settingsFile("<TempFolder>/a</TempFolder>"));
    Settings settings;
    settings.load(dir / "a.xml");
    // An item set at run time must vanish with the loaded values, so load() has to clear the whole
    // store and not just overwrite what the new file holds.
    settings.setValue("Scanner/UI/xml/item", "/x", true, "");
    settings.load(dir / "missing.xml");
    EXPECT_EQ(settings.getValue("TempFolder"), "");
    EXPECT_EQ(settings.getValue("Scanner/UI/xml/item"), "");
}

TEST(Settings, SetValueReplacesSinglesAndAppendsListItems) {
    Settings settings;
    settings.setValue("A/B", "1", false, "");
    settings.setValue("A/B", "2", false, "");
    EXPECT_EQ(settings.getValue("A/B"), "2");

    settings.setValue("L/item", "x", true, "");
    // The third argument asks for a further item instead of a replacement. The fourth goes to the
    // "active" attribute of the parent L, not of the item, as the lookup of "L/@active" shows.
    settings.setValue("L/item", "y", true, "3");
    EXPECT_EQ(settings.getValue("L/item[1]"), "x");
    EXPECT_EQ(settings.getValue("L/item[2]"), "y");
    EXPECT_EQ(settings.getValue("L/@active"), "3");

    // Keys are evaluated as XPath, which is why positions from 1 and attributes work above. A
    // valid path without a match gives "", but a malformed expression throws.
    EXPECT_EQ(settings.getValue("No/Such/Key"), "");
    EXPECT_THROW(settings.getValue("A/[["), pugi::xpath_exception);
}

TEST(Settings, SettingsMapReadsSourcesOptionsAndActive) {
    // The fixture covers the merge rules. Two items of one name under the same source are joined,
    // but a second element for the source "profile" is ignored, so "--path" keeps its single
    // value.
    auto text = settingsFile(
        "<Dir2Dat><UI><settingsMap>"
        "<item xml=\"profile\">"
        "<item name=\"--path\" active=\"3\">/in</item>"
        "<item name=\"--exclude\"><item active=\"on\">a</item><item active=\" 4x\">b</item></item>"
        "<item name=\"--exclude\">c</item>"
        "<item name=\"--big\" active=\"99999999999\">v</item>"
        "</item>"
        "<item><item name=\"k\">nameless source</item></item>"
        "<item xml=\"profile\"><item name=\"--path\">ignored</item></item>"
        "</settingsMap></UI></Dir2Dat>");
    RoundTrip rt(&text);
    auto map = rt.settings.getSettingsMap("Dir2Dat/UI/settingsMap");
    ASSERT_EQ(map.size(), 2u);
    auto& profile = map.at("profile");
    using Values = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(profile.at("--path"), (Values{{"/in", 3}}));
    // "active" is read as a leading number: " 4x" gives 4, while "on", a missing attribute and,
    // below, a number too large give -1.
    EXPECT_EQ(profile.at("--exclude"), (Values{{"a", -1}, {"b", 4}, {"c", -1}}));
    EXPECT_EQ(profile.at("--big"), (Values{{"v", -1}}));
    // A source without an "xml" attribute is kept under the empty key.
    EXPECT_EQ(map.at("").at("k"), (Values{{"nameless source", -1}}));

    EXPECT_TRUE(rt.settings.getSettingsMap("Scanner/UI/settingsMap").empty());
}

TEST(Settings, HashFolderResolvesAgainstCurrentFolder) {
    Settings settings;
    settings.load("/nonexistent/settings.xml");
    // An empty setting stays an empty path; it must not turn into the current folder.
    EXPECT_EQ(settings.resolveHashFolder(), std::filesystem::path());
    settings.setValue("HashFolder", "hash", false, "");
    EXPECT_EQ(settings.resolveHashFolder(), std::filesystem::current_path() / "hash");
    settings.setValue("HashFolder", "/usr/share/games/mame/hash", false, "");
    EXPECT_EQ(settings.resolveHashFolder(), std::filesystem::path("/usr/share/games/mame/hash"));
}

TEST(Settings, ProgramFolderAndFileName) {
    // Resolving the link /proc/self/exe gives the folder of the running program, whatever the
    // current folder is.
    EXPECT_EQ(getExeFolder(), std::filesystem::canonical("/proc/self/exe").parent_path());
    EXPECT_EQ(getSettingsFileName(), "settings.xml");
    EXPECT_NE(makeSettings(), nullptr);
}
