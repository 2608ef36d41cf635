// Two runs over one folder in one process: a writer keeps every other run
// off the folder and the folders inside and around it; readers share.
#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "foundation/run/folder_locks.h"
#include "support/other_users.h"
#include "support/partner_wait.h"
#include "support/temp_dir.h"

using namespace kavrin;
using kavrin::test::TempDir;
namespace test = kavrin::test;
namespace fs = std::filesystem;

namespace {

// A run of another user: a child process as `uid` (with `group` as a
// supplementary group when given) whose home is `home`, with no runtime
// folder, that takes the locks of `uses` and reports how that went. It
// holds them until it is ended.
class OtherUsersRun {
public:
    OtherUsersRun(uid_t uid, long group, const fs::path& home, const std::vector<FolderUse>& uses) {
        int report[2], hold[2];
        if (::pipe(report) != 0 || ::pipe(hold) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only its own pipe ends: another run's end kept open here
            // would keep that run from ever seeing its end.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != report[1] && fd != hold[0]) ::close(fd);
            setenv("HOME", home.c_str(), 1);
            unsetenv("XDG_RUNTIME_DIR");
            unsetenv("XDG_STATE_HOME");
            const gid_t groups[] = {static_cast<gid_t>(group)};
            if (::setgroups(group >= 0 ? 1 : 0, groups) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                ::setresuid(uid, uid, uid) != 0)
                ::_exit(2);
            FolderLocks locks;
            std::string failure;
            const bool locked = locks.acquire(uses, failure);
            const std::string message = std::string(locked ? "locked" : "refused") +
                                        (locks.failureOutcome() == RunOutcome::LockFolderUnusable && !locked
                                             ? " (lock folder unusable)"
                                             : "") +
                                        (failure.empty() ? "" : ": " + failure);
            (void)!::write(report[1], message.data(), message.size());
            ::close(report[1]);
            char byte;
            (void)!::read(hold[0], &byte, 1);  // until the parent lets go
            locks.release();
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        char buffer[4096];
        for (ssize_t got = 1; got > 0;) {
            if (!test::waitReadable(report[0])) {
                ADD_FAILURE() << "the other user's run did not report " << test::withinLimit(test::kPartnerLimit);
                end(true);
                break;
            }
            if ((got = ::read(report[0], buffer, sizeof buffer)) > 0) message_.append(buffer, got);
        }
        ::close(report[0]);
    }
    ~OtherUsersRun() { end(); }
    // "locked", or "refused: <failure>".
    const std::string& message() const { return message_; }
    // Ends the run as it ends, releasing its locks, or with SIGKILL.
    void end(bool kill = false) {
        if (pid_ <= 0) return;
        if (kill) ::kill(pid_, SIGKILL);
        ::close(hold_);
        int status = 0;
        if (!test::waitForChild(pid_, status))
            ADD_FAILURE() << "the other user's run did not end " << test::withinLimit(test::kPartnerLimit);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    std::string message_;
};

constexpr auto R = FolderAccess::Read;
constexpr auto W = FolderAccess::Write;

// The locks live in a runtime folder of the test's own; the fallback in
// the home folder is one of the test's as well.
struct FolderLocksTest : ::testing::Test {
    TempDir dir;
    TempDir runtime;
    TempDir home;
    std::optional<std::string> oldRuntime, oldHome, oldState;
    void SetUp() override {
        for (auto name : {"roms/backup", "roms/sets", "other"}) fs::create_directories(dir / name);
        fs::permissions(runtime.path(), fs::perms::owner_all);
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) oldRuntime = old;
        if (const char* old = std::getenv("HOME")) oldHome = old;
        if (const char* old = std::getenv("XDG_STATE_HOME")) oldState = old;
        useRuntime(runtime.path());
        setenv("HOME", home.path().c_str(), 1);
        unsetenv("XDG_STATE_HOME");
    }
    void TearDown() override {
        for (auto [name, old] : {std::pair{"XDG_RUNTIME_DIR", &oldRuntime}, std::pair{"HOME", &oldHome},
                                 std::pair{"XDG_STATE_HOME", &oldState}}) {
            if (*old)
                setenv(name, (*old)->c_str(), 1);
            else
                unsetenv(name);
        }
    }
    fs::path homeLockFolder() const { return home / ".local/state/kavrin/locks"; }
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
    again.release();
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "other"), fs::directory_iterator()), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "roms"), fs::directory_iterator()), 2);
}

