// Operations of one process side by side, as the GUI runs them on its pages'
// threads: a scan's walk must see its own rom path while a rebuild and a
// dir2dat take their relative paths against other start folders.
#include <atomic>
#include <thread>

#include "dir2dat/dir2dat.h"
#include "rebuilder/rebuild_support.h"

namespace kavrin::test {
namespace {

class SideBySide : public RebuildTest {
protected:
    static constexpr int kSets = 200;

    static std::string setName(int i) { return "s" + std::to_string(1000 + i); }
    static std::string setContent(int i) { return "rom content of set " + std::to_string(i) + "\n"; }

    std::string collectionDat() const {
        std::string xml = "<mame>";
        for (int i = 0; i < kSets; ++i)
            xml += "<machine name=\"" + setName(i) + "\"><description>" + setName(i) + "</description>" +
                   romXml("r.bin", setContent(i)) + "</machine>";
        return xml + "</mame>";
    }

    // Each operation has its own datfile and settings, as the GUI's pages
    // have their own operation objects.
    struct Inputs {
        std::shared_ptr<DatFile> datFile;
        std::shared_ptr<Settings> settings;
    };
    Inputs inputs(const std::string& xml, const std::string& temp) {
        auto document = std::make_shared<pugi::xml_document>();
        EXPECT_TRUE(document->load_string(xml.c_str()));
        Inputs out{makeDatFile(document), std::make_shared<Settings>()};
        out.datFile->load(true, log.logger);
        out.settings->load(dir / "no-settings.xml");
        fs::create_directories(dir / temp);
        out.settings->setValue("TempFolder", (dir / temp).string(), false, "");
        return out;
    }

    // One line per set: what the scan found missing, wrong or unneeded.
    std::vector<std::string> scanOnce() {
        auto in = inputs(collectionDat(), "tmp-scan");
        Scanner scanner(in.datFile, in.settings);
        scanner.setLogger(log.logger);
        EXPECT_TRUE(scanner.setPaths({"roms"}, {}, "backup", {}, dir.path()));
        scanner.prepare();
        scanner.readFastScanInformation();
        scanner.findIssues();
        std::vector<std::string> lines;
        for (int i = 0; i < kSets; ++i) {
            const auto name = setName(i);
            const auto found = scanner.machineResults.find(name);
            std::string line = name;
            if (found != scanner.machineResults.end()) {
                const auto& r = found->second;
                line += " missing " + std::to_string(r.missingRoms.size()) + " wrong " +
                        std::to_string(r.wrongNamedRoms.size()) + " unneeded " + std::to_string(r.unneeded.size()) +
                        (r.wholeSetMissing ? " whole set missing" : "");
            }
            const auto located = scanner.romSetLocations.find(name);
            if (located != scanner.romSetLocations.end())
                for (const auto& location : located->second) line += " at " + location;
            lines.push_back(line);
        }
        in.settings->removeTempFolder(ModuleScanner, log.logger);
        return lines;
    }
};

TEST_F(SideBySide, AScanBesideRebuildsAndDir2DatsSeesItsOwnPaths) {
    for (int i = 0; i < kSets; ++i) makeFolder(dir / "roms" / setName(i), {{"r.bin", setContent(i)}});
    // The rebuild and the dir2dat name their folders relative to start
    // folders of their own.
    fs::create_directories(dir / "rb/src");
    writeFile(dir / "rb/src/p1.bin", content("A"));
    fs::create_directories(dir / "rb/backup");
    fs::create_directories(dir / "dd/in/game");
    writeFile(dir / "dd/in/game/g.bin", content("B"));

    const auto alone = scanOnce();
    ASSERT_EQ(alone.front(), setName(0) + " missing 0 wrong 0 unneeded 0 at " + (dir / "roms" / setName(0)).string());

    std::atomic<bool> scanning{true};
    std::atomic<int> rebuilds{0}, dir2dats{0};
    std::thread rebuilding([&] {
        const auto dat = familyDat(std::string(40, '0'));
        while (scanning) {
            auto in = inputs(dat, "tmp-rebuild");
            Rebuilder r(in.datFile, in.settings);
            r.setLogger(makeNullLogger());
            r.setMergeMode("split");
            r.setCompression("zip");
            if (r.setPaths({"src"}, "out", "backup", dir / "rb")) {
                r.rebuild();
                ++rebuilds;
            }
            in.settings->removeTempFolder(ModuleRebuilder, log.logger);
        }
    });
    std::thread listing([&] {
        while (scanning) {
            Dir2Dat d(std::make_shared<Settings>());
            d.setLogger(makeNullLogger());
            if (d.setPaths("in", "d.xml", dir / "dd")) {
                d.run();
                ++dir2dats;
            }
        }
    });
    for (int round = 0; round < 6; ++round) EXPECT_EQ(scanOnce(), alone) << round;
    scanning = false;
    rebuilding.join();
    listing.join();

    EXPECT_GT(rebuilds.load(), 0);
    EXPECT_GT(dir2dats.load(), 0);
    // Relative paths were taken against each operation's own start folder.
    EXPECT_TRUE(fs::exists(dir / "rb/out/p.zip"));
    EXPECT_TRUE(fs::exists(dir / "dd/d.xml"));
    EXPECT_EQ(fs::current_path(), previous);
}

}  // namespace
}  // namespace kavrin::test
