#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "foundation/archives/archive_entry_chd.h"
#include "foundation/archives/archive_entry_file.h"
#include "support/capture_sink.h"
#include "support/temp_dir.h"

using namespace kavrin;
using kavrin::test::CapturedLogger;
using kavrin::test::TempDir;
using kavrin::test::writeFile;
namespace fs = std::filesystem;

namespace {

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

HashValueMap hashInOnePiece(const std::string& data) {
    auto hashes = createHashes({0, 1, 2}, {});
    initHashes(hashes);
    updateHashes(hashes, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    HashValueMap out;
    finalizeHashes(hashes, out);
    return out;
}

// A CHD header of the given version with a distinct byte at every offset,
// so that a SHA-1 taken from the wrong place shows.
std::string chdHeader(std::uint32_t version, std::size_t length = 128) {
    std::string h(length, '\0');
    for (std::size_t i = 0; i < length; ++i) h[i] = static_cast<char>(i);
    std::string tag = "MComprHD";
    h.replace(0, tag.size(), tag);
    h[12] = static_cast<char>(version >> 24);
    h[13] = static_cast<char>(version >> 16);
    h[14] = static_cast<char>(version >> 8);
    h[15] = static_cast<char>(version);
    return h;
}

std::string hexOfOffsets(int from) {
    std::string out;
    char buf[3];
    for (int i = from; i < from + 20; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", i);
        out += buf;
    }
    return out;
}

}  // namespace

TEST(ArchiveEntryFile, HashesMatchOnePieceHashing) {
    TempDir dir;
    CapturedLogger log;
    // 0 bytes (no chunk read), a few bytes, and 20 MiB (chunks of 8, 8 and 4 MiB).
    for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{20} << 20}) {
        SCOPED_TRACE(size);
        auto data = size == 3 ? std::string("abc") : randomBytes(size, 7);
        auto path = dir / ("f" + std::to_string(size));
        writeFile(path, data);
        ArchiveEntryFile entry(path, log.logger);
        auto expected = hashInOnePiece(data);
        EXPECT_EQ(entry.getSize(), size);
        EXPECT_EQ(entry.getSizeText(), std::to_string(size));
        EXPECT_EQ(entry.getCrcText(), expected[HashType::Crc32].text);
        EXPECT_EQ(entry.getCrc(), expected[HashType::Crc32].value);
        EXPECT_EQ(entry.getSha1(), expected[HashType::Sha1].text);
        EXPECT_EQ(entry.getMd5(), expected[HashType::Md5].text);
        EXPECT_EQ(entry.getHash({0, 1, 2}), expected);
    }
    ArchiveEntryFile empty(dir / "f0", log.logger);
    EXPECT_EQ(empty.getCrcText(), "00000000");
    EXPECT_EQ(empty.getSha1(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(empty.getName(), (dir / "f0").string());
    EXPECT_EQ(empty.getArchivePath(), "");
    EXPECT_EQ(empty.getType(), ArchiveType::File);
    EXPECT_EQ(empty.getCompressionMethod(), -2);
    EXPECT_FALSE(empty.hasCompressionMethod());
    EXPECT_FALSE(empty.isDirectory());
    EXPECT_TRUE(log.sink->records().empty());
}

TEST(ArchiveEntryFile, OnlyMissingHashesAreComputed) {
    TempDir dir;
    CapturedLogger log;
    auto path = dir / "f";
    writeFile(path, "abc");
    ArchiveEntryFile entry(path, log.logger);
    auto first = entry.getHash({0, 1});
    EXPECT_EQ(first.size(), 2u);
    // Same size, other content: the second pass reads the file for MD5 only.
    writeFile(path, "xyz");
    auto second = entry.getHash({0, 1, 2});
    EXPECT_EQ(second.at(HashType::Crc32).text, "352441c2");
    EXPECT_EQ(second.at(HashType::Sha1).text, "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(second.at(HashType::Md5).text, hashInOnePiece("xyz").at(HashType::Md5).text);

    entry.setHashes({{HashType::Crc32, {"12345678", 0x12345678}}});
    EXPECT_EQ(entry.getCrc(), 0x12345678u);
    EXPECT_EQ(entry.getHash({}).size(), 1u);
}

TEST(ArchiveEntryFile, FolderIsADirectoryThatCannotBeHashed) {
    TempDir dir;
    CapturedLogger log;
    ArchiveEntryFile entry(dir.path(), log.logger);
    EXPECT_TRUE(entry.isDirectory());
    EXPECT_EQ(entry.getSize(), 0u);
    EXPECT_TRUE(log.sink->records().empty());
    EXPECT_TRUE(entry.getHash({0, 1}).empty());
    EXPECT_EQ(log.sink->texts(spdlog::level::err),
              std::vector<std::string>{"can't calculate hash of " + dir.path().string() + " due to Is a directory"});
}

TEST(ArchiveEntryFile, FailuresAreLoggedAndRetried) {
    TempDir dir;
    CapturedLogger log;
    auto missing = dir / "missing";
    ArchiveEntryFile entry(missing, log.logger);
    EXPECT_EQ(log.sink->texts(spdlog::level::err),
              std::vector<std::string>{"can't determine file size of " + missing.string() +
                                       " due to No such file or directory"});
    log.sink->clear();
    EXPECT_EQ(entry.getCrc(), 0u);
    EXPECT_EQ(entry.getCrcText(), "");
    EXPECT_EQ(entry.getSha1(), "");
    EXPECT_EQ(entry.getMd5(), "");
    EXPECT_EQ(log.sink->texts(spdlog::level::err).size(), 4u);
    EXPECT_EQ(log.sink->texts(spdlog::level::err)[0],
              "can't calculate hash of " + missing.string() + " due to No such file or directory");
    // Nothing failed was cached: once the file is there, it is read.
    writeFile(missing, "");
    EXPECT_EQ(entry.getCrcText(), "00000000");

    // A file that shrank below the size taken at construction.
    auto shrunk = dir / "shrunk";
    writeFile(shrunk, "0123456789");
    ArchiveEntryFile shrinking(shrunk, log.logger);
    writeFile(shrunk, "01234");
    log.sink->clear();
    EXPECT_EQ(shrinking.getSha1(), "");
    EXPECT_EQ(log.sink->texts(spdlog::level::err),
              std::vector<std::string>{"can't calculate hash of " + shrunk.string() + " due to unexpected end of file"});

    // A file that grew is hashed up to its old size.
    auto grown = dir / "grown";
    writeFile(grown, "abc");
    ArchiveEntryFile growing(grown, log.logger);
    writeFile(grown, "abcdef");
    EXPECT_EQ(growing.getCrcText(), "352441c2");
}

TEST(ArchiveEntryFile, StatusErrorsOtherThanNotFoundAreRaised) {
    TempDir dir;
    CapturedLogger log;
    EXPECT_THROW(ArchiveEntryFile(dir / std::string(300, 'n'), log.logger), fs::filesystem_error);
}

TEST(ArchiveEntryChd, ShaComesFromTheHeaderOfItsVersion) {
    TempDir dir;
    CapturedLogger log;
    struct Case {
        std::uint32_t version;
        int offset;  // -1: no SHA-1 for this version
    };
    for (const Case& c : {Case{3, 80}, Case{4, 48}, Case{5, 84}, Case{2, -1}, Case{1, -1}}) {
        SCOPED_TRACE(c.version);
        auto path = dir / ("v" + std::to_string(c.version) + ".chd");
        writeFile(path, chdHeader(c.version, 200));
        ArchiveEntryChd entry(path, log.logger);
        EXPECT_EQ(entry.getSha1(), c.offset < 0 ? "" : hexOfOffsets(c.offset));
        EXPECT_EQ(entry.getChdVersion(), c.version);
    }
    // Exactly 128 bytes are enough.
    writeFile(dir / "exact.chd", chdHeader(5));
    EXPECT_EQ(ArchiveEntryChd(dir / "exact.chd", log.logger).getSha1(), hexOfOffsets(84));
    EXPECT_TRUE(log.sink->records().empty());
}

TEST(ArchiveEntryChd, RealVersion5FileFromChdman) {
    TempDir dir;
    CapturedLogger log;
    auto raw = dir / "disk.raw";
    writeFile(raw, randomBytes(256 * 1024, 3));
    auto chd = dir / "disk.chd";
    ASSERT_EQ(test::run("chdman createraw -i '" + raw.string() + "' -o '" + chd.string() +
                        "' -hs 4096 -us 512 -c zlib >/dev/null 2>&1"),
              0);
    ASSERT_EQ(test::run("chdman info -i '" + chd.string() + "' | sed -n 's/^SHA1: *//p' > '" +
                        (dir / "sha1.txt").string() + "'"),
              0);
    auto expected = test::readFile(dir / "sha1.txt");
    expected.erase(expected.find_last_not_of("\n") + 1);
    ASSERT_EQ(expected.size(), 40u);

    ArchiveEntryChd entry(chd, log.logger);
    EXPECT_EQ(entry.getChdVersion(), 5u);
    EXPECT_EQ(entry.getSha1(), expected);
    // Cached: a changed file is not read again.
    writeFile(chd, chdHeader(4));
    EXPECT_EQ(entry.getSha1(), expected);

    EXPECT_TRUE(entry.getHash({0, 1, 2}).empty());
    EXPECT_EQ(entry.getCrc(), 0u);
    EXPECT_EQ(entry.getCrcText(), "");
    EXPECT_EQ(entry.getSize(), 0u);
    EXPECT_EQ(entry.getType(), ArchiveType::Chd);
    EXPECT_EQ(entry.getCompressionMethod(), -3);
    EXPECT_TRUE(log.sink->records().empty());
}

TEST(ArchiveEntryChd, ShortOrForeignFiles) {
    TempDir dir;
    CapturedLogger log;
    auto shortFile = dir / "short.chd";
    writeFile(shortFile, chdHeader(5, 100));
    ArchiveEntryChd shortEntry(shortFile, log.logger);
    EXPECT_EQ(shortEntry.getSha1(), "");
    EXPECT_EQ(shortEntry.getChdVersion(), 0u);
    auto errors = log.sink->texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 2u);  // read again on every call while empty
    EXPECT_EQ(errors[0].rfind("can't calculate sha1 of " + shortFile.string() + " due to ", 0), 0u);

    log.sink->clear();
    auto missing = dir / "missing.chd";
    EXPECT_EQ(ArchiveEntryChd(missing, log.logger).getSha1(), "");
    EXPECT_EQ(log.sink->texts(spdlog::level::err),
              std::vector<std::string>{"can't calculate sha1 of " + missing.string() + " due to No such file or directory"});

    log.sink->clear();
    writeFile(dir / "zip.chd", std::string("PK\x03\x04", 4) + std::string(200, 'x'));
    ArchiveEntryChd foreign(dir / "zip.chd", log.logger);
    EXPECT_EQ(foreign.getSha1(), "");
    EXPECT_EQ(foreign.getChdVersion(), 0u);
    EXPECT_TRUE(log.sink->records().empty());
}
