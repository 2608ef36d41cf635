// Names that XML can't carry as they are: member names with a NUL byte,
// Latin-1 names from zip tools on Linux and loose files with such names.
// The result reports each as stored, escaped, and stays well-formed.
#include <pugixml.hpp>

#include "findings/findings_support.h"
#include "foundation/settings/xml_text.h"

namespace kavrin::test {
namespace {

const std::string R1 = "first rom of pacman";
const std::string M1 = "rom of mspacman";

class HostileNames : public FindingsTest {
protected:
    // A zip made by Info-ZIP from staged files: it stores Linux names as raw
    // bytes without the UTF-8 flag. Each "_" of a name becomes a NUL byte.
    void makeInfoZip(const std::string& zipName, const Members& members) {
        auto stage = dir / "stage" / zipName;
        std::string names;
        for (const auto& [name, content] : members) {
            writeFile(stage / name, content);
            names += " '" + name + "'";
        }
        ASSERT_EQ(run("cd '" + stage.string() + "' && zip -q -X '" + (dir / "roms" / zipName).string() + "'" + names),
                  0);
        auto bytes = readFile(dir / "roms" / zipName);
        for (const auto& [name, content] : members) {
            std::string withNul = name;
            for (auto& c : withNul)
                if (c == '_') c = '\0';
            for (auto at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1))
                bytes.replace(at, name.size(), withNul);
        }
        writeFile(dir / "roms" / zipName, bytes);
    }
};

TEST_F(HostileNames, NamesAreReportedAsStoredInAWellFormedResult) {
    makeInfoZip("pacman.zip", {{"r1.bin_.txt", R1}});
    makeInfoZip("mspacman.zip", {{"m1.bin", M1}, {"\xe9t\xe9.txt", "extra"}});
    writeFile(dir / "roms/caf\xe9.bin", "loose");
    makeScanner("<mame><machine name=\"pacman\">" + romXml("r1.bin", R1) + "</machine><machine name=\"mspacman\">" +
                romXml("m1.bin", M1) + "</machine></mame>");
    scan();
    // The member named with a NUL is the rom under a damaged name, not "r1.bin".
    ASSERT_EQ(record("pacman").wrongNamedRoms.size(), 1u);
    // The Latin-1 member name reads as its bytes, as the loose file's.
    std::set<std::string> unneeded;
    for (const auto& entry : record("mspacman").unneeded) unneeded.insert(entry.name);
    EXPECT_EQ(unneeded, std::set<std::string>{"\xe9t\xe9.txt"});

    scanner->scanFile = dir / "scans/result.xml";
    scanner->saveOutput();
    auto content = readFile(dir / "scans/result.xml");
    EXPECT_TRUE(isXmlText(content));
    EXPECT_NE(content.find(R"(wrong="r1.bin\x00.txt")"), std::string::npos) << content;
    EXPECT_NE(content.find(R"(\xE9t\xE9.txt)"), std::string::npos) << content;
    EXPECT_NE(content.find(R"(caf\xE9.bin)"), std::string::npos) << content;
    pugi::xml_document document;
    EXPECT_TRUE(document.load_string(content.c_str()));
}

}  // namespace
}  // namespace kavrin::test
