#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "foundation/settings/settings.h"
#include "support/capture_sink.h"
#include "support/other_users.h"
#include "support/partner_wait.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

using namespace kavrin;
using kavrin::test::CapturedLogger;
using kavrin::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Settings whose fallback folders land in a test folder (TMPDIR), removed
// with the tools' folders at the end.
struct TempFolderTest : ::testing::Test {
    TempDir dir;
    TempDir systemTemp;
    Settings settings;
    CapturedLogger log;
    std::string oldTmp;

    void SetUp() override {
        if (const char* t = std::getenv("TMPDIR")) oldTmp = t;
        setenv("TMPDIR", systemTemp.path().c_str(), 1);
        settings.load(dir / "missing.xml");
    }
    void TearDown() override {
        settings.removeTempFolder(ModuleScanner, log.logger);
        settings.removeTempFolder(ModuleRebuilder, log.logger);
        if (oldTmp.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", oldTmp.c_str(), 1);
    }
};

}  // namespace

// Each tool of each run has a folder of its own below the configured one,
// for this user alone.
TEST_F(TempFolderTest, ConfiguredFolderHoldsOneFolderPerToolAndRun) {
    settings.setValue("TempFolder", dir.path().string(), false, "");
    auto scanner = settings.getTempFolder(ModuleScanner, log.logger);
    auto rebuilder = settings.getTempFolder(ModuleRebuilder, log.logger);
    for (const auto& folder : {scanner, rebuilder}) {
        EXPECT_EQ(folder.parent_path(), dir.path());
        EXPECT_TRUE(folder.filename().string().starts_with("kavrin-")) << folder;
        EXPECT_EQ(folder.filename().string().size(), 13u) << folder;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    }
    EXPECT_NE(scanner, rebuilder);
    // Cached: a changed setting does not move it.
    settings.setValue("TempFolder", systemTemp.path().string(), false, "");
    EXPECT_EQ(settings.getTempFolder(ModuleScanner, log.logger), scanner);
    EXPECT_TRUE(log.sink->records().empty());
}

// Two runs on one configured folder: the end of one removes nothing of the
// other's, nor anything that was there before.
TEST_F(TempFolderTest, TwoRunsSharingOneConfiguredFolderKeepTheirOwnFiles) {
    test::writeFile(dir / "_vexal_/rebuilder/user.bin", "the user's");
    Settings first, second;
    for (Settings* run : {&first, &second}) {
        run->load(dir / "missing.xml");
        run->setValue("TempFolder", dir.path().string(), false, "");
        run->getTempFolder(ModuleRebuilder, log.logger);
    }
    const auto firstMember = first.getTempFolder(ModuleRebuilder, log.logger, "set") / "member";
    const auto secondMember = second.getTempFolder(ModuleRebuilder, log.logger, "set") / "member";
    test::writeFile(firstMember, "first");
    test::writeFile(secondMember, "second");
    first.removeTempFolder(ModuleRebuilder, log.logger);
    EXPECT_FALSE(fs::exists(firstMember));
    EXPECT_EQ(test::readFile(secondMember), "second");
    second.removeTempFolder(ModuleRebuilder, log.logger);
    EXPECT_FALSE(fs::exists(secondMember));
    EXPECT_EQ(test::readFile(dir / "_vexal_/rebuilder/user.bin"), "the user's");
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>{"_vexal_"});
    EXPECT_TRUE(log.sink->records().empty());
}

