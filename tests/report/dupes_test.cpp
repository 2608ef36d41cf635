// Sets found in more places than their storage allows.
#include <gtest/gtest.h>

#include "foundation/archives/archive.h"
#include "report_support.h"

namespace kavrin::test {
namespace {

// The set "plain" has a ROM and no disk, "hd" has both, so the set name in a table row also
// decides whether disks can excuse a second location.
const char* kDat = R"(<?xml version="1.0"?>
<mame build="t">
  <machine name="plain"><description>plain</description><rom name="a" size="1" crc="00000001"/></machine>
  <machine name="hd"><description>hd</description><rom name="h" size="1" crc="00000002"/>
    <disk name="hd" sha1="1111111111111111111111111111111111111111"/></machine>
</mame>)";

// The order of locations matters: a dupe is expected to list its paths in just that order.
struct Case {
    const char* what;
    int predominant;
    const char* set;
    std::vector<SetOccurrence> locations;
    bool dupe;
};

TEST(Dupes, RomSetAllowances) {
    TempDir dir;
    // Folders are created for real because rows such as "second folder mixed" and "second folder
    // empty" differ only in what lies on disk; the zip paths are never created.
    auto folder = [&](const std::string& name, std::vector<std::string> files) {
        std::filesystem::create_directories(dir / name);
        for (const auto& file : files) writeFile(dir / name / file, "x");
        return SetOccurrence{true, (dir / name).string()};
    };
    auto roms = folder("roms", {"h"});
    // The upper-case extension must count as a CHD too, or the rows with chds and "hd" would turn
    // into dupes.
    auto chds = folder("chds", {"hd.CHD"});
    auto mixed = folder("mixed", {"hd.chd", "readme.txt"});
    auto empty = folder("empty", {});
    SetOccurrence zip1{false, "/r1/hd.zip"};
    SetOccurrence zip2{false, "/r2/hd.zip"};
    const int archives = ArchiveType::Zip;
    const int folders = ArchiveType::Uncompressed;

    // A second location is excused only for a set with disks, and only as archive plus folder when
    // archives predominate, or as ROM folder plus pure CHD folder, in either order, when folders
    // do. A third location is too many: {roms, chds, roms} is a dupe although {roms, chds} is not.
    const std::vector<Case> cases = {
        {"two archives", archives, "plain", {zip1, zip2}, true},
        {"archive and folder, disks", archives, "hd", {zip1, roms}, false},
        {"archive and folder, no disks", archives, "plain", {zip1, roms}, true},
        {"rom folder and CHD folder", folders, "hd", {roms, chds}, false},
        {"CHD folder and rom folder", folders, "hd", {chds, roms}, false},
        {"second folder mixed", folders, "hd", {roms, mixed}, true},
        {"second folder empty", folders, "hd", {roms, empty}, true},
        {"folder and archive, disks", folders, "hd", {roms, zip1}, true},
        {"three folders", folders, "hd", {roms, chds, roms}, true},
        {"found once", folders, "plain", {zip1}, false},
        {"two folders, no disks", folders, "plain", {roms, chds}, true},
    };
    for (const auto& c : cases) {
        // Each row gets a fresh scanner, since a dupe left in s.dupes by one row would spoil the
        // next.
        ScannerFixture f(kDat);
        auto& s = *f.scanner;
        s.predominantType = c.predominant;
        s.romSetOccurrences[c.set] = c.locations;
        s.detectDupes();
        if (c.dupe) {
            std::vector<std::string> paths;
            for (const auto& location : c.locations) paths.push_back(location.second);
            EXPECT_EQ(s.dupes, (DupeMap{{c.set, paths}})) << c.what;
        } else {
            EXPECT_TRUE(s.dupes.empty()) << c.what;
        }
        EXPECT_TRUE(f.log.sink->texts(spdlog::level::err).empty()) << c.what;
    }
}

TEST(Dupes, SampleSetsTwiceAreAlwaysDupesAndComeFirst) {
    for (int predominant : {ArchiveType::Zip, ArchiveType::Uncompressed}) {
        ScannerFixture f(kDat);
        auto& s = *f.scanner;
        s.predominantType = predominant;
        s.sampleSetOccurrences["plain"] = {{true, "/s1/plain"}, {false, "/s2/plain.zip"}};
        // ROM and sample locations share the key "plain", so all four paths must end up in one
        // entry, samples first.
        s.romSetOccurrences["plain"] = {{false, "/r1/plain.zip"}, {false, "/r2/plain.zip"}};
        s.detectDupes();
        EXPECT_EQ(s.dupes.at("plain"),
                  (std::vector<std::string>{"/s1/plain", "/s2/plain.zip", "/r1/plain.zip", "/r2/plain.zip"}));
    }
}

}  // namespace
}  // namespace kavrin::test