// The lock file a run leaves in a folder it changes goes when the run ends
// or is stopped; a file of that name with something in it is the user's: it
// is held as well (a second writer is kept off), and never removed. An empty
// one, as a killed run leaves, goes.
TEST_F(FolderLocksTest, AUsersOwnLockFileStaysAndTheRunsOwnGoEvenOnAStop) {
    const fs::path users = dir / "roms" / std::string(FolderLockFileName);
    const fs::path leftover = dir / "other" / std::string(FolderLockFileName);
    const fs::path own = dir / "roms/sets" / std::string(FolderLockFileName);
    test::writeFile(users, "the user's notes");
    std::string failure;
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped" : "ended");
        test::writeFile(leftover, "");
        {
            FolderLocks run;
            ASSERT_TRUE(run.acquire({{dir / "roms", W}, {dir / "other", W}, {dir / "roms/sets", W}}, failure))
                << failure;
            EXPECT_TRUE(fs::exists(own));
            // What another user's run would try on the folder.
            const int fd = ::open(users.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
            ::close(fd);
            if (stopped) {
                EXPECT_EQ(removeFolderLockFilesAtStop(), 3);
                EXPECT_FALSE(fs::exists(own));
                EXPECT_FALSE(fs::exists(leftover));
            }
        }
        EXPECT_EQ(test::readFile(users), "the user's notes");
        EXPECT_FALSE(fs::exists(own));
        EXPECT_FALSE(fs::exists(leftover));
    }
    // What a user writes into the run's own file makes it the user's.
    {
        FolderLocks run;
        ASSERT_TRUE(run.acquire({{dir / "roms/sets", W}}, failure)) << failure;
        test::writeFile(own, "written during the run");
    }
    EXPECT_EQ(test::readFile(own), "written during the run");
}