// A configured folder where other users could rename or replace the run's
// folder (writable by others without the sticky bit) is passed over, and
// said.
TEST_F(TempFolderTest, AConfiguredFolderOthersMayRenameInIsPassedOver) {
    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms::all);
    settings.setValue("TempFolder", (dir / "open").string(), false, "");
    const auto base = settings.getTempFolder(ModuleScanner, log.logger);
    EXPECT_EQ(base.parent_path(), systemTemp.path());
    EXPECT_TRUE(fs::is_empty(dir / "open"));
    EXPECT_TRUE(log.sink->contains(spdlog::level::warn, "can't use " + (dir / "open").string() +
                                                            " for temporary files due to other users may write it "
                                                            "and it has no sticky bit, using the system's temporary folder"));
}
TEST_F(TempFolderTest, MissingOrEmptySettingFallsBackToSystemTemp) {
    for (const std::string& configured : {std::string(), (dir / "does-not-exist").string()}) {
        SCOPED_TRACE(configured);
        Settings fresh;
        fresh.load(dir / "missing.xml");
        fresh.setValue("TempFolder", configured, false, "");
        auto base = fresh.getTempFolder(ModuleScanner, log.logger);
        EXPECT_EQ(base.parent_path(), systemTemp.path());
        EXPECT_TRUE(fs::is_directory(base));
        EXPECT_EQ(base.string().find("_vexal_"), std::string::npos);
        EXPECT_FALSE(fs::exists(dir / "does-not-exist"));
        fresh.removeTempFolder(ModuleScanner, log.logger);
        EXPECT_FALSE(fs::exists(base));
    }
    EXPECT_TRUE(log.sink->records().empty());
}

TEST_F(TempFolderTest, SubFoldersAreCreatedWithUniqueNames) {
    settings.setValue("TempFolder", dir.path().string(), false, "");
    auto base = settings.getTempFolder(ModuleRebuilder, log.logger);
    auto first = settings.getTempFolder(ModuleRebuilder, log.logger, "a");
    auto second = settings.getTempFolder(ModuleRebuilder, log.logger, "a");
    EXPECT_EQ(first, base / "a");
    ASSERT_EQ(second.parent_path(), base);
    auto name = second.filename().string();
    ASSERT_GT(name.size(), 1u);
    EXPECT_EQ(name[0], 'a');
    EXPECT_EQ(name.find_first_not_of("0123456789", 1), std::string::npos) << name;
    EXPECT_TRUE(fs::is_directory(first));
    EXPECT_TRUE(fs::is_directory(second));
}

TEST_F(TempFolderTest, ConcurrentRequestsNeverShareAFolder) {
    settings.getTempFolder(ModuleScanner, log.logger);  // the base folder, made before the tasks
    std::mutex mutex;
    std::vector<fs::path> got;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                auto folder = settings.getTempFolder(ModuleScanner, log.logger, "x");
                std::lock_guard lock(mutex);
                got.push_back(folder);
            }
        });
    for (auto& t : threads) t.join();
    std::set<fs::path> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), got.size());
    for (auto& f : got) EXPECT_TRUE(fs::is_directory(f));
    EXPECT_TRUE(log.sink->records().empty());
}

TEST_F(TempFolderTest, RemovalDeletesTheBaseAndTheNextRequestMakesANewOne) {
    // Nothing cached yet: nothing happens, nothing is logged.
    settings.removeTempFolder(ModuleScanner, log.logger);
    EXPECT_TRUE(log.sink->records().empty());

    settings.setValue("TempFolder", dir.path().string(), false, "");
    auto base = settings.getTempFolder(ModuleScanner, log.logger);
    test::writeFile(settings.getTempFolder(ModuleScanner, log.logger, "n") / "f.bin", "data");
    settings.removeTempFolder(ModuleScanner, log.logger);
    EXPECT_FALSE(fs::exists(base));
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // The removed folder's name is free for anyone in a shared folder: it is
    // never made again; the next run gets a new one.
    const auto next = settings.getTempFolder(ModuleScanner, log.logger);
    EXPECT_NE(next, base);
    EXPECT_EQ(settings.getTempFolder(ModuleScanner, log.logger, "n"), next / "n");
    EXPECT_TRUE(fs::is_directory(next / "n"));
    EXPECT_FALSE(fs::exists(base));
    EXPECT_TRUE(log.sink->records().empty());
}

