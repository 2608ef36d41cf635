// The names this program's writers give their files until they are renamed
// into place: a later run knows them, and only them, for leftovers, and
// removes them only once the run that wrote them is gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "foundation/archives/zip/zip_io.h"
#include "foundation/common/aside_name.h"
#include "foundation/files/file_transfer.h"
#include "foundation/files/run_journal.h"
#include "foundation/run/folder_locks.h"
#include "foundation/run/leftovers.h"
#include "foundation/settings/settings.h"
#include "support/capture_sink.h"
#include "support/dead_process.h"
#include "support/temp_dir.h"

using namespace kavrin;
using kavrin::test::CapturedLogger;
using kavrin::test::TempDir;
namespace fs = std::filesystem;

namespace {

TEST(Leftovers, TheWritersTemporaryNamesAreKnown) {
    TempDir dir;
    // As the writers make them, for a target with dots and spaces in its name.
    const fs::path target = dir / "a game v1.2.zip";
    fs::path beside;
    const int fd = createTemporaryBeside(target, beside);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const zip::OutputFile zipOut(target);
    EXPECT_NE(beside, zipOut.tempPath());
    for (const fs::path& written : {beside, zipOut.tempPath()}) {
        EXPECT_EQ(written.parent_path(), dir.path());
        EXPECT_TRUE(isLeftoverName(written.filename().string())) << written;
        // This process writes it still.
        EXPECT_FALSE(leftoverOwnerGone(written.filename().string())) << written;
    }
    EXPECT_TRUE(leftoverOwnerGone(test::temporaryNameOf(test::deadProcessId())));
    // Another live process, even one of another user.
    EXPECT_FALSE(leftoverOwnerGone(test::temporaryNameOf(1)));
}

TEST(Leftovers, UsersNamesAreNot) {
    for (const char* name :
         {"game.zip", ".hidden", "game.tmp", ".holiday.2024.tmp", ".report.20241213.tmp", ".thesis.0123456789abcdef01",
          "movie.kavrin-part", ".game.zip.0123456789ab.tmp", ".game.zip.123.tmp", "game.zip.kavrin-new",
          "game.kavrin-rename", ".kavrin-tmp-", ".kavrin-tmp-123", ".kavrin-tmp-123-", "kavrin-tmp-123-0123456789abcdef",
          ".kavrin-tmp-123-0123456789abcde", ".kavrin-tmp-123-0123456789abcdef0", ".kavrin-tmp-123-0123456789ABCDEF",
          ".kavrin-tmp-0123-0123456789abcdef", ".kavrin-tmp--0123456789abcdef", ".kavrin-tmp-12a-0123456789abcdef",
          ".kavrin-tmp-12345678901-0123456789abcdef", ".kavrin-tmp-123-0123456789abcdef.zip",
          ".kavrin-tmp-123-0123456789abcdef-0123456789abcdef", ".kavrin-tmp-0-0123456789abcdef"}) {
        EXPECT_FALSE(isLeftoverName(name)) << name;
        EXPECT_FALSE(leftoverOwnerGone(name)) << name;
    }
}

// A name of the temporary form of a process that is gone is a leftover only
// where that run's journal names it: a user may give any name, and a file
// of the user's named so is listed as any other, and stays.
TEST(Leftovers, ARunRemovesOnlyTheLeftoversOfGoneRuns) {
    TempDir dir;
    CapturedLogger log;
    test::KilledRun killed;
    const auto deadFile = dir / "sets" / killed.temporaryName();
    const auto deadFolder = dir / "sets" / killed.temporaryName();
    const auto liveFile = dir / "sets" / test::temporaryNameOf(::getpid());
    test::writeFile(deadFile, "half");
    test::writeFile(deadFolder / "inner/x.bin", "half");
    test::writeFile(liveFile, "being written");
    const auto usersFile = dir / "sets" / test::temporaryNameOf(test::deadProcessId());
    test::writeFile(usersFile, "a user's, named as a temporary");
    // Another user's, left to that user: only root can give a file away.
    const auto otherUsers = dir / "sets" / killed.temporaryName();
    test::writeFile(otherUsers, "another user's half");
    killed.end({deadFile, deadFolder, otherUsers});
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::lchown(otherUsers.c_str(), ::geteuid() + 1, ::getegid()), 0);
    }
    test::writeFile(dir / "sets/game.zip", "whole");
    test::writeFile(dir / "sets/.report.20241213.tmp", "a user's");
    for (bool remove : {false, true}) {
        std::vector<std::string> seen;
        fs::recursive_directory_iterator it(dir.path()), end;
        for (; it != end; ++it)
            if (!passOverLeftover(it, remove, log.logger)) seen.push_back(fs::relative(it->path(), dir.path()).string());
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::string>{"sets", fs::relative(usersFile, dir.path()).string(),
                                                  "sets/.report.20241213.tmp", "sets/game.zip"}))
            << remove;
        EXPECT_TRUE(fs::exists(usersFile));
        EXPECT_EQ(fs::exists(deadFile), !remove);
        EXPECT_EQ(fs::exists(deadFolder), !remove);
        EXPECT_TRUE(fs::exists(liveFile));
        EXPECT_EQ(fs::exists(otherUsers), !remove || root);
    }
    EXPECT_TRUE(log.sink->contains(spdlog::level::info, "removed " + deadFile.string() + ", left by an interrupted run"));
}

