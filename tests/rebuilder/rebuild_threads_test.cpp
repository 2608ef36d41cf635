// Rebuilds of one collection of loose files into zip archives write the same
// bytes whatever the thread setting, with deflate and with Zstandard; with
// "auto" compressing uses every core while reading loose files keeps to one
// thread.
#include <algorithm>
#include <random>
#include <thread>

#include "foundation/archives/zip/member_compressor.h"
#include "foundation/archives/zip/zip_reader.h"
#include "foundation/archives/zip/zip_writer.h"
#include "rebuilder/rebuild_support.h"
#include "testdata/rom_like.h"

namespace kavrin::test {
namespace {

class RebuildThreads : public RebuildTest {
protected:
    static constexpr int kSets = 120;

    static std::string setName(int i) { return "set" + std::to_string(1000 + i); }

    static std::string romBytes(unsigned seed, std::size_t size) {
        std::mt19937 random(seed);
        return romLikeBytes(random, size);
    }

    // Sets of one to three roms as loose files in in/; every tenth set shares
    // a rom with the next one, so that one file feeds two archives. Every
    // twentieth rom is of a few hundred KiB, so that a Zstandard context of
    // the highest level is several MiB and is not kept from member to member.
    std::string writeCollection() {
        std::string xml = "<mame>";
        std::string shared;
        for (int i = 0; i < kSets; ++i) {
            xml += "<machine name=\"" + setName(i) + "\"><description>" + setName(i) + "</description>";
            for (int r = 0; r <= i % 3; ++r) {
                const std::string name = setName(i) + "_" + std::to_string(r) + ".bin";
                const std::size_t size = i % 20 == 7 && r == 0 ? 200000 + static_cast<std::size_t>(i) * 2000
                                                                : 2000 + (i * 977 + r * 31) % 30000;
                const std::string data = romBytes(static_cast<unsigned>(i * 7 + r), size);
                writeFile(dir / "in" / name, data);
                xml += romXml(name, data);
            }
            if (!shared.empty()) xml += romXml("shared.bin", shared);
            shared = i % 10 == 0 ? romBytes(static_cast<unsigned>(100000 + i), 12345) : "";
            if (!shared.empty()) {
                writeFile(dir / "in" / (setName(i) + "_shared.bin"), shared);
                xml += romXml("shared.bin", shared);
            }
            xml += "</machine>";
        }
        return xml + "</mame>";
    }

