// The names this program's writers give their files until they are renamed
// into place: a later run knows them, and only them, for leftovers, and
// removes them only once the run that wrote them is gone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "foundation/archives/zip/zip_io.h"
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

TEST(Leftovers, ARunRemovesOnlyTheLeftoversOfGoneRuns) {
    TempDir dir;
    CapturedLogger log;
    const pid_t dead = test::deadProcessId();
    const auto deadFile = dir / "sets" / test::temporaryNameOf(dead);
    const auto deadFolder = dir / "sets" / test::temporaryNameOf(dead);
    const auto liveFile = dir / "sets" / test::temporaryNameOf(::getpid());
    test::writeFile(deadFile, "half");
    test::writeFile(deadFolder / "inner/x.bin", "half");
    test::writeFile(liveFile, "being written");
    test::writeFile(dir / "sets/game.zip", "whole");
    test::writeFile(dir / "sets/.report.20241213.tmp", "a user's");
    for (bool remove : {false, true}) {
        std::vector<std::string> seen;
        fs::recursive_directory_iterator it(dir.path()), end;
        for (; it != end; ++it)
            if (!passOverLeftover(it, remove, log.logger)) seen.push_back(fs::relative(it->path(), dir.path()).string());
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::string>{"sets", "sets/.report.20241213.tmp", "sets/game.zip"})) << remove;
        EXPECT_EQ(fs::exists(deadFile), !remove);
        EXPECT_EQ(fs::exists(deadFolder), !remove);
        EXPECT_TRUE(fs::exists(liveFile));
    }
    EXPECT_TRUE(log.sink->contains(spdlog::level::info, "removed " + deadFile.string() + ", left by an interrupted run"));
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

}  // namespace
