// Entries of the rom and sample paths that are not a set at its place.
#include "findings/findings_support.h"

namespace kavrin::test {
namespace {

const std::string R1 = "first rom of pacman";
const std::string R2 = "second rom of pacman";
const std::string M1 = "rom of mspacman";

class Unneeded : public FindingsTest {
protected:
    std::string datfile(const std::string& extra = "") {
        return "<mame><machine name=\"pacman\">" + romXml("r1.bin", R1) + romXml("r2.bin", R2) +
               "</machine><machine name=\"mspacman\">" + romXml("m1.bin", M1) + "</machine>" + extra + "</mame>";
    }
    const std::vector<FileInfo>* membersOf(const std::string& relative) {
        auto found = scanner->unneededMembers.find(path(relative));
        return found == scanner->unneededMembers.end() ? nullptr : &found->second;
    }
};

TEST_F(Unneeded, ContainersAtTheWrongPlace) {
    // Exactly pacman's roms: a set under a wrong name, twice; the places are
    // listed in path order, whichever test finished first.
    makeZip(dir / "roms/pacmn.zip", {{"r1.bin", R1}, {"r2.bin", R2}});
    makeFolder(dir / "roms/apac", {{"r1.bin", R1}, {"r2.bin", R2}});
    // One extra file: no set, and only part of it is needed.
    makeZip(dir / "roms/extra.zip", {{"r1.bin", R1}, {"r2.bin", R2}, {"notes.txt", "hello"}});
    // The roms of two sets: every member needed, no set.
    makeZip(dir / "roms/both.zip", {{"r1.bin", R1}, {"r2.bin", R2}, {"m1.bin", M1}});
    // A folder holding an archive is never a set, but its content counts.
    makeFolder(dir / "roms/nested", {});
    makeZip(dir / "roms/nested/inner.zip", {{"m1.bin", M1}});
    // An empty folder is wholly unneeded.
    fs::create_directories(dir / "roms/empty");
    makeScanner(datfile());
    scan();

    ASSERT_EQ(scanner->wrongNamedSets.size(), 1u);
    EXPECT_EQ(scanner->wrongNamedSets.at("pacman"),
              (std::vector<WrongNamedSet>{{path("roms/apac"), "pacman"}, {path("roms/pacmn.zip"), "pacman"}}));
    EXPECT_EQ(names(scanner->unneededFiles),
              (std::set<std::string>{path("roms/pacmn.zip"), path("roms/apac"), path("roms/extra.zip"), path("roms/both.zip"),
                                     path("roms/nested"), path("roms/empty")}));

    EXPECT_EQ(membersOf("roms/pacmn.zip"), nullptr);
    EXPECT_EQ(membersOf("roms/both.zip"), nullptr);
    EXPECT_EQ(membersOf("roms/empty"), nullptr);
    auto* extra = membersOf("roms/extra.zip");
    ASSERT_NE(extra, nullptr);
    std::map<std::string, bool> noBackup;
    for (const auto& member : *extra) noBackup[member.name] = member.noBackup;
    EXPECT_EQ(noBackup, (std::map<std::string, bool>{{"r1.bin", true}, {"r2.bin", true}, {"notes.txt", false}}));

    // Every matched member is a fix source of the set that needs it.
    EXPECT_TRUE(scanner->hasFixSource(makeItemKey("mspacman", "m1.bin")));
    EXPECT_EQ(scanner->fixSourcesByItem.at(makeItemKey("pacman", "r1.bin")).size(), 4u);
    EXPECT_TRUE(scanner->wrongNamedDiskContainers.empty());
}

TEST_F(Unneeded, FolderOfDiskImagesIsAWrongNamedSet) {
    auto sha1a = makeChd(dir / "roms/hdds/a.chd", std::string(4096, 'a'));
    auto sha1b = makeChd(dir / "roms/hdds/b.chd", std::string(4096, 'b'));
    auto sha1c = makeChd(dir / "roms/lone.chd", std::string(4096, 'c'));
    makeScanner(datfile("<machine name=\"harddisk\">" + diskXml("a", sha1a) + diskXml("b", sha1b) +
                        "</machine><machine name=\"other\">" + diskXml("c", sha1c) + "</machine>"));
    scan();

    EXPECT_EQ(scanner->wrongNamedSets.at("harddisk"), (std::vector<WrongNamedSet>{{path("roms/hdds"), "harddisk"}}));
    EXPECT_EQ(scanner->wrongNamedDiskContainers, std::set<std::string>{path("roms/hdds")});
    // A lone image supplies its disk but is never a set of its own.
    EXPECT_EQ(scanner->wrongNamedSets.count("other"), 0u);
    EXPECT_TRUE(scanner->hasFixSource(makeItemKey("other", "c.chd")));
    EXPECT_EQ(scanner->foundDiskSha1s, (std::set<std::string>{sha1a, sha1b, sha1c}));
    // Without "--fix" the disks of a set recognised through its disks are not copied in.
    EXPECT_TRUE(record("harddisk").fixableMissingDisks.empty());
    EXPECT_TRUE(record("other").missingDisks.empty());
    EXPECT_EQ(keys(record("other").fixableMissingDisks), std::set<std::string>{"c.chd"});
}

// Members named like disk images in archives that are no set: their headers
// tell which are images a set needs; a scan unpacks none of them, a fix
// unpacks only the image it uses and removes the copy.
TEST_F(Unneeded, DiskImagesInsideArchivesAreToldByTheirHeader) {
    const auto zipped = makeChd(dir / "stage/zipped.chd", std::string(4096, 'z'));
    const auto packed = makeChd(dir / "stage/packed.chd", std::string(4096, 'p'));
    const std::string zeros(8 << 20, '\0');
    auto lay = [&] {
        fs::remove_all(dir / "roms");
        makeZip(dir / "roms/disks.zip", {{"hd.chd", readFile(dir / "stage/zipped.chd")}, {"a.chd", zeros}});
        make7z(dir / "roms/disks.7z", {{"b.chd", zeros}, {"hd.chd", readFile(dir / "stage/packed.chd")}});
        makeZip(dir / "roms/zeros.zip", {{"c.chd", zeros}, {"d.chd", zeros}});
    };
    const std::string dat = datfile("<machine name=\"dz\">" + diskXml("hd", zipped) + "</machine>" +
                                    "<machine name=\"ds\">" + diskXml("hd", packed) + "</machine>");
    lay();
    makeScanner(dat);
    scan();
    EXPECT_EQ(bytesBelow(dir / "tmp"), 0u);
    EXPECT_EQ(scanner->foundDiskSha1s, (std::set<std::string>{zipped, packed}));
    for (const auto& [set, archive] : {std::pair{"dz", "roms/disks.zip"}, std::pair{"ds", "roms/disks.7z"}}) {
        const auto& fixable = record(set).fixableMissingDisks;
        ASSERT_EQ(keys(fixable), std::set<std::string>{"hd.chd"}) << set;
        EXPECT_EQ(fixable.begin()->second.source.archivePath, path(archive)) << set;
        EXPECT_EQ(fixable.begin()->second.source.name, "hd.chd") << set;
    }
    EXPECT_TRUE(scanner->wrongNamedSets.empty());
    EXPECT_EQ(log.sink->texts(spdlog::level::err), std::vector<std::string>{});

    // The fix places both images from copies it unpacks one at a time and removes.
    lay();
    makeScanner(dat);
    scanner->fix = true;
    scanner->setScanFile(dir / "scans/result.xml");
    scanner->setFixdatFile(dir / "fixdats/result.xml");
    EXPECT_EQ(scanner->run(), RunOutcome::Ran);
    for (const auto& [set, sha1] : {std::pair{"dz", zipped}, std::pair{"ds", packed}})
        EXPECT_EQ(ArchiveEntryChd(dir / "roms" / set / "hd.chd", log.logger).getSha1(), sha1) << set;
    EXPECT_EQ(bytesBelow(dir / "tmp"), 0u);
    EXPECT_EQ(log.sink->texts(spdlog::level::err), std::vector<std::string>{});
}

TEST_F(Unneeded, SampleContainers) {
    makeZip(dir / "samples/chomps.zip", {{"Eat.WAV", "e"}, {"die.flac", "d"}});
    makeZip(dir / "samples/misc.zip", {{"eat.wav", "e"}, {"song.wav", "s"}});
    writeFile(dir / "samples/loose.wav", "x");
    makeScanner(datfile("<machine name=\"pacsound\" sampleof=\"pacsound\"><sample name=\"eat\"/>"
                        "<sample name=\"die\"/></machine>"),
                "split", {"samples"});
    scan();

    EXPECT_EQ(scanner->wrongNamedSampleSets.at("pacsound"),
              (std::vector<WrongNamedSet>{{path("samples/chomps.zip"), "pacsound"}}));
    EXPECT_EQ(names(scanner->unneededSampleFiles),
              (std::set<std::string>{path("samples/chomps.zip"), path("samples/misc.zip"), path("samples/loose.wav")}));
    EXPECT_TRUE(scanner->unneededSampleMembers.empty());
    // Known under a wrong name, the sample set is neither wholly missing nor,
    // without "--fix", reported as missing samples.
    auto& pacsound = record("pacsound");
    EXPECT_FALSE(pacsound.wholeSetMissing);
    EXPECT_TRUE(pacsound.missingSamples.empty());
}

}  // namespace
}  // namespace kavrin::test
