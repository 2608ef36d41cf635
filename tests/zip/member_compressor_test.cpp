// Members compressed ahead of the writer: the same bytes as written on one
// thread, within the memory bound, and never stale.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/vfs.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "foundation/archives/zip/member_compressor.h"
#include "foundation/archives/zip/zip_reader.h"
#include "foundation/archives/zip/zip_writer.h"
#include "support/change_time.h"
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
    // Each output is new: without a door the writer takes only a free name.
    std::filesystem::remove(dir / name);
    ZipWriter writer(dir / name);
    writer.addFiles(files, compression, 1);
    writer.commit(-1, false);
    return test::readFile(dir / name);
}

// The archive written from members compressed ahead by `ahead`.
std::string writeAhead(const test::TempDir& dir, const std::vector<ZipWriter::FileToAdd>& files,
                       Compression compression, MemberCompressor& ahead) {
    {
        std::filesystem::remove(dir / "ahead.zip");
        ZipWriter writer(dir / "ahead.zip");
        writer.addFiles(files, compression, ahead);
        writer.commit(-1, false);
    }
    return test::readFile(dir / "ahead.zip");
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

// Members held in memory are deflated straight into their bytes (or, the
// small ones, copied into slabs) and the larger ones written from there:
// whatever their size (within one read, across reads, across several
// deflate calls) and whether they shrink or not, the archive holds the
// bytes the writer makes on its own.
TEST(MemberCompressor, MembersHeldInMemorySameBytesWhateverTheirSize) {
    test::TempDir dir;
    std::mt19937_64 random(7);
    auto noise = [&](std::size_t size) {
        std::string bytes(size, '\0');
        for (auto& c : bytes) c = static_cast<char>(random());
        return bytes;
    };
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"one byte", "x"},
        {"text below the copy through the buffer", test::sampleText(200 * 1024, 1)},
        {"text above it", test::sampleText(300 * 1024, 2)},
        {"text across reads and deflate calls", test::sampleText(5 * 1024 * 1024 + 3, 3)},
        {"noise, stored", noise(300 * 1024)},
        {"noise, stored, above what a slab of members takes", noise(700 * 1024)},
        {"noise across reads, stored", noise(3 * 1024 * 1024 + 5)},
        {"text, then noise across reads", test::sampleText(64 * 1024, 4) + noise(2 * 1024 * 1024)},
    };
    std::vector<ZipWriter::FileToAdd> files;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto path = dir / ("m" + std::to_string(i));
        test::writeFile(path, cases[i].bytes);
        files.push_back({"m" + std::to_string(i) + ".bin", path});
    }
    const std::string one = writeOneThread(dir, "one.zip", files);
    for (const int workers : {0, 3}) {
        SCOPED_TRACE(workers);
        MemberCompressor ahead(workers, MemberCompressor::kDefaultBudget, 16ull << 20);
        for (const auto& file : files) ahead.schedule(file.source, kBest, 0, 1);
        for (const auto& file : files) ASSERT_TRUE(workers == 0 || ahead.waitCompressed(file.source, kBest));
        EXPECT_TRUE(writeAhead(dir, files, kBest, ahead) == one);
    }
    ZipReader reader(dir / "one.zip");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto member = reader.open(i);
        std::string back(cases[i].bytes.size() + 1, '\0');
        std::size_t got = 0;
        while (const std::size_t n = member->read(reinterpret_cast<unsigned char*>(back.data()) + got, back.size() - got))
            got += n;
        member->finish();
        back.resize(got);
        EXPECT_TRUE(back == cases[i].bytes);
        EXPECT_EQ(reader.members()[i].method, i == 0 || cases[i].name[0] == 'n' ? kMethodStore : kMethodDeflate);
    }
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
        EXPECT_TRUE(writeAhead(dir, files, zstd, ahead) == one);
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
    EXPECT_TRUE(writeAhead(dir, files, kBest, ahead) == writeOneThread(dir, "one.zip", files));
}

