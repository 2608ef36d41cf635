// What removing a name takes from the files a run keeps: the file a kept
// link leads to, every link on its way, a folder holding either; never a
// second hard link, nor a kept file removed by its own name.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/common/file_identity.h"
#include "support/temp_dir.h"

namespace kavrin {
namespace {

namespace fs = std::filesystem;

TEST(KeptPlaces, ARemovalTakesWhatAKeptFileLeadsTo) {
    test::TempDir dir;
    for (auto name : {"keep/set", "add/folder", "add/deep/er"}) fs::create_directories(dir / name);
    for (auto name : {"add/file", "add/chained", "add/folder/member", "add/deep/er/file", "add/hard", "add/free",
                      "keep/own"})
        test::writeFile(dir / name, name);
    fs::create_symlink("../add/file", dir / "keep/relative");
    fs::create_symlink(dir / "add/link-to-chained", dir / "keep/absolute");
    fs::create_symlink("chained", dir / "add/link-to-chained");
    fs::create_directory_symlink("../../add/folder", dir / "keep/set/folder");
    fs::create_directory_symlink("deep", dir / "add/deep-link");
    fs::create_symlink("../add/deep-link/er/file", dir / "keep/through-folder-link");
    fs::create_hard_link(dir / "add/hard", dir / "keep/hard");
    // A loop is walked once.
    fs::create_directory_symlink("..", dir / "keep/set/loop");
    fs::create_symlink("nowhere", dir / "keep/dangling");

    KeptPlaces kept;
    kept.addTree(dir / "keep", {dir.path()});
    struct Case {
        const char* removed;
        bool lost;
    };
    const Case cases[] = {
        {"add/file", true},
        {"add/chained", true},
        {"add/link-to-chained", true},  // a link on the way
        {"add/folder/member", true},
        {"add/folder", true},           // a folder with what it holds
        {"add/deep-link", true},        // a folder link on the way
        {"add/deep/er/file", true},
        {"add/deep", true},
        {"add/hard", false},            // a name of its own
        {"add/free", false},
        {"keep/own", false},            // its own removal
        {"keep/relative", false},       // the link itself goes, not the file
        {"add/nothing-here", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kept.lostBy(dir / c.removed).has_value(), c.lost) << c.removed;
    EXPECT_EQ(kept.lostBy(dir / "add/file"), dir / "keep/relative");
    // A folder link that reaches no given folder is walked no further: the folder it
    // leads to is kept, what lies below it is not looked at.
    KeptPlaces near;
    near.addTree(dir / "keep", {dir / "keep"});
    EXPECT_TRUE(near.lostBy(dir / "add/folder").has_value());
    EXPECT_FALSE(near.lostBy(dir / "add/folder/member").has_value());
    EXPECT_TRUE(near.lostBy(dir / "add/file").has_value());
    // A kept file removed by the name it is kept under is the run's own
    // choice (backed up first), not a loss through a link.
    EXPECT_FALSE(kept.lostBy(dir / "keep/set/folder/member").has_value());
}

// The walk's identities are only where to look: a kept place that no longer
// leads to a file (replaced since, its inode number free for another file,
// or a link now leading elsewhere) does not keep it.
TEST(KeptPlaces, AKeptPlaceReplacedSinceTheWalkKeepsNothing) {
    test::TempDir dir;
    for (auto name : {"keep", "add"}) fs::create_directories(dir / name);
    test::writeFile(dir / "add/once-linked", "shown by keep/gc.zip at the walk");
    fs::create_hard_link(dir / "add/once-linked", dir / "keep/gc.zip");
    test::writeFile(dir / "add/once-led-to", "led to by keep/link at the walk");
    test::writeFile(dir / "add/elsewhere", "led to by keep/link now");
    fs::create_symlink("../add/once-led-to", dir / "keep/link");

    KeptPlaces kept;
    kept.addTree(dir / "keep", {dir.path()});
    test::writeFile(dir / "gc.zip.new", "the set's new archive");
    fs::rename(dir / "gc.zip.new", dir / "keep/gc.zip");
    fs::remove(dir / "keep/link");
    fs::create_symlink("../add/elsewhere", dir / "keep/link");

    EXPECT_EQ(kept.lostBy(dir / "add/once-linked"), std::nullopt);
    EXPECT_EQ(kept.lostBy(dir / "add/once-led-to"), std::nullopt);
}

// A folder that goes is looked through only so deep: what lies below the
// limit may be what a kept link leads to, so the folder counts as kept. A
// kept link the run removed by its own name keeps nothing any more.
TEST(KeptPlaces, TooDeepAFolderIsKeptAndARemovedLinkKeepsNothing) {
    test::TempDir dir;
    fs::path deep = dir / "add/deep";
    for (int i = 0; i < 300; ++i) deep /= "d";
    test::writeFile(deep / "file", "deep");
    test::writeFile(dir / "add/shallow/file", "shallow");
    fs::create_directories(dir / "keep");
    fs::create_symlink(deep / "file", dir / "keep/deep");
    fs::create_symlink(dir / "add/shallow/file", dir / "keep/shallow");
    KeptPlaces kept;
    kept.addTree(dir / "keep", {dir.path()});
    EXPECT_TRUE(kept.lostBy(dir / "add/deep").has_value());
    EXPECT_TRUE(kept.lostBy(dir / "add/shallow").has_value());
    EXPECT_FALSE(kept.lostBy(dir / "add/free").has_value());
    kept.forget(dir / "keep/shallow");
    EXPECT_FALSE(kept.lostBy(dir / "add/shallow").has_value());
    EXPECT_FALSE(kept.lostBy(dir / "add/shallow/file").has_value());
    kept.forget(dir / "keep");
    EXPECT_FALSE(kept.lostBy(deep / "file").has_value());
}

// A walk a stop cuts short saw not every kept file: every removal is taken
// for one that loses a kept file, the free one too.
TEST(KeptPlaces, AWalkCutShortKeepsEverything) {
    test::TempDir dir;
    for (auto name : {"keep/a", "keep/b", "keep/c", "add/free"}) test::writeFile(dir / name, name);
    int asked = 0;
    KeptPlaces kept;
    kept.addTree(dir / "keep", {dir.path()}, [&asked] { return ++asked > 1; });
    EXPECT_TRUE(kept.cut());
    EXPECT_EQ(asked, 2);  // none asked after the stop
    EXPECT_EQ(kept.lostBy(dir / "add/free"), dir / "add/free");
    KeptPlaces whole;
    whole.addTree(dir / "keep", {dir.path()}, [] { return false; });
    EXPECT_FALSE(whole.cut());
    EXPECT_FALSE(whole.lostBy(dir / "add/free").has_value());
}

// A folder link below a set is followed only as far as it reaches the given
// folders, whose files a run may remove or move: a far folder is not read
// (however big, unreadable or looped), one holding a given folder only
// inside it. A link among the walked folder's own entries is read in full,
// as the scan reads it.
TEST(KeptPlaces, AFolderLinkIsFollowedOnlyIntoTheGivenFolders) {
    test::TempDir dir;
    for (auto name : {"roms/set", "add/inner", "far/sub", "other"}) fs::create_directories(dir / name);
    for (auto name : {"add/inner/file", "add/only-up", "far/file", "far/sub/file", "other/file"})
        test::writeFile(dir / name, name);
    fs::create_directory_symlink(dir / "far", dir / "roms/set/far");
    fs::create_directory_symlink(dir.path(), dir / "roms/set/up");
    fs::create_directory_symlink("../../add/inner", dir / "roms/set/add");
    fs::create_directory_symlink(dir / "far/sub", dir / "roms/top");
    fs::create_directory_symlink("..", dir / "far/sub/loop");

    KeptPlaces kept;
    kept.addTree(dir / "roms", {dir / "roms", dir / "add"});
    struct Case {
        const char* removed;
        bool lost;
    };
    const Case cases[] = {
        {"add/inner/file", true},
        {"add/only-up", true},     // through the link to a folder holding the add path
        {"far", true},             // a link leads to it
        {"far/file", false},       // a far folder is not read
        {"other/file", false},     // nor what the folder holding the add path holds beside it
        {"far/sub/file", true},    // a link of the walked folder's own
        {"roms/top", false},       // that link itself: what is seen through it goes with it
    };
    for (const auto& c : cases)
        EXPECT_EQ(kept.lostBy(dir / c.removed).has_value(), c.lost) << c.removed;
    EXPECT_EQ(kept.lostBy(dir / "add/only-up"), dir / "roms/set/up/add/only-up");
}

}  // namespace
}  // namespace kavrin
