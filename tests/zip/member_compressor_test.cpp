// Members compressed ahead of the writer: the same bytes as written on one
// thread, within the memory bound, and never stale.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "foundation/archives/zip/member_compressor.h"
#include "foundation/archives/zip/zip_reader.h"
#include "foundation/archives/zip/zip_writer.h"
#include "support/temp_dir.h"
#include "zip/zip_fixtures.h"

namespace kavrin::zip {
namespace {

constexpr Compression kBest{kMethodDeflate, 9};

// Files f00..fNN of `size` bytes each, as the writer's list.
std::vector<ZipWriter::FileToAdd> makeFiles(const test::TempDir& dir, int count, std::size_t size) {
    std::vector<ZipWriter::FileToAdd> files;
    for (int i = 0; i < count; ++i) {
        const std::string name = "f" + std::to_string(100 + i).substr(1);
        test::writeFile(dir / name, test::sampleText(size, static_cast<unsigned>(i)));
        files.push_back({name + ".bin", dir / name});
    }
    return files;
}

std::string writeOneThread(const test::TempDir& dir, const std::string& name,
                           const std::vector<ZipWriter::FileToAdd>& files, Compression compression = kBest) {
    ZipWriter writer(dir / name);
    writer.addFiles(files, compression, 1);
    writer.commit(-1, false);
    return test::readFile(dir / name);
}

// Archives written batch by batch from members scheduled for the whole run
// (one file feeding two archives) hold the bytes one thread writes; the
// members held at once stay within the bound.
TEST(MemberCompressor, AheadOfSeveralArchivesSameBytesWithinBound) {
    test::TempDir dir;
    const std::size_t size = 40000;
    auto files = makeFiles(dir, 24, size);
    // Archive k takes files 3k..3k+2; file 5 goes into archives 1 and 2.
    std::vector<std::vector<ZipWriter::FileToAdd>> archives;
    for (std::size_t k = 0; k < 8; ++k)
        archives.emplace_back(files.begin() + static_cast<long>(3 * k), files.begin() + static_cast<long>(3 * k + 3));
    archives[2].insert(archives[2].begin(), files[5]);

    const std::uint64_t budget = 4 * (size + encoderMemory(kBest, size));
    MemberCompressor ahead(4, budget, size);
    for (std::size_t k = 0; k < archives.size(); ++k)
        for (const auto& file : archives[k]) ahead.schedule(file.source, kBest, k, 1);
    for (std::size_t k = 0; k < archives.size(); ++k) {
        const std::string name = "ahead" + std::to_string(k) + ".zip";
        {
            ZipWriter writer(dir / name);
            writer.addFiles(archives[k], kBest, ahead);
            writer.commit(-1, false);
        }
        ahead.passed(k);
        // Compared as a whole: a difference in bytes is not worth printing.
        EXPECT_TRUE(test::readFile(dir / name) == writeOneThread(dir, "one" + std::to_string(k) + ".zip", archives[k]))
            << name;
    }
    EXPECT_GT(ahead.peakHeld(), 0u);
    EXPECT_LE(ahead.peakCounted(), budget);
    EXPECT_EQ(ahead.take(files[0].source, kBest), nullptr);  // taken and gone
}

// The encoders under way count in the bound beside the members held: with
// room for all members but one Zstandard context of a high level, the
// members are compressed one at a time; with room for a few, the bound
// holds. The bytes are those of one thread either way.
TEST(MemberCompressor, ZstdEncodersCountInTheBound) {
    test::TempDir dir;
    const std::size_t size = 600000;
    const int count = 6;
    const auto files = makeFiles(dir, count, size);
    const Compression zstd{kMethodZstd, 19};
    const std::uint64_t work = encoderMemory(zstd, size);
    // The context grows with the member (the pledged size shapes it) and
    // dwarfs it at this level.
    EXPECT_GT(work, 4 * size);
    EXPECT_LT(encoderMemory(zstd, 20000), work / 4);
    const std::string one = writeOneThread(dir, "one.zip", files, zstd);
    struct Case {
        std::uint64_t budget;
        int mostEncoders;
    };
    const std::vector<Case> cases = {
        {count * size + work + size / 2, 1},
        {3 * (size + work), 3},
    };
    for (const auto& [budget, mostEncoders] : cases) {
        SCOPED_TRACE(budget);
        MemberCompressor ahead(count, budget, size);
        {
            ZipWriter writer(dir / "ahead.zip");
            writer.addFiles(files, zstd, ahead);
            writer.commit(-1, false);
        }
        EXPECT_TRUE(test::readFile(dir / "ahead.zip") == one);
        EXPECT_GE(ahead.peakEncoders(), 1);
        EXPECT_LE(ahead.peakEncoders(), mostEncoders);
        EXPECT_LE(ahead.peakCounted(), budget);
    }
}

// A file changed after it was compressed is read again when written; a
// file dropped by passed() or too large to hold is compressed afresh.
TEST(MemberCompressor, StaleDroppedAndLargeMembersAreWrittenFresh) {
    test::TempDir dir;
    auto files = makeFiles(dir, 3, 30000);
    test::writeFile(dir / "large", test::sampleText(200000, 9));
    files.push_back({"large.bin", dir / "large"});
    MemberCompressor ahead(2, 100000, 50000);
    ahead.schedule(files[0].source, kBest, 0, 2);
    ahead.schedule(files[1].source, kBest, 0, 1);
    ahead.schedule(files[2].source, kBest, 5, 1);
    ahead.schedule(files[3].source, kBest, 5, 1);
    ASSERT_NE(ahead.take(files[0].source, kBest), nullptr);  // compressed now; one take left
    ahead.passed(0);  // files 0 and 1 are of no further use
    EXPECT_EQ(ahead.take(files[1].source, kBest), nullptr);

    // Compressed first, then the same name gets other content and time.
    ASSERT_TRUE(ahead.waitCompressed(files[2].source, kBest));
    test::writeFile(files[2].source, test::sampleText(30000, 77));
    timeval times[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimes(files[2].source.c_str(), times), 0);
    {
        ZipWriter writer(dir / "ahead.zip");
        writer.addFiles(files, kBest, ahead);
        writer.commit(-1, false);
    }
    EXPECT_TRUE(test::readFile(dir / "ahead.zip") == writeOneThread(dir, "one.zip", files));
}

// With what the file held when it was hashed, a member is written only when
// the file is still in that state, whether it changed before or after it
// was compressed ahead (here: rewritten with size and time put back).
TEST(MemberCompressor, MembersAreWrittenOnlyAsTheirFilesWereHashed) {
    test::TempDir dir;
    auto files = makeFiles(dir, 1, 30000);
    const auto source = files[0].source;
    const std::string original = test::readFile(source);
    auto change = [&] {
        struct stat before {};
        ASSERT_EQ(::stat(source.c_str(), &before), 0);
        std::string text = original;
        text[0] = static_cast<char>(text[0] ^ 1);
        test::writeFile(source, text);
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    };
    enum class When { Never, BeforeCompressing, AfterCompressing };
    for (const When when : {When::Never, When::BeforeCompressing, When::AfterCompressing}) {
        SCOPED_TRACE(static_cast<int>(when));
        test::writeFile(source, original);
        const ExpectedContent expected{test::crcOf(original), original.size(), sourceStateOf(source)};
        files[0].expected = &expected;
        MemberCompressor ahead(1);
        if (when == When::BeforeCompressing) change();
        ahead.schedule(source, kBest, 0, 1);
        ASSERT_TRUE(ahead.waitCompressed(source, kBest));
        if (when == When::AfterCompressing) change();
        ZipWriter writer(dir / "checked.zip");
        if (when == When::Never) {
            EXPECT_NO_THROW(writer.addFiles(files, kBest, ahead));
        } else {
            EXPECT_THROW(writer.addFiles(files, kBest, ahead), ContentMismatch);
        }
    }
}

// A member that fails names its place as on one thread and writes nothing;
// what the call scheduled and did not take is dropped again.
TEST(MemberCompressor, FailingMemberLeavesNothingScheduled) {
    test::TempDir dir;
    auto files = makeFiles(dir, 4, 20000);
    files.insert(files.begin() + 2, {"missing.bin", dir / "missing"});
    MemberCompressor ahead(3);
    std::size_t failed = 0;
    {
        ZipWriter writer(dir / "failed.zip");
        EXPECT_THROW(writer.addFiles(files, kBest, ahead, &failed), ZipError);
    }
    EXPECT_EQ(failed, 2u);
    EXPECT_FALSE(std::filesystem::exists(dir / "failed.zip"));
    for (const auto& file : files) EXPECT_EQ(ahead.take(file.source, kBest), nullptr) << file.name;
}

}  // namespace
}  // namespace kavrin::zip