// With what the file held when it was hashed, a member is written only when
// the file is still in that state, whether it changed before or after it
// was compressed ahead (here: rewritten with size and time put back). A
// member compressed before the file was hashed, from content it held then,
// is compressed again from the file as it was hashed, with or without its
// time put back.
TEST(MemberCompressor, MembersAreWrittenOnlyAsTheirFilesWereHashed) {
    test::TempDir dir;
    auto files = makeFiles(dir, 1, 30000);
    const auto source = files[0].source;
    const std::string original = test::readFile(source);
    std::string changedText = original;
    changedText[0] = static_cast<char>(changedText[0] ^ 1);
    auto change = [&](bool timesBack) {
        struct stat before {};
        ASSERT_EQ(::stat(source.c_str(), &before), 0);
        test::writeFile(source, changedText);
        const timespec times[2] = {before.st_atim, before.st_mtim};
        if (timesBack) {
            ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
        }
    };
    enum class When { Never, BeforeCompressing, AfterCompressing, BeforeHashing, BeforeHashingTimesBack };
    for (const When when : {When::Never, When::BeforeCompressing, When::AfterCompressing, When::BeforeHashing,
                            When::BeforeHashingTimesBack}) {
        SCOPED_TRACE(static_cast<int>(when));
        test::writeFile(source, original);
        const bool beforeHashing = when == When::BeforeHashing || when == When::BeforeHashingTimesBack;
        MemberCompressor ahead(1);
        if (beforeHashing) {
            ahead.anticipate(source, kBest);
            ASSERT_TRUE(ahead.waitCompressed(source, kBest));
            change(when == When::BeforeHashingTimesBack);
        }
        const std::string hashed = beforeHashing ? changedText : original;
        const ExpectedContent expected{test::crcOf(hashed), hashed.size(), stateFollowingLinks(source)};
        files[0].expected = &expected;
        if (when == When::BeforeCompressing) change(true);
        ahead.schedule(source, kBest, 0, 1);
        ASSERT_TRUE(ahead.waitCompressed(source, kBest));
        if (when == When::AfterCompressing) change(true);
        const auto archive = dir / "checked.zip";
        std::filesystem::remove(archive);
        ZipWriter writer(archive);
        if (when == When::BeforeCompressing || when == When::AfterCompressing) {
            EXPECT_THROW(writer.addFiles(files, kBest, ahead), ContentMismatch);
            continue;
        }
        ASSERT_NO_THROW(writer.addFiles(files, kBest, ahead));
        writer.commit(-1, false);
        // The file as it was hashed, as one thread writes it.
        EXPECT_EQ(test::readFile(archive), writeOneThread(dir, "one.zip", files));
    }
}

// A file given a second name after it was hashed (a backup tool linking
// the sources) changed its change time and link count only: its bytes,
// read again and found of the matched CRC, are written, whether it was
// linked before or after it was compressed ahead, or is read by the writer.
TEST(MemberCompressor, AFileLinkedElsewhereIsWrittenByItsBytes) {
    enum class When { BeforeCompressing, AfterCompressing, WriterReads };
    for (const When when : {When::BeforeCompressing, When::AfterCompressing, When::WriterReads}) {
        SCOPED_TRACE(static_cast<int>(when));
        test::TempDir dir;
        auto files = makeFiles(dir, 1, 30000);
        const auto source = files[0].source;
        const std::string bytes = test::readFile(source);
        const ExpectedContent expected{test::crcOf(bytes), bytes.size(), stateFollowingLinks(source)};
        files[0].expected = &expected;
        auto linkElsewhere = [&] {
            test::passChangeTimeOf(source);
            std::filesystem::create_hard_link(source, dir / "backup-link");
        };
        const auto archive = dir / "checked.zip";
        ZipWriter writer(archive);
        if (when == When::WriterReads) {
            linkElsewhere();
            ASSERT_NO_THROW(writer.addFiles(files, kBest, 1));
        } else {
            MemberCompressor ahead(1);
            if (when == When::BeforeCompressing) linkElsewhere();
            ahead.schedule(source, kBest, 0, 1);
            ASSERT_TRUE(ahead.waitCompressed(source, kBest));
            if (when == When::AfterCompressing) linkElsewhere();
            ASSERT_NO_THROW(writer.addFiles(files, kBest, ahead));
        }
        writer.commit(-1, false);
        EXPECT_EQ(test::readFile(archive), writeOneThread(dir, "one.zip", files));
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

// Files queued before their turns are known: those never scheduled are
// dropped, the others are written in the order they were scheduled in with
// the bytes one thread writes; members done ahead of turns too late to hold
// them are compressed again in their turn, within the bound.
TEST(MemberCompressor, AnticipatedFilesTakeTheirTurnsOnceScheduled) {
    test::TempDir dir;
    const std::size_t size = 30000;
    auto files = makeFiles(dir, 8, size);
    // Three members with their encoders.
    const std::uint64_t budget = 3 * (size + encoderMemory(kBest, size));
    MemberCompressor ahead(2, budget, size);
    for (const auto& file : files) ahead.anticipate(file.source, kBest);
    // The bound holds the first three, done before anything is scheduled.
    for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(ahead.waitCompressed(files[i].source, kBest)) << i;
    // Written backwards; the first file is not written at all.
    std::vector<ZipWriter::FileToAdd> writes(files.rbegin(), files.rend() - 1);
    for (std::size_t k = 0; k < writes.size(); ++k) ahead.schedule(writes[k].source, kBest, k, 1);
    ahead.settle();
    EXPECT_EQ(ahead.take(files[0].source, kBest), nullptr);
    EXPECT_TRUE(writeAhead(dir, writes, kBest, ahead) == writeOneThread(dir, "one.zip", writes));
    EXPECT_LE(ahead.peakHeld(), budget);
    for (const auto& file : files) EXPECT_EQ(ahead.take(file.source, kBest), nullptr) << file.name;
}

// Open files of this process inside `folder`, named or not.
int openFilesIn(const std::filesystem::path& folder) {
    int count = 0;
    const std::string prefix = folder.string() + "/";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.string().rfind(prefix, 0) == 0) ++count;
    }
    return count;
}