// Whatever stands in the place of the lock folder, a run uses it only when
// it is a folder of the user's alone: it neither follows a link, nor
// changes a mode, nor writes into someone else's folder; it goes on with
// the next place, the user's home.
TEST_F(FolderLocksTest, TheLockFolderMustBeTheUsersAlone) {
    TempDir elsewhere;
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a link to a private folder", [&] { fs::create_directory_symlink(elsewhere.path(), lockFolder()); }},
        {"a file", [&] { test::writeFile(lockFolder(), ""); }},
        {"a folder open to all", [&] {
             fs::create_directory(lockFolder());
             fs::permissions(lockFolder(), fs::perms(0755));
         }},
        {"another user's folder", [&] {
             fs::create_directory(lockFolder());
             fs::permissions(lockFolder(), fs::perms(0700));
             ASSERT_EQ(::chown(lockFolder().c_str(), ::geteuid() + 1, ::getegid()), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "another user's folder" && ::geteuid() != 0) continue;  // only root gives files away
        c.make();
        struct stat before {};
        ASSERT_EQ(::lstat(lockFolder().c_str(), &before), 0);
        {
            FolderLocks run;
            std::string failure;
            EXPECT_TRUE(run.acquire({{dir / "roms", W}}, failure)) << failure;
            EXPECT_TRUE(fs::is_directory(homeLockFolder()));
            EXPECT_EQ(fs::status(homeLockFolder()).permissions(), fs::perms::owner_all);
            EXPECT_FALSE(fs::is_empty(homeLockFolder()));
            // Runs of the user meet there.
            FolderLocks second;
            EXPECT_FALSE(second.acquire({{dir / "roms", R}}, failure));
            EXPECT_EQ(failure, "can't use " + (dir / "roms").string() + " because another run holds it");
        }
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

// Another user's runs lock in their own folder: even the lock of a folder's
// parent held exclusively there keeps no run of this user off the folder.
// (Another user's change of the same folder does: see below.)
TEST_F(FolderLocksTest, LocksInAnotherUsersFolderDoNotMeet) {
    TempDir otherRuntime;
    fs::permissions(otherRuntime.path(), fs::perms::owner_all);
    useRuntime(otherRuntime.path());
    FolderLocks other;
    std::string failure;
    ASSERT_TRUE(other.acquire({{dir / "roms", R}, {dir.path(), W}}, failure)) << failure;
    useRuntime(runtime.path());
    FolderLocks mine;
    EXPECT_TRUE(mine.acquire({{dir / "roms", W}}, failure)) << failure;
}

// Three accounts beside each other on a group's collection: the owner and
// a group member may both change it, a third may only read it. A change by
// one keeps the other off; the reader can't keep anyone off; the lock file
// a killed run leaves holds nothing.
TEST_F(FolderLocksTest, AccountsThatMayChangeACollectionKeepEachOtherOffAndReadersBlockNothing) {
    if (const auto reason = test::otherUsersUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
    const uid_t owner = test::spareUid(1), member = test::spareUid(2), reader = test::spareUid(3);
    const gid_t group = test::spareUid(4);
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path collection = dir / "collection";
    test::writeFile(collection / "set.zip", "zip");
    ASSERT_EQ(::chown(collection.c_str(), owner, group), 0);
    fs::permissions(collection, fs::perms(02775));
    std::map<uid_t, fs::path> homes;
    for (uid_t uid : {owner, member, reader}) {
        homes[uid] = dir / ("home-" + std::to_string(uid));
        fs::create_directory(homes[uid]);
        ASSERT_EQ(::chown(homes[uid].c_str(), uid, uid), 0);
    }
    const fs::path lockFile = collection / ".kavrin-lock";
    {
        OtherUsersRun fixing(owner, group, homes[owner], {{collection, W}});
        ASSERT_EQ(fixing.message(), "locked");
        struct stat info {};
        ASSERT_EQ(::stat(lockFile.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0660u);
        EXPECT_EQ(info.st_gid, group);
        OtherUsersRun second(member, group, homes[member], {{collection, W}});
        EXPECT_EQ(second.message(), "refused: can't use " + collection.string() + " because another run holds it");
    }
    // Gone with its run.
    EXPECT_FALSE(fs::exists(lockFile));
    {
        // The reader's own locks, and whatever it tries on the collection's
        // lock file, keep no one off.
        OtherUsersRun reading(reader, -1, homes[reader], {{collection, R}});
        ASSERT_EQ(reading.message(), "locked");
        OtherUsersRun fixing(member, group, homes[member], {{collection, W}});
        ASSERT_EQ(fixing.message(), "locked");
        EXPECT_NE(test::run(test::asUser(reader, "flock -n " + lockFile.string() + " true 2>/dev/null")), 0);
        reading.end();
        // A run of the reader's that would change the folder is no run of
        // a writer's: it changes nothing there, and holds nothing there.
        OtherUsersRun fixingToo(reader, -1, homes[reader], {{collection, W}});
        EXPECT_EQ(fixingToo.message(), "locked");
        fixing.end(true);
    }
    // A killed run's file is left, and blocks nothing.
    EXPECT_TRUE(fs::exists(lockFile));
    OtherUsersRun after(owner, group, homes[owner], {{collection, W}});
    EXPECT_EQ(after.message(), "locked");
    after.end();
    EXPECT_FALSE(fs::exists(lockFile));
    EXPECT_EQ(test::readFile(collection / "set.zip"), "zip");
}

// Any other user can make the name of the last lock folder in /tmp first:
// the user's runs go on with the folder in the user's home; without a
// usable home they end with their own outcome and say what to do.
TEST_F(FolderLocksTest, ASquattedLockFolderInTmpGivesWayToTheHomeFolder) {
    if (const auto reason = test::otherUsersUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
    const uid_t victim = test::spareUid(5), squatter = test::spareUid(6);
    fs::permissions(dir.path(), fs::perms(0755));
    const std::string tmpName = "/tmp/kavrin-" + std::to_string(victim);
    const fs::path victimHome = dir / "victim-home";
    fs::create_directory(victimHome);
    ASSERT_EQ(::chown(victimHome.c_str(), victim, victim), 0);
    // A home folder that is not the victim's own is no place for its locks.
    const fs::path foreignHome = dir / "foreign-home";
    fs::create_directory(foreignHome);
    const char* squats[] = {"mkdir -m 700 ", "mkdir -m 777 ", "ln -s /tmp ", "mkfifo ", "touch "};
    for (const char* squat : squats) {
        SCOPED_TRACE(squat);
        fs::remove_all(tmpName);
        ASSERT_EQ(test::run(test::asUser(squatter, std::string(squat) + tmpName)), 0);
        struct stat before {};
        ASSERT_EQ(::lstat(tmpName.c_str(), &before), 0);
        {
            OtherUsersRun run(victim, -1, victimHome, {{dir / "roms", W}});
            EXPECT_EQ(run.message(), "locked");
        }
        const fs::path homeLocks = victimHome / ".local/state/kavrin/locks";
        struct stat info {};
        ASSERT_EQ(::lstat(homeLocks.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, victim);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        {
            OtherUsersRun run(victim, -1, foreignHome, {{dir / "roms", W}});
            EXPECT_TRUE(run.message().starts_with("refused (lock folder unusable): can't lock " + (dir / "roms").string() +
                                                  ": no folder for the run's locks can be used ("))
                << run.message();
            EXPECT_NE(run.message().find("): remove " + tmpName +
                                         " if it is not this user's own folder, or set XDG_RUNTIME_DIR or XDG_STATE_HOME "
                                         "to a folder of this user's alone"),
                      std::string::npos)
                << run.message();
        }
        struct stat after {};
        ASSERT_EQ(::lstat(tmpName.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, squatter);
        EXPECT_TRUE(fs::is_empty(foreignHome));
    }
    fs::remove_all(tmpName);
}

}  // namespace
