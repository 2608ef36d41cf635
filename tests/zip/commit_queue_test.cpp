// Archives flushed and renamed into place by threads of their own: each
// reaches its target whole, or its target keeps what it held.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "foundation/archives/archive_zip.h"
#include "foundation/archives/zip/commit_queue.h"
#include "foundation/archives/zip/zip_reader.h"
#include "foundation/archives/zip/zip_writer.h"
#include "support/capture_sink.h"
#include "support/temp_dir.h"
#include "support/writer_door.h"
#include "zip/zip_fixtures.h"

namespace kavrin::zip {
namespace {

namespace fs = std::filesystem;

// The names in the folder, temporaries included.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string onlyMember(const fs::path& zip) {
    ZipReader reader(zip);
    EXPECT_EQ(reader.members().size(), 1u);
    return reader.members().empty() ? std::string() : reader.members()[0].name;
}

// More archives than threads and than the queue holds: new targets and
// targets that held an archive, each with its own bytes; one whose rename
// fails (its target is a folder) is reported, leaves no temporary and keeps
// the folder as it was.
TEST(CommitQueue, EveryArchiveReachesItsPlaceOrIsReported) {
    test::TempDir dir;
    constexpr int kArchives = 24;
    for (int i = 0; i < kArchives; i += 3) {
        ZipWriter old(dir / ("set" + std::to_string(i) + ".zip"));
        old.addBuffer("old", "x", 1, Compression{kMethodDeflate, 9}, 1700000000);
        old.commit();
    }
    fs::create_directories(dir / "folder.zip/inside");
    std::vector<CommitQueue::Failure> failures;
    {
        CommitQueue queue(3, 4);
        for (int i = 0; i < kArchives; ++i) {
            const fs::path target = dir / ("set" + std::to_string(i) + ".zip");
            ZipWriter writer(target);
            // A target that holds an archive is replaced through the door.
            if (auto held = stateOfLinkItself(target)) writer.replaceThrough(test::writerDoor(), *held);
            const std::string data = test::sampleText(20000 + i, static_cast<unsigned>(i));
            writer.addBuffer("m" + std::to_string(i), data.data(), data.size(), Compression{kMethodDeflate, 9},
                             1700000000);
            writer.commit(queue);
            if (i == kArchives / 2) {
                ZipWriter bad(dir / "folder.zip");
                bad.addBuffer("m", "y", 1, Compression{kMethodDeflate, 9}, 1700000000);
                bad.commit(queue);
            }
        }
        failures = queue.finish();
        EXPECT_TRUE(queue.finish().empty());  // reported once
    }
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].target, dir / "folder.zip");
    EXPECT_FALSE(failures[0].reason.empty());
    EXPECT_TRUE(fs::is_directory(dir / "folder.zip/inside"));
    std::vector<std::string> expected{"folder.zip"};
    for (int i = 0; i < kArchives; ++i) {
        const auto name = "set" + std::to_string(i) + ".zip";
        expected.push_back(name);
        EXPECT_EQ(onlyMember(dir / name), "m" + std::to_string(i));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing(dir.path()), expected);
}

// An archive that leaves its writes to a queue lists what it wrote at once,
// and a later write to it starts from the archive in its place.
TEST(CommitQueue, ArchiveWrittenTwiceThroughTheQueue) {
    test::TempDir dir;
    test::CapturedLogger log;
    test::writeFile(dir / "src/a.bin", test::sampleText(50000, 1));
    test::writeFile(dir / "src/b.bin", "bee");
    auto queue = std::make_shared<CommitQueue>();
    ArchiveZip archive(dir / "out/set.zip", log.logger);
    handDoorTo(archive);
    archive.setCommitQueue(queue);
    ASSERT_TRUE(archive.addFiles({{dir / "src/a.bin", "a.bin"}}));
    EXPECT_EQ(archive.getEntryCount(), 1u);
    ASSERT_TRUE(archive.addFiles({{dir / "src/b.bin", "b.bin"}}));
    EXPECT_EQ(archive.getEntryCount(), 2u);
    EXPECT_TRUE(queue->finish().empty());
    ZipReader reader(dir / "out/set.zip");
    ASSERT_EQ(reader.members().size(), 2u);
    EXPECT_EQ(reader.members()[0].name, "a.bin");
    EXPECT_EQ(reader.members()[1].name, "b.bin");
    EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"set.zip"});
    EXPECT_TRUE(log.sink->texts(spdlog::level::err).empty());
}

}  // namespace
}  // namespace kavrin::zip