// Files above the largest held size are compressed ahead into unnamed files
// of the spill folder: the archives hold the bytes one thread writes,
// whatever the number of threads, the spill folder never shows a name, and
// its space goes back once a member is written, dropped, or the compressor
// goes with members it still held.
TEST(MemberCompressor, LargeMembersSpillToUnnamedFilesSameBytes) {
    test::TempDir dir;
    auto files = makeFiles(dir, 6, 20000);
    test::writeFile(dir / "large1", test::sampleText(150000, 11));
    test::writeFile(dir / "large2", test::sampleText(90000, 12));
    std::mt19937 random(13);
    std::string noise(80000, '\0');
    for (auto& c : noise) c = static_cast<char>(random());
    test::writeFile(dir / "stored", noise);  // would not shrink
    files.insert(files.begin() + 1, {"large1.bin", dir / "large1"});
    files.insert(files.begin() + 4, {"stored.bin", dir / "stored"});
    files.push_back({"large2.bin", dir / "large2"});
    const auto spill = dir / "spill";
    std::filesystem::create_directories(spill);
    const std::string expected = writeOneThread(dir, "one.zip", files);
    // Room for members of 100 kB and two encoders.
    const std::uint64_t budget = 100000 + 2 * encoderMemory(kBest, 150000);
    for (const int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        {
            MemberCompressor ahead(workers, budget, 50000);
            ahead.spillTo(spill);
            for (const auto& file : files) ahead.schedule(file.source, kBest, 0, 1);
            ASSERT_TRUE(ahead.waitCompressed(dir / "large1", kBest));
            EXPECT_GE(openFilesIn(spill), 1);
            EXPECT_TRUE(writeAhead(dir, files, kBest, ahead) == expected);
            EXPECT_GE(ahead.peakSpilled(), 150000u);
            EXPECT_LE(ahead.peakCounted(), budget);
            // Those of the large members are gone; a thread may keep the
            // one it puts smaller members in when memory is full.
            EXPECT_LE(openFilesIn(spill), workers);
        }
        EXPECT_EQ(openFilesIn(spill), 0);
    }
    // Held and never taken: gone with the compressor, as on a stop.
    {
        MemberCompressor ahead(2, 100000, 50000);
        ahead.spillTo(spill);
        ahead.schedule(dir / "large1", kBest, 0, 1);
        ahead.schedule(dir / "large2", kBest, 5, 1);
        ASSERT_TRUE(ahead.waitCompressed(dir / "large1", kBest));
        ASSERT_TRUE(ahead.waitCompressed(dir / "large2", kBest));
        EXPECT_EQ(openFilesIn(spill), 2);
        ahead.passed(0);
        EXPECT_EQ(openFilesIn(spill), 1);
    }
    EXPECT_EQ(openFilesIn(spill), 0);
    EXPECT_TRUE(std::filesystem::is_empty(spill));
}