    void expectSameBytesWhateverTheThreads(int compressionMethod) {
        const auto dat = writeCollection();
        const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
        struct Run {
            std::string threads;
            int reading;
            int compressing;
        };
        const std::vector<Run> runs = {
            {"1", 1, 1},
            {"3", static_cast<int>(std::min(3u, hardware)), static_cast<int>(std::min(3u, hardware))},
            {"auto", 1, static_cast<int>(std::min(25u, hardware))},
        };
        std::map<std::string, std::string> first;
        for (const auto& run : runs) {
            const std::string output = "out" + run.threads;
            auto& r = makeRebuilder(dat, {}, {"in"}, output);
            ASSERT_TRUE(pathsAccepted);
            r.setThreads(run.threads);
            r.compressionMethod = compressionMethod;
            r.rebuild();
            EXPECT_EQ(r.threadCount, run.reading) << run.threads;
            EXPECT_EQ(r.compressionThreadCount, run.compressing) << run.threads;
            EXPECT_TRUE(errorLines().empty()) << run.threads << ": " << errorLines().front();
            const auto written = filesBelow(dir / output);
            EXPECT_EQ(written.size(), static_cast<std::size_t>(kSets)) << run.threads;
            if (first.empty()) {
                first = written;
                continue;
            }
            EXPECT_EQ(differingFiles(first, written), std::vector<std::string>()) << run.threads << " threads against 1";
        }
        // Each archive holds what its set needs.
        const auto sets = tree("out1");
        EXPECT_EQ(std::count_if(sets.begin(), sets.end(),
                                [](const std::string& line) { return line.find("/shared.bin=") != std::string::npos; }),
                  2 * ((kSets + 9) / 10));
        // Of the method asked for (the large rom shrinks).
        zip::ZipReader reader(dir / "out1" / (setName(7) + ".zip"));
        ASSERT_FALSE(reader.members().empty());
        EXPECT_EQ(reader.members()[0].method, compressionMethod == 1 ? zip::kMethodZstd : zip::kMethodDeflate);
    }
};

TEST_F(RebuildThreads, ZipBytesDoNotDependOnTheThreadSetting) { expectSameBytesWhateverTheThreads(0); }

TEST_F(RebuildThreads, ZstdBytesDoNotDependOnTheThreadSetting) { expectSameBytesWhateverTheThreads(1); }

// Loose files are compressed while the rest are still being hashed: by the
// end of the matching, a matched file is under way or done already. Over a
// destination that holds the sets already, nothing is compressed then.
TEST_F(RebuildThreads, CompressingStartsBeforeTheWritesOfNewArchives) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core compresses on the writing thread";
    const auto dat = writeCollection();
    for (const bool again : {false, true}) {
        SCOPED_TRACE(again ? "again" : "first");
        auto& r = makeRebuilder(dat, {}, {"in"}, "out");
        ASSERT_TRUE(pathsAccepted);
        r.setThreads("auto");
        int checked = 0, compressed = 0;
        r.afterMatching = [&] {
            ASSERT_TRUE(r.compressAhead);
            for (const auto& matched : r.matchedFiles) {
                if (!matched->archivePath.empty() || checked == 3) continue;
                // Waits for a thread that works on it; false if none is to.
                ++checked;
                compressed += r.compressAhead->waitCompressed(matched->name, r.aheadCompression()) ? 1 : 0;
            }
        };
        EXPECT_EQ(r.rebuild(), RunOutcome::Ran);
        EXPECT_EQ(checked, 3);
        EXPECT_EQ(compressed, again ? 0 : 3);
        EXPECT_EQ(filesBelow(dir / "out").size(), static_cast<std::size_t>(kSets));
    }
}

// Open files of this process below `folder` that have no name (any more).
int unnamedFilesBelow(const fs::path& folder) {
    int count = 0;
    const std::string prefix = folder.string() + "/";
    const std::string gone = " (deleted)";
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = fs::read_symlink(entry.path(), ec).string();
        if (!ec && target.rfind(prefix, 0) == 0 && target.size() > gone.size() &&
            target.compare(target.size() - gone.size(), gone.size(), gone) == 0)
            ++count;
    }
    return count;
}

// Stops the run from the given write on.
class StopAtWrite final : public ProgressBar {
public:
    StopAtWrite(std::shared_ptr<CancelFlag> cancel, int write) : cancel_(std::move(cancel)), write_(write) {}
    void step(const std::string& text) override {
        if (text == "rebuilding files" && ++writes_ == write_) cancel_->cancel();
    }
    void setText(const std::string&) override {}
    void init(std::uint64_t) override {}
    void setMarquee(bool, const std::string&) override {}

private:
    std::shared_ptr<CancelFlag> cancel_;
    int write_;
    std::atomic<int> writes_{0};
};

