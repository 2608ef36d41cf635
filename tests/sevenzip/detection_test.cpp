// What a path is: by extension (the factory) and by content (detection).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/archives/archive_bit7z.h"
#include "foundation/archives/archive_entry_chd.h"
#include "foundation/archives/archive_entry_file.h"
#include "foundation/archives/archive_factory.h"
#include "foundation/archives/archive_zip.h"
#include "foundation/common/strings.h"
#include "sevenzip/archive_fixture.h"
#include "support/rar_fixtures.h"

using namespace kavrin;
using kavrin::test::run;
using kavrin::test::writeFile;
namespace fs = std::filesystem;

namespace {

// Checks two ways of telling what a path is: the factory goes by the extension alone, detection
// reads the content. The fixture builds CHD headers in memory, while rar bytes come from the
// shared helpers and zip and 7z files from the command line tools. Every test starts with its own
// folder and log, so error counts begin at zero.
class DetectionTest : public kavrin::test::ArchiveTest {
protected:
    // A CHD header of the given version with a recognisable SHA-1 at its offset.
    std::string chd(std::uint32_t version, std::size_t size = 128) {
        // The size must be at least 104, because the SHA-1 below fills bytes 84 to 103 and the
        // indexing isn't checked.
        std::string bytes(size, '\0');
        bytes.replace(0, 8, "MComprHD");
        // The version is stored big-endian: version 5 gives the bytes 0, 0, 0, 5.
        bytes[12] = static_cast<char>(version >> 24);
        bytes[13] = static_cast<char>(version >> 16);
        bytes[14] = static_cast<char>(version >> 8);
        bytes[15] = static_cast<char>(version);
        for (int i = 0; i < 20; ++i) bytes[84 + i] = static_cast<char>(0xA0 + i);
        return bytes;
    }
};

}  // namespace

TEST_F(DetectionTest, FactoryRowsOf7zAndRar) {
    // None of these files exist: the extension picks the class, whatever its case, and creating
    // the object must not create the file.
    EXPECT_NE(std::dynamic_pointer_cast<ArchiveBit7z>(createArchive(dir / "a.7z", log.logger)), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<ArchiveBit7z>(createArchive(dir / "a.RAR", log.logger)), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<ArchiveZip>(createArchive(dir / "game.ZIP", log.logger)), nullptr);
    EXPECT_EQ(createArchive(dir / "a.chd", log.logger), nullptr);
    EXPECT_EQ(createArchive(dir / "noext", log.logger), nullptr);
    EXPECT_FALSE(fs::exists(dir / "a.7z"));

    // Only the last extension counts, so "x.tar.gz" is as unknown as "x", and "7z" without a dot
    // is a bare name.
    const std::vector<std::pair<std::string, int>> types = {
        {"x.7z", 5}, {"x.Rar", 4}, {"x.zip", 3}, {"x.CHD", 2}, {"x.tar.gz", 1}, {"x", 1}, {"7z", 1}};
    for (auto& [name, type] : types) EXPECT_EQ(getArchiveTypeByExtension(name), type) << name;
    EXPECT_EQ(getArchiveExtension(5), ".7z");
    EXPECT_EQ(getArchiveExtension(4), ".rar");
    EXPECT_EQ(getArchiveExtension(1), "");
    EXPECT_EQ(getArchiveExtension(6), "");
}

TEST_F(DetectionTest, ChdFilesByContent) {
    // The two files differ by one byte to pin the limit: a valid header of exactly 128 bytes is
    // still refused.
    writeFile(dir / "128", chd(5, 128));
    writeFile(dir / "129", chd(5, 129));
    EXPECT_FALSE(isChdFile(dir / "128", log.logger));
    EXPECT_TRUE(isChdFile(dir / "129", log.logger));
    EXPECT_FALSE(isChdFile(dir.path(), log.logger));
    // This has to come before the missing file is tried: a short file and a folder are plain "no"
    // answers without an error, an unreadable path logs one.
    EXPECT_TRUE(log.sink->texts(spdlog::level::err).empty());
    EXPECT_FALSE(isChdFile(dir / "missing", log.logger));
    ASSERT_EQ(log.sink->texts(spdlog::level::err).size(), 1u);
    EXPECT_EQ(log.sink->texts(spdlog::level::err)[0].rfind("can't read " + (dir / "missing").string() + " due to ", 0),
              0u);
}

