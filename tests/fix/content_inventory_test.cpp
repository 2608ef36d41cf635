// The content inventory that the fix tests take before and after a fix:
// contents count wherever they lie, in files or archive members.
#include <algorithm>

#include "findings/findings_support.h"
#include "support/content_inventory.h"

namespace kavrin::test {
namespace {

class Inventory : public FindingsTest {};

TEST_F(Inventory, ContentsCountWhereverTheyLie) {
    makeZip(dir / "roms/a.zip", {{"a1.bin", "first"}, {"a2.bin", "second"}});
    make7z(dir / "roms/b.7z", {{"b1.bin", "third"}});
    makeRar(dir / "add/c.rar", {{"c1.bin", "fourth"}});
    makeFolder(dir / "roms/d", {{"d1.bin", "fifth"}});
    ContentInventory before({dir / "roms", dir / "add", dir / "backup"});
    EXPECT_EQ(before.places().size(), 5u);
    EXPECT_TRUE(before.contains(sha1Text("fourth")));

    // Moved out of an archive into a folder, and into another archive: nothing lost.
    fs::remove(dir / "roms/a.zip");
    makeFolder(dir / "backup/x", {{"renamed.bin", "first"}});
    make7z(dir / "roms/b.7z.new.7z", {{"other name", "second"}});
    ContentInventory moved({dir / "roms", dir / "add", dir / "backup"});
    EXPECT_TRUE(before.missingFrom(moved).empty());

    // Members that share one name count each.
    makeArchiveAsGiven(dir / "roms/twice.zip", {{"t.bin", "sixth"}, {"t.bin", "seventh"}});
    makeArchiveAsGiven(dir / "roms/twice.7z", {{"t.bin", "eighth"}, {"t.bin", "ninth"}});
    ContentInventory repeated({dir / "roms"});
    for (auto content : {"sixth", "seventh", "eighth", "ninth"}) EXPECT_TRUE(repeated.contains(sha1Text(content))) << content;

    // A content that is gone is named with the place it had.
    fs::remove_all(dir / "roms/d");
    ContentInventory after({dir / "roms", dir / "add", dir / "backup"});
    auto lost = before.missingFrom(after);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0], sha1Text("fifth") + " (" + (dir / "roms/d/d1.bin").string() + ")");
}

// An archive read once is known by its bytes: one changed in place at its
// size is read anew, and the same bytes elsewhere count at their place.
TEST_F(Inventory, AnArchiveIsKnownByItsBytesNotItsPlace) {
    for (const std::string ext : {".zip", ".7z"}) {
        SCOPED_TRACE(ext);
        const auto file = dir / ("roms/a" + ext);
        // Stored, so that the member's bytes stand in the file as they are.
        const std::string bytes = makeDamaged(file, {{"a1.bin", "first"}, {"a2.bin", "second"}}, "first");
        std::string sound = bytes;
        sound[sound.find("fiRst") + 2] ^= 0x20;
        writeFile(file, sound);
        const ContentInventory before({dir / "roms"});
        EXPECT_TRUE(before.contains(sha1Text("first")));

        // One byte of a member changed: it can't be read, the file counts
        // as its bytes.
        writeFile(file, bytes);
        const ContentInventory changed({dir / "roms"});
        const std::map<std::string, std::string> lost{{sha1Text("first"), "a1.bin"}, {sha1Text("second"), "a2.bin"}};
        std::vector<std::string> wanted;
        for (const auto& [sha1, member] : lost) wanted.push_back(sha1 + " (" + (file / member).string() + ")");
        EXPECT_EQ(before.missingFrom(changed), wanted);
        EXPECT_TRUE(changed.contains(sha1Text(bytes)));

        // The sound bytes again, at another place too.
        writeFile(file, sound);
        writeFile(dir / ("roms/b" + ext), sound);
        const ContentInventory copied({dir / "roms"});
        auto places = copied.places().at(sha1Text("first"));
        std::sort(places.begin(), places.end());
        EXPECT_EQ(places, (std::vector<std::string>{(file / "a1.bin").string(), (dir / ("roms/b" + ext) / "a1.bin").string()}));
        fs::remove_all(dir / "roms");
    }
}

}  // namespace
}  // namespace kavrin::test
