// Two runs over one folder in one process: a writer keeps every other run
// off the folder and the folders inside and around it; readers share.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "foundation/folder_locks.h"
#include "support/temp_dir.h"

using namespace kavrin;
using kavrin::test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr auto R = FolderAccess::Read;
constexpr auto W = FolderAccess::Write;

struct FolderLocksTest : ::testing::Test {
    TempDir dir;
    void SetUp() override {
        for (auto name : {"roms/backup", "roms/sets", "other"}) fs::create_directories(dir / name);
    }
};

TEST_F(FolderLocksTest, SecondRunIsRefusedExactlyWhereTheFoldersMeet) {
    struct Case {
        const char* first;
        FolderAccess firstAccess;
        const char* second;
        FolderAccess secondAccess;
        bool secondLocks;
    };
    const Case cases[] = {
        {"roms", W, "roms", W, false},
        {"roms", W, "roms", R, false},
        {"roms", R, "roms", W, false},
        {"roms", R, "roms", R, true},
        {"roms", W, "roms/sets", R, false},
        // A reader of a folder does not see a writer in a folder inside it;
        // it only reads, and a writer there is kept off all the same.
        {"roms/sets", W, "roms", R, true},
        {"roms/sets", W, "roms", W, false},
        {"roms/sets", W, "roms/backup", W, true},
        {"roms", W, "other", W, true},
        {"roms/sets", R, "roms", R, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + (c.firstAccess == W ? " W, " : " R, ") + c.second +
                     (c.secondAccess == W ? " W" : " R"));
        FolderLocks first, second;
        std::string failure;
        ASSERT_TRUE(first.acquire({{dir / c.first, c.firstAccess}}, failure)) << failure;
        EXPECT_EQ(second.acquire({{dir / c.second, c.secondAccess}}, failure), c.secondLocks) << failure;
    }
}

TEST_F(FolderLocksTest, OneRunNamingAFolderTwiceOrNestedFoldersHoldsThemAll) {
    FolderLocks run;
    std::string failure;
    // A backup path inside the rom path, and one folder as rom and add path.
    ASSERT_TRUE(run.acquire({{dir / "roms", W}, {dir / "roms/backup", W}, {dir / "roms/", R}, {dir / "other", W},
                             {dir / "missing", W}},
                            failure))
        << failure;
    for (const char* folder : {"roms", "roms/backup", "other"}) {
        FolderLocks reader;
        EXPECT_FALSE(reader.acquire({{dir / folder, R}}, failure)) << folder;
    }
}

TEST_F(FolderLocksTest, FailureNamesTheFolderAndHoldsNothing) {
    FolderLocks writer;
    std::string failure;
    ASSERT_TRUE(writer.acquire({{dir / "roms/sets", W}}, failure));

    FolderLocks second;
    ASSERT_FALSE(second.acquire({{dir / "other", W}, {dir / "roms/sets", W}}, failure));
    EXPECT_EQ(failure, "can't use " + (dir / "roms/sets").string() + " because another run holds it");
    // The folder it did get first is free again.
    FolderLocks third;
    EXPECT_TRUE(third.acquire({{dir / "other", W}}, failure)) << failure;
}

TEST_F(FolderLocksTest, LocksEndWithTheirOwnerAndLeaveTheFoldersUntouched) {
    std::string failure;
    {
        FolderLocks writer;
        ASSERT_TRUE(writer.acquire({{dir / "roms", W}}, failure));
    }
    FolderLocks again;
    EXPECT_TRUE(again.acquire({{dir / "roms", W}}, failure)) << failure;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "other"), fs::directory_iterator()), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "roms"), fs::directory_iterator()), 2);
}

}  // namespace