// Members above the largest held size are compressed ahead into unnamed
// files of the run's temporary folder: the archives hold the bytes of a run
// that holds them all in memory, with one thread and with many, and no such
// file stays open after the run, nor after a stop in the middle of the writes.
TEST_F(RebuildThreads, LargeMembersGoThroughTemporaryFilesWithTheSameBytes) {
    const auto dat = writeCollection();
    const auto temp = dir / "tmp";
    struct Run {
        std::string threads;
        std::uint64_t largestHeld;
    };
    std::map<std::string, std::string> first;
    for (const Run& run : {Run{"auto", 64ull << 20}, Run{"1", 16000}, Run{"auto", 16000}}) {
        const std::string output = "out" + run.threads + std::to_string(run.largestHeld);
        SCOPED_TRACE(output);
        auto& r = makeRebuilder(dat, {}, {"in"}, output);
        ASSERT_TRUE(pathsAccepted);
        r.setThreads(run.threads);
        r.largestHeldMember = run.largestHeld;
        EXPECT_EQ(r.rebuild(), RunOutcome::Ran);
        EXPECT_TRUE(errorLines().empty()) << errorLines().front();
        EXPECT_EQ(unnamedFilesBelow(temp), 0);
        const auto written = filesBelow(dir / output);
        EXPECT_EQ(written.size(), static_cast<std::size_t>(kSets));
        if (first.empty())
            first = written;
        else
            EXPECT_EQ(differingFiles(first, written), std::vector<std::string>());
    }
    auto& r = makeRebuilder(dat, {}, {"in"}, "stopped");
    ASSERT_TRUE(pathsAccepted);
    r.setThreads("auto");
    r.largestHeldMember = 16000;
    auto cancel = std::make_shared<CancelFlag>();
    r.setCancelHandler(cancel);
    r.setProgressBar(std::make_shared<StopAtWrite>(cancel, 40));
    EXPECT_EQ(r.rebuild(), RunOutcome::Stopped);
    EXPECT_EQ(unnamedFilesBelow(temp), 0);
    EXPECT_LT(filesBelow(dir / "stopped").size(), static_cast<std::size_t>(kSets));
}

// A rom above the size deflated in pieces is written with the same bytes
// by one thread and by every core (its pieces shared by the threads, ahead
// into the temporary folder or by the writer itself), and other tools read
// it back as it was.
TEST_F(RebuildThreads, LargeRomInPiecesSameBytesWhateverTheThreads) {
    // A few MiB over and over, at the fastest level: quick to make and to
    // compress, and pieces are cut alike at all levels.
    const std::string sample = romBytes(31, 2 * zip::kDeflatePiece + 333);
    std::string large;
    while (large.size() < zip::kPiecedAbove + zip::kDeflatePiece + 777) large += sample;
    large.resize(zip::kPiecedAbove + zip::kDeflatePiece + 777);
    const std::string small = romBytes(32, 5000);
    writeFile(dir / "in" / "large.bin", large);
    writeFile(dir / "in" / "small.bin", small);
    const std::string dat = "<mame><machine name=\"big\"><description>big</description>" + romXml("large.bin", large) +
                            romXml("small.bin", small) + "</machine></mame>";
    struct Run {
        std::string threads;
        std::uint64_t largestHeld;
    };
    std::string first;
    for (const Run& each : {Run{"1", 64ull << 20}, Run{"auto", 64ull << 20}, Run{"auto", 1ull << 40}}) {
        const std::string output = "out" + each.threads + std::to_string(each.largestHeld);
        SCOPED_TRACE(output);
        auto& r = makeRebuilder(dat, {}, {"in"}, output);
        ASSERT_TRUE(pathsAccepted);
        r.setThreads(each.threads);
        r.compressionLevel = "fast";
        r.largestHeldMember = each.largestHeld;
        EXPECT_EQ(r.rebuild(), RunOutcome::Ran);
        EXPECT_TRUE(errorLines().empty()) << errorLines().front();
        const auto written = dir / output / "big.zip";
        if (first.empty()) {
            first = readFile(written);
            EXPECT_EQ(run("unzip -tqq '" + written.string() + "' >/dev/null 2>&1"), 0);
            EXPECT_EQ(run("7z t '" + written.string() + "' >/dev/null 2>&1"), 0);
            zip::ZipReader reader(written);
            ASSERT_EQ(reader.members().size(), 2u);
            ASSERT_EQ(reader.members()[0].name, "large.bin");
            EXPECT_EQ(reader.members()[0].method, zip::kMethodDeflate);
            std::string back(large.size(), '\0');
            EXPECT_EQ(reader.open(0)->read(reinterpret_cast<unsigned char*>(back.data()), back.size()), large.size());
            EXPECT_TRUE(back == large);
        } else {
            EXPECT_TRUE(readFile(written) == first);
        }
    }
}

}  // namespace
}  // namespace kavrin::test