// A failure gives no folder at all, never a name that runs and threads
// would share.
TEST_F(TempFolderTest, FailureLogsAndGivesNoFolder) {
    settings.setValue("TempFolder", dir.path().string(), false, "");
    auto base = settings.getTempFolder(ModuleScanner, log.logger);
    // A file where the sub-folder's parent should be.
    test::writeFile(base / "blocked", "x");
    auto got = settings.getTempFolder(ModuleScanner, log.logger, "blocked/sub");
    EXPECT_EQ(got, fs::path());
    EXPECT_TRUE(log.sink->contains(spdlog::level::err, "can't get valid temporary folder"));
}

// Where neither the setting nor the system's temporary folder can be used,
// the run's folder is made in the user's cache folder; where that can't be
// made either, there is none.
TEST_F(TempFolderTest, UnusableSystemTempFallsBackToTheUsersCacheFolder) {
    test::ScopedEnvironment tmpdir("TMPDIR", (dir / "missing").string());
    test::ScopedEnvironment cache("XDG_CACHE_HOME", (dir / "cache").string());
    {
        Settings fresh;
        fresh.load(dir / "missing.xml");
        const auto base = fresh.getTempFolder(ModuleRebuilder, log.logger);
        EXPECT_EQ(base.parent_path(), dir / "cache" / "kavrin");
        EXPECT_TRUE(fs::is_directory(fresh.getTempFolder(ModuleRebuilder, log.logger, "members")));
        const auto warnings = log.sink->texts(spdlog::level::warn);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].ends_with("using " + (dir / "cache" / "kavrin").string())) << warnings[0];
        fresh.removeTempFolder(ModuleRebuilder, log.logger);
        EXPECT_FALSE(fs::exists(base));
    }
    // A file where the cache folder should be.
    test::writeFile(dir / "blocked", "x");
    cache.set((dir / "blocked").string());
    Settings fresh;
    fresh.load(dir / "missing.xml");
    EXPECT_EQ(fresh.getTempFolder(ModuleRebuilder, log.logger), fs::path());
    EXPECT_EQ(fresh.getTempFolder(ModuleRebuilder, log.logger, "members"), fs::path());
    EXPECT_TRUE(log.sink->contains(spdlog::level::err, "can't get valid temporary folder"));
    EXPECT_FALSE(fs::exists(dir / "_vexal_"));
}

// A stop signal removes the folder while the run's tasks still add files
// and folders below it: it goes all the same, with nothing logged.
TEST_F(TempFolderTest, RemovalWinsOverTasksStillWritingBelowTheFolder) {
    for (int round = 0; round < 20; ++round) {
        Settings fresh;
        fresh.load(dir / "missing.xml");
        const auto task = fresh.getTempFolder(ModuleRebuilder, log.logger, "set");
        std::atomic<bool> stop{false};
        std::atomic<int> written{0};
        std::thread writer([&] {
            // As an extraction: members and their folders inside the task's folder.
            for (int k = 0; !stop; ++k) {
                std::error_code ec;
                fs::create_directory(task / std::to_string(k), ec);
                std::ofstream(task / std::to_string(k) / "member") << "data";
                ++written;
            }
        });
        while (written < 20) std::this_thread::yield();
        fresh.removeTempFolder(ModuleRebuilder, log.logger);
        stop = true;
        writer.join();
        EXPECT_TRUE(fs::is_empty(systemTemp.path())) << round;
    }
    EXPECT_TRUE(log.sink->records().empty());
}

// A stop signal ends the process while tasks may still write below the
// run's folder: the stop empties the folder but keeps it, marked, so that a
// member written after it (its folder made again by name) lands in that
// folder, and the next run removes it with the rest.
TEST_F(TempFolderTest, AStopKeepsTheFolderMarkedForTheNextRunToRemove) {
    const auto temp = systemTemp.path();
    {
        Settings stopped;
        stopped.load(dir / "missing.xml");
        const auto task = stopped.getTempFolder(ModuleRebuilder, log.logger, "members");
        test::writeFile(task / "member0", "data");
        stopped.emptyTempFolderAtStop(ModuleRebuilder);
        ASSERT_EQ(std::distance(fs::directory_iterator(temp), fs::directory_iterator()), 1);
        const auto folder = fs::directory_iterator(temp)->path();
        std::vector<std::string> inside;
        for (const auto& entry : fs::directory_iterator(folder)) inside.push_back(entry.path().filename().string());
        EXPECT_EQ(inside, std::vector<std::string>{".kavrin-run.lock"});
        // A task still extracting writes its next member.
        fs::create_directories(task);
        test::writeFile(task / "member1", "data");
    }  // the process ends, and its lock with it
    const auto base = settings.getTempFolder(ModuleRebuilder, log.logger);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>{base.filename().string()});
}