// Before the writer starts, members beyond the memory bound go on into
// files that each thread shares among its members, rather than waiting:
// every member is compressed with the writer not started, no more files are
// open than threads, the archive holds the bytes one thread writes (a large
// member that does not shrink among them), the bound holds, and the files go with
// the compressor. Where no file can be made, or the folder is in memory,
// members wait for memory and the bytes are the same.
TEST(MemberCompressor, MembersBeyondTheBoundGoToSharedFilesSameBytes) {
    test::TempDir dir;
    // Deflate's fastest level: what goes where does not depend on it.
    constexpr Compression kFast{kMethodDeflate, 1};
    const std::size_t size = 150000;
    auto files = makeFiles(dir, 60, size);
    std::mt19937 random(17);
    // Large enough to be copied file to file, not through the buffer.
    std::string noise(300000, '\0');
    for (auto& c : noise) c = static_cast<char>(random());
    test::writeFile(dir / "stored", noise);
    files.insert(files.begin() + 50, {"stored.bin", dir / "stored"});
    const auto spill = dir / "spill";
    std::filesystem::create_directories(spill);
    const std::string expected = writeOneThread(dir, "one.zip", files, kFast);
    // Room for half the members; the eighth of it left to the encoders of
    // members that go to files takes the largest one.
    const std::uint64_t budget = 8 * encoderMemory(kFast, noise.size());
    ASSERT_LT(budget, 50 * size);
    for (const int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        {
            MemberCompressor ahead(workers, budget);
            ahead.spillTo(spill);
            for (const auto& file : files) ahead.anticipate(file.source, kFast);
            for (const auto& file : files) ASSERT_TRUE(ahead.waitCompressed(file.source, kFast)) << file.name;
            EXPECT_GE(openFilesIn(spill), 1);
            EXPECT_LE(openFilesIn(spill), workers);
            for (std::size_t k = 0; k < files.size(); ++k) ahead.schedule(files[k].source, kFast, k, 1);
            ahead.settle();
            EXPECT_TRUE(writeAhead(dir, files, kFast, ahead) == expected);
            EXPECT_GT(ahead.peakSpilled(), 0u);
            EXPECT_LE(ahead.peakCounted(), budget);
            EXPECT_LE(openFilesIn(spill), workers);
        }
        EXPECT_EQ(openFilesIn(spill), 0);
    }
    EXPECT_TRUE(std::filesystem::is_empty(spill));
    // A folder that is not there, a file where the folder should be, and a
    // folder in memory (where one is), which would only move members out of
    // the bound: nothing goes there.
    std::vector<std::filesystem::path> nowheres{dir / "missing", dir / "stored"};
    struct RemovedAfter {
        std::filesystem::path path;
        ~RemovedAfter() {
            std::error_code ec;
            if (!path.empty()) std::filesystem::remove_all(path, ec);
        }
    } inMemory;
    struct statfs kind {};
    if (::statfs("/dev/shm", &kind) == 0 && kind.f_type == TMPFS_MAGIC) {
        inMemory.path = std::filesystem::path("/dev/shm") / ("kavrin-spill-" + std::to_string(::getpid()));
        std::filesystem::create_directories(inMemory.path);
        nowheres.push_back(inMemory.path);
    }
    // Room for one member; the next would go to a file as soon as the one
    // thread has done the first, before the writer takes it.
    const std::uint64_t tight = encoderMemory(kFast, size) + size + size / 2;
    for (const auto& nowhere : nowheres) {
        SCOPED_TRACE(nowhere);
        MemberCompressor ahead(1, tight);
        ahead.spillTo(nowhere);
        for (const auto& file : files) ahead.anticipate(file.source, kFast);
        for (std::size_t k = 0; k < files.size(); ++k) ahead.schedule(files[k].source, kFast, k, 1);
        ahead.settle();
        EXPECT_TRUE(writeAhead(dir, files, kFast, ahead) == expected);
        // (Where no file could be made, one was tried.)
        if (std::filesystem::is_directory(nowhere)) {
            EXPECT_EQ(ahead.peakSpilled(), 0u);
        }
    }
}

// Without room for it in the spill folder a large member is left to the
// writer, which compresses it while writing: the same bytes.
TEST(MemberCompressor, LargeMemberWithoutRoomIsWrittenByTheWriter) {
    test::TempDir dir;
    auto files = makeFiles(dir, 2, 20000);
    test::writeFile(dir / "large", test::sampleText(150000, 11));
    files.push_back({"large.bin", dir / "large"});
    std::filesystem::create_directories(dir / "spill");
    // A sparse file as large as the free space: its spill would leave too
    // little (only its size is looked at before it is refused).
    test::writeFile(dir / "sparse", "");
    const auto free = std::filesystem::space(dir / "spill").available;
    ASSERT_EQ(::truncate((dir / "sparse").c_str(), static_cast<off_t>(free)), 0);
    MemberCompressor ahead(2, 100000, 50000);
    ahead.spillTo(dir / "spill", UINT64_MAX);
    ahead.schedule(dir / "large", kBest, 0, 1);
    ahead.schedule(dir / "sparse", kBest, 0, 1);
    ASSERT_TRUE(ahead.waitCompressed(dir / "large", kBest));
    ASSERT_TRUE(ahead.waitCompressed(dir / "sparse", kBest));
    EXPECT_EQ(ahead.peakSpilled(), 150000u);
    auto sparse = ahead.take(dir / "sparse", kBest);
    ASSERT_NE(sparse, nullptr);
    EXPECT_TRUE(sparse->streamed);
    EXPECT_TRUE(writeAhead(dir, files, kBest, ahead) == writeOneThread(dir, "one.zip", files));
}

