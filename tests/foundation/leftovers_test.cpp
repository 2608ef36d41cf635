// The names this program's writers give their files until they are renamed
// into place: a later run knows them, and only them, for leftovers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "foundation/file_transfer.h"
#include "foundation/leftovers.h"
#include "foundation/sevenzip/streams.h"
#include "foundation/zip/zip_io.h"
#include "support/capture_sink.h"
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
    fs::path sevenZip;
    const int fd = sevenzip::createTempBeside(target, sevenZip);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const zip::OutputFile zipOut(target);
    for (const fs::path& written : {sevenZip, zipOut.tempPath()}) EXPECT_TRUE(isLeftoverName(written.filename().string())) << written;
    EXPECT_TRUE(isLeftoverName("a game v1.2.zip" + std::string(kTransferTempSuffix)));
    EXPECT_TRUE(isLeftoverName(".scan.xml." + std::to_string(::getpid()) + ".tmp"));
}

TEST(Leftovers, UsersNamesAreNot) {
    for (const char* name : {"game.zip", ".hidden", "game.tmp", "game.tmp123", ".game.zip.tmp", ".game.abc.tmp",
                             ".game.0123456789abcdef", ".game.0123456789ABCDEF0", "..0123456789abcdef0",
                             ".kavrin-part", "game.zip.kavrin-new", "game.kavrin-rename",
                             ".game.0123456789abcdef0123456789abcdef0"})
        EXPECT_FALSE(isLeftoverName(name)) << name;
}

TEST(Leftovers, OnlyARunThatMayRemoveThemRemovesThem) {
    TempDir dir;
    CapturedLogger log;
    const auto leftover = dir / "sets" / ".game.zip.0123456789ab.tmp";
    test::writeFile(leftover, "half");
    test::writeFile(dir / "sets/copy.bin.kavrin-part/inner/x.bin", "half");
    test::writeFile(dir / "sets/game.zip", "whole");
    for (bool remove : {false, true}) {
        std::vector<std::string> seen;
        fs::recursive_directory_iterator it(dir.path()), end;
        for (; it != end; ++it)
            if (!passOverLeftover(it, remove, log.logger)) seen.push_back(fs::relative(it->path(), dir.path()).string());
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::string>{"sets", "sets/game.zip"})) << remove;
        EXPECT_EQ(fs::exists(leftover), !remove);
        EXPECT_EQ(fs::exists(dir / "sets/copy.bin.kavrin-part"), !remove);
    }
    EXPECT_TRUE(log.sink->contains(spdlog::level::info, "removed " + leftover.string() + ", left by an interrupted run"));
}

}  // namespace