TEST_F(DetectionTest, EverySignature) {
    writeFile(dir / "src/a.bin", "hello");
    // Both names lie about the content. The explicit -t7z keeps 7z from choosing the zip format by
    // the target's extension.
    ASSERT_EQ(run("cd " + (dir / "src").string() + " && zip -q ../zip-named.7z a.bin && 7z a -t7z -bd ../7z-named.zip a.bin >/dev/null"), 0);
    const std::vector<test::RarMember> members = {{"a.bin", "hello", false, false}};
    writeFile(dir / "old.rar", test::makeRar4(members));
    writeFile(dir / "first-volume.rar", test::makeRar4(members, 0x0101));
    writeFile(dir / "new.bin", test::makeRar5(members));
    writeFile(dir / "v5.chd", chd(5));
    writeFile(dir / "v2.chd", chd(2));
    // A correct signature followed by junk: the first bytes alone must not make it an archive.
    writeFile(dir / "junk.7z", std::string("7z\xBC\xAF\x27\x1C") + std::string(40, 'x'));
    writeFile(dir / "text.txt", "just some text in a file");
    // A zip signature with filler, 4 + 8 = 12 and 4 + 9 = 13 bytes long; neither length may pass
    // as an archive.
    writeFile(dir / "pk12", std::string("PK\x03\x04", 4) + std::string(8, 'x'));
    writeFile(dir / "pk13", std::string("PK\x03\x04", 4) + std::string(9, 'x'));

    struct Case {
        std::string name;
        bool archive;
        int entryType;
    };
    const std::vector<Case> cases = {
        {"zip-named.7z", true, ArchiveType::Zip},   {"7z-named.zip", true, ArchiveType::SevenZip},
        {"old.rar", true, ArchiveType::Rar},        {"first-volume.rar", true, ArchiveType::Rar},
        {"new.bin", true, ArchiveType::Rar},        {"v5.chd", false, ArchiveType::Chd},
        {"v2.chd", false, ArchiveType::File},       {"junk.7z", false, ArchiveType::File},
        {"text.txt", false, ArchiveType::File},     {"pk12", false, ArchiveType::File},
        {"pk13", false, ArchiveType::File},
    };
    for (const auto& c : cases) {
        // The list starts with two null entries to show that detection replaces what the caller
        // passed: exactly one entry must remain, which also makes entries[0] below valid.
        std::vector<ArchiveEntryPtr> entries{nullptr, nullptr};
        ArchivePtr archive = detectArchiveType(dir / c.name, entries, log.logger);
        EXPECT_EQ(archive != nullptr, c.archive) << c.name;
        ASSERT_EQ(entries.size(), 1u) << c.name;
        EXPECT_EQ(entries[0]->getType(), c.entryType) << c.name;
        // An archive's entry carries the member name; a CHD or plain file stands for itself under
        // its full path.
        if (c.archive) EXPECT_EQ(entries[0]->getName(), "a.bin") << c.name;
        else EXPECT_EQ(entries[0]->getName(), (dir / c.name).string()) << c.name;
    }
}

TEST_F(DetectionTest, LaterVolumeOfAnOldRarIsLeftAlone) {
    // The flags lack the 0x0100 bit that the first volume above has. The result is null and the
    // three entries stay untouched, unlike unknown content, which yields one file entry.
    writeFile(dir / "set.r00", test::makeRar4({{"a.bin", "hello", false, false}}, 0x0001));
    std::vector<ArchiveEntryPtr> entries{nullptr, nullptr, nullptr};
    EXPECT_EQ(detectArchiveType(dir / "set.r00", entries, log.logger), nullptr);
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_THROW(detectArchiveType(dir / "missing", entries, log.logger), fs::filesystem_error);
}

// A FIFO named like any kind of file is never opened (the open would wait
// for a writer for ever): every way in fails at once, with the reason.
TEST_F(DetectionTest, FifosAreRefusedEverywhere) {
    // The mode lets the owner read and write, so a refusal comes from the kind of file, not from
    // its permissions.
    for (const char* name : {"pipe.zip", "pipe.7z", "pipe.rar", "pipe.chd", "pipe.bin"})
        ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0) << name;
    // Creating the archive object doesn't touch the pipe; loading does. If a check were lost here,
    // the test would hang rather than fail, as nothing ever writes to these pipes.
    EXPECT_FALSE(createArchive(dir / "pipe.zip", log.logger)->load());
    EXPECT_FALSE(createArchive(dir / "pipe.7z", log.logger)->load());
    EXPECT_TRUE(createArchive(dir / "pipe.rar", log.logger)->getEntries().empty());
    EXPECT_FALSE(isChdFile(dir / "pipe.chd", log.logger));
    EXPECT_EQ(ArchiveEntryChd(dir / "pipe.chd", log.logger).getSha1(), "");
    ArchiveEntryFile file(dir / "pipe.bin", log.logger);
    EXPECT_EQ(file.getSha1(), "");
    EXPECT_TRUE(log.sink->contains(spdlog::level::err, "can't calculate hash of " + (dir / "pipe.bin").string() +
                                                           " due to not a regular file (a FIFO)"));
    std::vector<ArchiveEntryPtr> entries;
    // Detection reports the pipe by throwing, as it does for a missing file, so callers must
    // handle both.
    EXPECT_THROW(detectArchiveType(dir / "pipe.zip", entries, log.logger), fs::filesystem_error);
    std::string reason;
    EXPECT_FALSE(canOpenFile(dir / "pipe.bin", reason));
    EXPECT_EQ(reason, "not a regular file (a FIFO)");
}