// The last step of a stop removes the folders of both tools, contents and
// marks, and leaves nothing in their place: the placeholder that holds a
// folder's name while it goes goes too. A later removal finds nothing to do.
TEST_F(TempFolderTest, TheLastStepOfAStopRemovesTheRunsFolders) {
    const auto temp = systemTemp.path();
    const auto task = settings.getTempFolder(ModuleRebuilder, log.logger, "members/deeper");
    test::writeFile(task / "member0", "data");
    ASSERT_FALSE(settings.getTempFolder(ModuleScanner, log.logger).empty());
    settings.emptyTempFolderAtStop(ModuleScanner);  // as the run's own handler does first
    ASSERT_EQ(std::distance(fs::directory_iterator(temp), fs::directory_iterator()), 2);
    settings.removeTempFoldersAtStop();
    EXPECT_TRUE(fs::is_empty(temp)) << fs::directory_iterator(temp)->path();
    settings.removeTempFolder(ModuleRebuilder, log.logger);
    EXPECT_TRUE(log.sink->records().empty());
    // A task that asks for a folder before the process ends gets none: one
    // made now would be left behind.
    EXPECT_EQ(settings.getTempFolder(ModuleRebuilder, log.logger, "late"), fs::path());
    EXPECT_EQ(settings.getTempFolder(ModuleScanner, log.logger), fs::path());
    EXPECT_TRUE(fs::is_empty(temp)) << fs::directory_iterator(temp)->path();
}

// The system temporary folders of killed runs go with the next run's; those
// of live runs, of other users, behind links, of other programs stay.
TEST_F(TempFolderTest, FoldersOfGoneRunsAreRemovedOthersStay) {
    const auto temp = systemTemp.path();
    // A run killed after it made its folder and wrote into it.
    const pid_t killed = ::fork();
    if (killed == 0) {
        Settings run;
        run.load(dir / "missing.xml");
        std::ofstream(run.getTempFolder(ModuleScanner, makeNullLogger(), "set") / "member") << "data";
        ::_exit(0);
    }
    int status = 0;
    ASSERT_TRUE(test::waitForChild(killed, status)) << "the run did not end " << test::withinLimit(test::kPartnerLimit);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(std::distance(fs::directory_iterator(temp), fs::directory_iterator()), 1);
    const fs::path killedFolder = fs::directory_iterator(temp)->path();
    // A live run of this process's, and one with its lock held by another.
    Settings live;
    live.load(dir / "missing.xml");
    const auto liveFolder = live.getTempFolder(ModuleRebuilder, log.logger);
    test::writeFile(temp / "kavrin-Held01/.kavrin-run.lock", "");
    test::writeFile(temp / "kavrin-Held01/set/member", "data");
    const int held = ::open((temp / "kavrin-Held01/.kavrin-run.lock").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // Left by a killed removal, and a run killed before it made its lock.
    test::writeFile(temp / "kavrin-Gone02.removing/.kavrin-run.lock", "");
    test::writeFile(temp / "kavrin-Gone02.removing/set/member", "data");
    fs::create_directory(temp / "kavrin-Empty3");
    // Not this program's, or not this user's to remove.
    const fs::path target = dir / "target";
    test::writeFile(target / ".kavrin-run.lock", "");
    test::writeFile(target / "member", "data");
    fs::create_directory_symlink(target, temp / "kavrin-Link04");
    // Only root can give a folder away.
    if (::geteuid() == 0) {
        test::writeFile(temp / "kavrin-Other5/.kavrin-run.lock", "");
        ASSERT_EQ(::chown((temp / "kavrin-Other5").c_str(), ::geteuid() + 1, ::getegid()), 0);
    }
    test::writeFile(temp / "kavrin-NoLock/member", "data");
    for (const char* name : {"kavrin-test", "kavrin-abc1234", "other-Abc123"})
        test::writeFile(temp / name / ".kavrin-run.lock", "");

    const auto base = settings.getTempFolder(ModuleScanner, log.logger);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp)) left.insert(entry.path().filename().string());
    std::set<std::string> expected{base.filename().string(), liveFolder.filename().string(), "kavrin-Held01",
                                   "kavrin-Link04", "kavrin-NoLock", "kavrin-test", "kavrin-abc1234", "other-Abc123"};
    if (::geteuid() == 0) expected.insert("kavrin-Other5");
    EXPECT_EQ(left, expected);
    EXPECT_TRUE(fs::exists(target / "member"));
    EXPECT_TRUE(log.sink->contains(spdlog::level::info,
                                   "removed " + killedFolder.string() + ", left by an interrupted run"));
    ::close(held);
    live.removeTempFolder(ModuleRebuilder, log.logger);
    // Once released, the other run's folder goes with the next new one.
    Settings next;
    next.load(dir / "missing.xml");
    next.getTempFolder(ModuleScanner, log.logger);
    EXPECT_FALSE(fs::exists(temp / "kavrin-Held01"));
    next.removeTempFolder(ModuleScanner, log.logger);
}

