// Two runs over one folder in one process: a writer keeps every other run
// off the folder and the folders inside and around it; readers share.
#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "foundation/folder_locks.h"
#include "support/temp_dir.h"

using namespace kavrin;
using kavrin::test::TempDir;
namespace test = kavrin::test;
namespace fs = std::filesystem;

namespace {

constexpr auto R = FolderAccess::Read;
constexpr auto W = FolderAccess::Write;

// The locks live in a runtime folder of the test's own.
struct FolderLocksTest : ::testing::Test {
    TempDir dir;
    TempDir runtime;
    std::optional<std::string> oldRuntime;
    void SetUp() override {
        for (auto name : {"roms/backup", "roms/sets", "other"}) fs::create_directories(dir / name);
        fs::permissions(runtime.path(), fs::perms::owner_all);
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) oldRuntime = old;
        useRuntime(runtime.path());
    }
    void TearDown() override {
        if (oldRuntime)
            setenv("XDG_RUNTIME_DIR", oldRuntime->c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }
    static void useRuntime(const fs::path& folder) { setenv("XDG_RUNTIME_DIR", folder.c_str(), 1); }
    fs::path lockFolder() const { return runtime / "kavrin"; }
    std::set<std::string> lockFiles() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(lockFolder())) names.insert(entry.path().filename().string());
        return names;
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

// Whatever stands in the place of the lock folder, a run uses it only when
// it is a folder of the user's alone: it neither follows a link, nor
// changes a mode, nor writes into someone else's folder.
TEST_F(FolderLocksTest, TheLockFolderMustBeTheUsersAlone) {
    TempDir elsewhere;
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string reason;
    };
    const std::string place = lockFolder().string();
    const Case cases[] = {
        {"a link to a private folder", [&] { fs::create_directory_symlink(elsewhere.path(), lockFolder()); },
         place + " is a link or a file, not a folder of this user's"},
        {"a file", [&] { test::writeFile(lockFolder(), ""); }, place + " is a link or a file, not a folder of this user's"},
        {"a folder open to all", [&] {
             fs::create_directory(lockFolder());
             fs::permissions(lockFolder(), fs::perms(0755));
         },
         place + " is open to other users (mode 755)"},
        {"another user's folder", [&] {
             fs::create_directory(lockFolder());
             fs::permissions(lockFolder(), fs::perms(0700));
             ASSERT_EQ(::chown(lockFolder().c_str(), ::geteuid() + 1, ::getegid()), 0);
         },
         place + " belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "another user's folder" && ::geteuid() != 0) continue;  // only root gives files away
        c.make();
        struct stat before {};
        ASSERT_EQ(::lstat(lockFolder().c_str(), &before), 0);
        FolderLocks run;
        std::string failure;
        EXPECT_FALSE(run.acquire({{dir / "roms", W}}, failure));
        EXPECT_EQ(failure, "can't lock " + (dir / "roms").string() + " due to " + c.reason);
        struct stat after {};
        ASSERT_EQ(::lstat(lockFolder().c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_TRUE(fs::is_empty(elsewhere.path()));
        fs::remove_all(lockFolder());
    }
}

// A runtime folder that others may enter is no place for the locks; the
// user's own is.
TEST_F(FolderLocksTest, ARuntimeFolderOpenToOthersIsPassedOver) {
    EXPECT_EQ(folderLockDirectory(), lockFolder());
    fs::permissions(runtime.path(), fs::perms(0755));
    EXPECT_NE(folderLockDirectory().parent_path(), runtime.path());
    useRuntime("relative/folder");
    EXPECT_NE(folderLockDirectory().parent_path(), fs::path("relative/folder"));
}

// Lock files go with their last holder, and those of killed runs (held by
// nobody) with the next run's locks; a file held by another run stays as it
// is, mode included.
TEST_F(FolderLocksTest, LockFilesDoNotPileUp) {
    std::string failure;
    for (int round = 0; round < 3; ++round) {
        FolderLocks writer, reader;
        ASSERT_TRUE(writer.acquire({{dir / "roms/sets", W}}, failure)) << failure;
        ASSERT_TRUE(reader.acquire({{dir / "other", R}}, failure)) << failure;
    }
    EXPECT_TRUE(lockFiles().empty());

    FolderLocks first;
    ASSERT_TRUE(first.acquire({{dir / "roms", R}}, failure)) << failure;
    const auto held = lockFiles();
    ASSERT_FALSE(held.empty());
    // What a killed run leaves, and a file that is no lock file.
    for (const char* name : {"801-2a.lock", "803-1f00.lock", "notes.txt"}) test::writeFile(lockFolder() / name, "");
    for (const auto& name : held) fs::permissions(lockFolder() / name, fs::perms(0640));
    {
        FolderLocks second;
        ASSERT_TRUE(second.acquire({{dir / "roms", R}}, failure)) << failure;
        auto expected = held;
        expected.insert("notes.txt");
        EXPECT_EQ(lockFiles(), expected);
        for (const auto& name : held) EXPECT_EQ(fs::status(lockFolder() / name).permissions(), fs::perms(0640)) << name;
    }
    // The first still holds them all.
    auto expected = held;
    expected.insert("notes.txt");
    EXPECT_EQ(lockFiles(), expected);
    first.release();
    EXPECT_EQ(lockFiles(), std::set<std::string>{"notes.txt"});
}

// Another user's runs lock in their own folder: even the lock of "/" held
// exclusively there keeps no run of this user off its folders.
TEST_F(FolderLocksTest, LocksInAnotherUsersFolderDoNotMeet) {
    TempDir otherRuntime;
    fs::permissions(otherRuntime.path(), fs::perms::owner_all);
    useRuntime(otherRuntime.path());
    FolderLocks other;
    std::string failure;
    ASSERT_TRUE(other.acquire({{dir / "roms", W}, {"/", W}}, failure)) << failure;
    useRuntime(runtime.path());
    FolderLocks mine;
    EXPECT_TRUE(mine.acquire({{dir / "roms", W}}, failure)) << failure;
}

}  // namespace
