// Rebuilds of one collection of loose files into zip archives write the same
// bytes whatever the thread setting; with "auto" compressing uses every core
// while reading loose files keeps to one thread.
#include <algorithm>
#include <random>
#include <thread>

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
    // a rom with the next one, so that one file feeds two archives.
    std::string writeCollection() {
        std::string xml = "<mame>";
        std::string shared;
        for (int i = 0; i < kSets; ++i) {
            xml += "<machine name=\"" + setName(i) + "\"><description>" + setName(i) + "</description>";
            for (int r = 0; r <= i % 3; ++r) {
                const std::string name = setName(i) + "_" + std::to_string(r) + ".bin";
                const std::string data = romBytes(static_cast<unsigned>(i * 7 + r), 2000 + (i * 977 + r * 31) % 30000);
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
};

TEST_F(RebuildThreads, ZipBytesDoNotDependOnTheThreadSetting) {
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
}

}  // namespace
}  // namespace kavrin::test