// Another user's links and folders in a shared temporary folder (/tmp-like:
// writable by all, sticky): the old per-tool names leading into the user's
// folders, and names of the run folders' form leading there or being the
// other user's. A run's folder and its removal never follow one; the
// user's files and the other user's stay.
TEST_F(TempFolderTest, AnotherUsersLinksInASharedTempFolderAreNeverFollowed) {
    if (const auto reason = test::otherUsersUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
    const uid_t other = test::spareUid(0);
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(dir.path(), fs::perms(0755));
    // The user's own folder, with what the old layout's names would meet.
    const fs::path mine = dir / "mine";
    for (const char* name : {"rebuilder/keep.bin", "scanner/keep.bin", "kavrin-run/keep.bin", "keep.bin"})
        test::writeFile(mine / name, "the user's");
    const std::string s = shared.string(), m = mine.string();
    ASSERT_EQ(test::run(test::asUser(other, "ln -s " + m + " " + s + "/_vexal_ && ln -s " + m + " " + s +
                                                  "/kavrin-Link01 && mkdir " + s + "/kavrin-Othr02 && touch " + s +
                                                  "/kavrin-Othr02/.kavrin-run.lock " + s + "/kavrin-Othr02/theirs")),
              0);
    for (const char* tool : {ModuleScanner.c_str(), ModuleRebuilder.c_str()}) {
        Settings run;
        run.load(dir / "missing.xml");
        run.setValue("TempFolder", s, false, "");
        const auto base = run.getTempFolder(tool, log.logger);
        ASSERT_EQ(base.parent_path(), shared) << base;
        struct stat info {};
        ASSERT_EQ(::lstat(base.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, ::geteuid());
        test::writeFile(run.getTempFolder(tool, log.logger, "set") / "member", "unpacked");
        run.removeTempFolder(tool, log.logger);
        EXPECT_FALSE(fs::exists(fs::symlink_status(base)));
    }
    for (const char* name : {"rebuilder/keep.bin", "scanner/keep.bin", "kavrin-run/keep.bin", "keep.bin"})
        EXPECT_EQ(test::readFile(mine / name), "the user's") << name;
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(shared)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"_vexal_", "kavrin-Link01", "kavrin-Othr02"}));
    EXPECT_TRUE(fs::exists(shared / "kavrin-Othr02/theirs"));
    EXPECT_TRUE(log.sink->records().empty());
}
