// The content inventory that the fix tests take before and after a fix:
// contents count wherever they lie, in files or archive members.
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

}  // namespace
}  // namespace kavrin::test
