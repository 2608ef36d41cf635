/*
 * Checks probeContainers(), which walks the given paths in order and answers whether it met an
 * archive and whether it saw a file. The files hold only "x", so an archive is recognised by its
 * name. The other tests cover the limit on plain files, a missing path and a stop.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/settings/settings.h"
#include "scanner/scanner.h"
#include "support/capture_sink.h"
#include "support/temp_dir.h"

namespace kavrin {
namespace {

namespace fs = std::filesystem;

class ScannerProbe : public ::testing::Test {
protected:
    ScannerProbe() : scanner(nullptr, std::make_shared<Settings>()) { scanner.setLogger(captured.logger); }
    ProbeResult probe(std::vector<fs::path> paths) { return scanner.probeContainers(paths); }

    test::TempDir dir;
    test::CapturedLogger captured;
    Scanner scanner;
};

TEST_F(ScannerProbe, WhatCountsAsAnArchive) {
    EXPECT_FALSE(probe({}).archiveFound);
    EXPECT_FALSE(probe({}).fileSeen);

    test::writeFile(dir / "chds/set/disk.chd", "x");
    fs::create_directories(dir / "chds/other");
    auto chds = probe({dir / "chds"});
    EXPECT_FALSE(chds.archiveFound);
    EXPECT_TRUE(chds.fileSeen);

    test::writeFile(dir / "caps/SET.ZIP", "x");
    EXPECT_FALSE(probe({dir / "caps"}).archiveFound);  // the extension test is exact

    fs::create_directories(dir / "folders/set.zip");
    auto folder = probe({dir / "folders"});
    EXPECT_TRUE(folder.archiveFound);  // a folder is judged by its name as well
    EXPECT_FALSE(folder.fileSeen);

    test::writeFile(dir / "sevens/a/b.7z", "x");
    // The first path holds no archive, so the walk has to go on to the second.
    EXPECT_TRUE(probe({dir / "chds", dir / "sevens"}).archiveFound);
}

TEST_F(ScannerProbe, GivesUpAfterFiftyPlainFilesAndGoesOnAfterAMissingPath) {
    // Sixty files, to be clearly past the limit of fifty.
    for (int i = 0; i < 60; ++i) test::writeFile(dir / "loose" / ("f" + std::to_string(i) + ".bin"), "x");
    // Past the limit a later path is judged by its first entry only: the
    // folder "sub", not the archive inside it.
    test::writeFile(dir / "later/sub/set.zip", "x");
    auto r = probe({dir / "missing", dir / "loose", dir / "later"});
    EXPECT_TRUE(r.fileSeen);
    EXPECT_FALSE(r.archiveFound);
    // The same folder probed alone does give the archive, so it was the limit that hid it above.
    EXPECT_TRUE(probe({dir / "later"}).archiveFound);

    auto errors = captured.sink->texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    // rfind() with position 0 tests the beginning only; the system's reason after it is left open.
    EXPECT_EQ(errors[0].rfind("accessing " + (dir / "missing").string() + " failed due to ", 0), 0u) << errors[0];
}

TEST_F(ScannerProbe, AStopEndsTheWalk) {
    auto stop = std::make_shared<CancelFlag>();
    // Cancelled before the walk begins, so not even the first entry is looked at and both answers
    // stay false.
    stop->cancel();
    scanner.setCancelHandler(stop);
    test::writeFile(dir / "a/set.zip", "x");
    auto r = probe({dir / "a"});
    EXPECT_FALSE(r.archiveFound);
    EXPECT_FALSE(r.fileSeen);
}

}  // namespace
}  // namespace kavrin