// While files are anticipated, the threads that read them keep their
// cores: with three readers beside four threads, one member is compressed
// at a time until settle(); the archive holds the bytes one thread writes.
TEST(MemberCompressor, ReadersKeepTheirCoresUntilSettled) {
    test::TempDir dir;
    const auto files = makeFiles(dir, 6, 30000);
    MemberCompressor ahead(4);
    ahead.setReaders(3);
    for (const auto& file : files) ahead.anticipate(file.source, kBest);
    for (const auto& file : files) ASSERT_TRUE(ahead.waitCompressed(file.source, kBest)) << file.name;
    EXPECT_EQ(ahead.peakEncoders(), 1);
    for (std::size_t k = 0; k < files.size(); ++k) ahead.schedule(files[k].source, kBest, k, 1);
    ahead.settle();
    EXPECT_TRUE(writeAhead(dir, files, kBest, ahead) == writeOneThread(dir, "one.zip", files));
}

// Members above the size deflated in pieces: the archive's bytes are the
// same on one thread, with threads that share the pieces of a member spilled
// ahead, and when the writer compresses it itself (no spill folder) with
// the threads' help, its encoder then counted in the bound. The pieces make
// one stream that other tools read back, of the right CRC; a member that
// does not shrink is stored.
TEST(MemberCompressor, LargeMembersInPiecesSameBytesOnAnyThreads) {
    test::TempDir dir;
    // The fastest level keeps the test quick: pieces are cut alike at all.
    constexpr Compression kFast{kMethodDeflate, 1};
    const std::size_t large = kPiecedAbove + 2 * kDeflatePiece + 12345;
    // Text throughout (a few MiB over and over), whose matches reach across
    // the pieces' ends.
    const std::string sample = test::sampleText(3 * kDeflatePiece + 17, 21);
    std::string text;
    text.reserve(large + sample.size());
    while (text.size() < large) text += sample;
    text.resize(large);
    test::writeFile(dir / "large", text);
    std::string noise(kPiecedAbove + 8, '\0');
    std::mt19937_64 random(22);
    for (std::size_t i = 0; i < noise.size(); i += 8) {
        const std::uint64_t word = random();
        std::memcpy(noise.data() + i, &word, 8);
    }
    test::writeFile(dir / "noise", noise);
    noise.clear();
    auto files = makeFiles(dir, 3, 20000);
    files.insert(files.begin() + 1, {"large.bin", dir / "large"});
    files.push_back({"noise.bin", dir / "noise"});
    const std::string one = writeOneThread(dir, "one.zip", files, kFast);

    const std::uint64_t work = encoderMemory(kFast, large);
    const std::uint64_t budget = 100000 + work + 2 * pieceMemory();
    std::filesystem::create_directories(dir / "spill");
    for (const bool spill : {true, false}) {
        SCOPED_TRACE(spill);
        MemberCompressor ahead(4, budget, 50000);
        if (spill) ahead.spillTo(dir / "spill");
        EXPECT_TRUE(writeAhead(dir, files, kFast, ahead) == one);
        EXPECT_LE(ahead.peakCounted(), budget);
        EXPECT_GE(ahead.peakCounted(), work);
    }
    {
        ZipWriter writer(dir / "threads.zip");
        writer.addFiles(files, kFast, 3);
        writer.commit(-1, false);
    }
    EXPECT_TRUE(test::readFile(dir / "threads.zip") == one);

    const auto path = (dir / "one.zip").string();
    EXPECT_EQ(test::run("unzip -tqq '" + path + "' >/dev/null 2>&1"), 0);
    EXPECT_EQ(test::run("7z t '" + path + "' >/dev/null 2>&1"), 0);
    ZipReader reader(dir / "one.zip");
    ASSERT_EQ(reader.members().size(), files.size());
    const auto& member = reader.members()[1];
    EXPECT_EQ(member.name, "large.bin");
    EXPECT_EQ(member.method, kMethodDeflate);
    EXPECT_LT(member.compressedSize, large / 2);
    EXPECT_EQ(member.crc, test::crcOf(text));
    std::string back(large, '\0');
    EXPECT_EQ(reader.open(1)->read(reinterpret_cast<unsigned char*>(back.data()), back.size()), large);
    EXPECT_TRUE(back == text);
    EXPECT_EQ(reader.members().back().method, kMethodStore);
}

}  // namespace
}  // namespace kavrin::zip