// A stop removes the files and folders being written under temporary names,
// not what was renamed into place before; after it no temporary is made or
// renamed into place. The stop ends the process, so it is tried in a child
// that answers with the number of the first check that failed.
TEST(Leftovers, AStopRemovesTheTemporariesBeingWritten) {
    TempDir dir;
    EXPECT_EXIT(
        {
            fs::path file;
            fs::path folder;
            fs::path published;
            std::error_code ec;
            const int fd = createTemporaryBeside(dir / "a.zip", file);
            if (fd < 0 || !createTemporaryFolderBeside(dir / "set", folder, ec)) std::_Exit(10);
            test::writeFile(folder / "inner/x.bin", "being copied");
            const int other = createTemporaryBeside(dir / "b.zip", published);
            if (other < 0 || !renameTemporary(published, [&] {
                    return ::rename(published.c_str(), (dir / "b.zip").c_str()) == 0;
                }))
                std::_Exit(11);
            ::close(fd);
            ::close(other);
            if (removeLiveTemporaries() != 2) std::_Exit(12);
            if (fs::exists(file) || fs::exists(folder) || !fs::exists(dir / "b.zip")) std::_Exit(13);
            fs::path late;
            if (createTemporaryBeside(dir / "c.zip", late) >= 0 || errno != ECANCELED || fs::exists(late))
                std::_Exit(14);
            if (createTemporaryFolderBeside(dir / "late", late, ec) || fs::exists(late)) std::_Exit(15);
            // A copy that opens its temporary by name after the stop makes it
            // anew: it is not renamed into place, and giving it up removes it.
            test::writeFile(file, "made anew");
            bool renamed = false;
            if (renameTemporary(file, [&] { return renamed = true; }) || renamed || errno != ECANCELED)
                std::_Exit(16);
            discardTemporary(file);
            if (fs::exists(file)) std::_Exit(17);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A copy stopped just after it made its temporary goes on writing through
// its descriptor, but never makes a file or folder of that name again: a
// process that ends meanwhile (the stop ends it next) leaves nothing behind.
// Told by the folder's creations, one per temporary. In a child, as above.
TEST(Leftovers, ACopyStoppedAfterItsTemporaryNeverMakesItAgain) {
    TempDir dir;
    test::writeFile(dir / "source.bin", std::string(300000, 'r'));
    test::writeFile(dir / "source/a.bin", "a");
    test::writeFile(dir / "source/inner/b.bin", "b");
    for (const std::string source : {"source.bin", "source"}) {
        SCOPED_TRACE(source);
        EXPECT_EXIT(
            {
                const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
                if (watch < 0 || ::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE | IN_DELETE) < 0) std::_Exit(10);
                watchTemporaries([](const fs::path&) { removeLiveTemporaries(); });
                std::error_code ec;
                // It fails: its temporary is gone (a folder's entries have no
                // place any more) or may not be renamed into place.
                if (copyFileIntoPlace(dir / source, dir / "copy", ec)) std::_Exit(11);
                int made = 0;
                alignas(inotify_event) char events[8192];
                for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
                    for (char* at = events; at < events + n;) {
                        const auto* event = reinterpret_cast<const inotify_event*>(at);
                        if ((event->mask & IN_CREATE) && event->len > 0 && isLeftoverName(event->name)) ++made;
                        at += sizeof(inotify_event) + event->len;
                    }
                if (made != 1) std::_Exit(20 + made);
                for (const auto& entry : fs::directory_iterator(dir.path()))
                    if (isLeftoverName(entry.path().filename().string()) || entry.path().filename() == "copy")
                        std::_Exit(12);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// Beside the program: a save removes what killed saves left there, and
// nothing of a live one's or anyone else's.
TEST(Leftovers, SavingSettingsRemovesTheTemporaryFilesOfGoneRuns) {
    TempDir dir;
    const auto dead = dir / test::temporaryNameOf(test::deadProcessId());
    const auto live = dir / test::temporaryNameOf(1);
    const auto deadFolder = dir / test::temporaryNameOf(test::deadProcessId());
    for (const auto& file : {dead, live, dir / ".settings.xml.123.tmp"}) test::writeFile(file, "<Settings>");
    fs::create_directories(deadFolder);
    Settings settings;
    settings.load(dir / "settings.xml");
    ASSERT_TRUE(settings.save(dir / "settings.xml"));
    EXPECT_FALSE(fs::exists(dead));
    for (const auto& kept : {live, deadFolder, dir / ".settings.xml.123.tmp"}) EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
}


// A file an interrupted run set aside, which its journal still notes, is
// passed over by the walks wherever its folder went since (renamed within
// the collection, where the journal's path no longer finds it): neither a
// source nor a file of no use. A user's file bearing the private name that
// no journal notes, and the noted one once it changed, are files like any
// other.
TEST(Leftovers, AFileSetAsideByAnInterruptedRunIsPassedOver) {
    TempDir dir;
    test::writeFile(dir / "A/sub/x.bin", "a file the run set aside");
    test::writeFile(dir / "A/sub/y.bin.kavrin-remove", "a user's file bearing the private name");
    // The run notes x.bin, sets it aside and is cut off there.
    const pid_t run = ::fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        FolderLocks locks;
        std::string failure;
        if (!locks.acquire({{dir / "A/sub", FolderAccess::Write}}, failure)) ::_exit(1);
        const auto state = stateOfLinkItself(dir / "A/sub/x.bin");
        if (!state) ::_exit(2);
        auto note = setAsideNote(dir / "A/sub/x.bin", fileIdentity(dir / "A/sub"), *state);
        note.aside = asideName(note.name, 1);
        std::error_code ec;
        fs::rename(dir / "A/sub/x.bin", dir / "A/sub/x.bin.kavrin-remove", ec);
        ::_exit(noteSetAside(note, failure) && !ec ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(run, &status, 0), run);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    fs::remove(dir / "A/sub" / std::string(FolderLockFileName));
    fs::rename(dir / "A/sub", dir / "A/moved");
    CapturedLogger log;
    EXPECT_TRUE(passOverLeftover(fs::directory_entry(dir / "A/moved/x.bin.kavrin-remove"), true, log.logger));
    EXPECT_FALSE(passOverLeftover(fs::directory_entry(dir / "A/moved/y.bin.kavrin-remove"), true, log.logger));
    test::writeFile(dir / "A/moved/x.bin.kavrin-remove", "written since");
    EXPECT_FALSE(passOverLeftover(fs::directory_entry(dir / "A/moved/x.bin.kavrin-remove"), true, log.logger));
    EXPECT_TRUE(fs::exists(dir / "A/moved/x.bin.kavrin-remove"));
}

}  // namespace
