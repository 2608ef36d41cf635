// Fix sources: their registration, the choice among several, the add paths,
// and roms told apart by SHA-1 where their CRCs agree.
#include "findings/findings_support.h"

namespace kavrin::test {
namespace {

class FixSources : public FindingsTest {};

TEST_F(FixSources, RegistrationAnswersAndSharing) {
    Scanner scanner(nullptr, nullptr);
    FileInfo add({}, "/add/x.bin", true, true, "ADD_FILE");
    FileInfo valid("/roms/other.zip", "x.bin", true, true, "VALID_SET");
    EXPECT_TRUE(scanner.addFixSource("alpha/x.bin", valid));
    EXPECT_TRUE(scanner.addFixSource("alpha/x.bin", valid));
    EXPECT_TRUE(scanner.addFixSource("alpha/x.bin", add));
    EXPECT_FALSE(scanner.addFixSource("alpha//x.bin", add));  // the same key written with "//"
    EXPECT_TRUE(scanner.addFixSource("alpha\\x.bin", add));  // a backslash is part of a name: another key
    EXPECT_TRUE(scanner.addFixSource("Alpha/x.bin", add));    // letter case makes another key
    EXPECT_EQ(scanner.fixSourcesByItem.at("alpha/x.bin").size(), 4u);
    // One object per file, whatever item it serves.
    EXPECT_EQ(scanner.fixSourcesByPath.size(), 2u);
    EXPECT_EQ(scanner.fixSourcesByItem.at("alpha/x.bin")[2], scanner.fixSourcesByItem.at("Alpha/x.bin")[0]);
}

TEST_F(FixSources, ChoiceByTheSetsFolderOrArchive) {
    struct Case {
        const char* title;
        std::string setName;
        std::vector<FileInfo> sources;
        std::size_t expected;
    };
    const Case cases[] = {
        {"archive named after the set", "alpha",
         {FileInfo("/roms/other.zip", "x.bin"), FileInfo("/backup/alpha.zip", "x.bin")}, 1},
        {"folder named after the set, any letter case", "alpha",
         {FileInfo({}, "/roms/ALPHA/x.bin"), FileInfo("/roms/other.zip", "x.bin")}, 0},
        {"no source qualifies", "alpha", {FileInfo("/roms/alphabet.zip", "x.bin"), FileInfo({}, "/add/x.bin")}, 0},
        {"software list set", "list1#beta",
         {FileInfo({}, "/roms/beta/x.bin"), FileInfo("/roms/list1/beta.7z", "x.bin")}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        Scanner scanner(nullptr, nullptr);
        auto key = makeItemKey(c.setName, "x.bin");
        for (const auto& source : c.sources) scanner.addFixSource(key, source);
        auto chosen = scanner.chooseFixSource(key, c.setName);
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(getFileInfoPathKey(*chosen), getFileInfoPathKey(c.sources[c.expected]));
    }
}

// The set's own archive in the backup path wins over another set's copy.
// With "--new" every set has been scanned, so an item that an add path
// supplies already is not looked up in the other sets.
TEST_F(FixSources, BackupAsAddPathAndOtherSets) {
    const std::string X = "shared rom content";
    makeZip(dir / "roms/other.zip", {{"x.bin", X}});
    makeZip(dir / "backup/alpha.zip", {{"x.bin", X}});
    for (bool newScan : {false, true}) {
        SCOPED_TRACE(newScan ? "--new" : "reuse allowed");
        makeScanner("<mame><machine name=\"alpha\">" + romXml("x.bin", X) + "</machine><machine name=\"other\">" +
                    romXml("x.bin", X) + "</machine></mame>");
        scanner->backupAsAddPath = true;
        scanner->newScan = newScan;
        scan();
        const auto& sources = scanner->fixSourcesByItem.at(makeItemKey("alpha", "x.bin"));
        ASSERT_EQ(sources.size(), newScan ? 1u : 2u);
        EXPECT_EQ(sources[0]->tag, "ADD_FILE");
        if (!newScan) {
            EXPECT_EQ(sources[1]->tag, "VALID_SET");
        }
        auto& alpha = record("alpha");
        const auto& chosen = alpha.fixableMissingRoms.at("x.bin").source;
        EXPECT_EQ(chosen.archivePath, path("backup/alpha.zip"));
        EXPECT_EQ(chosen.tag, "ADD_FILE");
        // Sources below the backup path are no source files of the rom paths.
        EXPECT_TRUE(scanner->usedRomSourceFiles.empty());
    }
}

// A loose file of a rom path that supplies two items is used and shared; an
// archive member that supplies items is neither.
TEST_F(FixSources, SourceFilesOfTheRomPaths) {
    const std::string X = "stray rom content";
    const std::string Y = "zipped rom content";
    writeFile(dir / "roms/stray.bin", X);
    makeZip(dir / "roms/bundle.zip", {{"y.bin", Y}, {"readme.txt", "x"}});
    makeScanner("<mame><machine name=\"one\">" + romXml("x.bin", X) + romXml("y.bin", Y) +
                "</machine><machine name=\"two\">" + romXml("x2.bin", X) + romXml("z.bin", "nowhere") +
                "</machine></mame>");
    scan();
    // (With x2.bin alone, stray.bin would be the set two under a wrong name.)
    EXPECT_EQ(record("one").fixableMissingRoms.at("x.bin").source.name, path("roms/stray.bin"));
    EXPECT_EQ(record("two").fixableMissingRoms.at("x2.bin").source.name, path("roms/stray.bin"));
    EXPECT_EQ(record("one").fixableMissingRoms.at("y.bin").source.archivePath, path("roms/bundle.zip"));
    EXPECT_EQ(scanner->usedRomSourceFiles, std::set<std::string>{path("roms/stray.bin")});
    EXPECT_EQ(scanner->sharedRomSourceFiles, std::set<std::string>{path("roms/stray.bin")});
    EXPECT_TRUE(scanner->usedDiskSourceFiles.empty());
    // Only part of the bundle is needed: its members are kept with their flags.
    ASSERT_EQ(scanner->unneededMembers.count(path("roms/bundle.zip")), 1u);
}

TEST_F(FixSources, AddPathFileServesOneItemAndRemovalClearsKeep) {
    const std::string X = "content of two sets";
    writeFile(dir / "add/loose.bin", X);
    makeScanner("<mame><machine name=\"one\">" + romXml("x.bin", X) + "</machine><machine name=\"two\">" +
                    romXml("y.bin", X) + "</machine></mame>",
                "split", {}, {"add"});
    scanner->addPathRemove = true;
    scanner->prepare();
    scanner->analyzePaths();
    scanner->scanMachines();
    std::error_code ec;
    fs::current_path(previous, ec);
    // The item first in the CRC's list already has an add-path source: the
    // file is registered there and goes no further.
    const auto& refs = scanner->viewBuilder->romsByCrc.at(static_cast<std::uint32_t>(std::stoul(crcText(X), nullptr, 16)));
    ASSERT_EQ(refs.size(), 2u);
    auto first = makeItemKey(refs[0].view->getFullName(), refs[0].view->getRom(refs[0].index)->getName());
    auto second = makeItemKey(refs[1].view->getFullName(), refs[1].view->getRom(refs[1].index)->getName());
    scanner->addFixSource(first, FileInfo({}, "/elsewhere/x.bin", true, true, "ADD_FILE"));
    scanner->scanBackupAndAddPaths();
    const auto& sources = scanner->fixSourcesByItem.at(first);
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[1]->name, path("add/loose.bin"));
    EXPECT_EQ(sources[1]->tag, "ADD_FILE");
    EXPECT_FALSE(sources[1]->keep);  // "--ar": used add files go
    EXPECT_EQ(scanner->fixSourcesByItem.count(second), 0u);
}

// Members named like disk images in archives of an add path: their headers
// tell which are images a set needs; a scan unpacks none of them, a fix
// unpacks only the image it uses and removes the copy.
TEST_F(FixSources, DiskImagesInAddPathArchivesAreToldByTheirHeader) {
    const auto zipped = makeChd(dir / "stage/zipped.chd", std::string(4096, 'z'));
    const auto packed = makeChd(dir / "stage/packed.chd", std::string(4096, 'p'));
    const std::string zeros(8 << 20, '\0');
    makeZip(dir / "add/disks.zip", {{"hd.chd", readFile(dir / "stage/zipped.chd")}, {"a.chd", zeros}});
    make7z(dir / "add/disks.7z", {{"b.chd", zeros}, {"hd.chd", readFile(dir / "stage/packed.chd")}});
    makeZip(dir / "add/zeros.zip", {{"c.chd", zeros}, {"d.chd", zeros}});
    const std::string dat = "<mame><machine name=\"dz\">" + diskXml("hd", zipped) + "</machine>" +
                            "<machine name=\"ds\">" + diskXml("hd", packed) + "</machine></mame>";
    makeScanner(dat, "split", {}, {"add"});
    scan();
    EXPECT_EQ(bytesBelow(dir / "tmp"), 0u);
    EXPECT_EQ(scanner->foundDiskSha1s, (std::set<std::string>{zipped, packed}));
    for (const auto& [set, archive] : {std::pair{"dz", "add/disks.zip"}, std::pair{"ds", "add/disks.7z"}}) {
        const auto& fixable = record(set).fixableMissingDisks;
        ASSERT_EQ(keys(fixable), std::set<std::string>{"hd.chd"}) << set;
        EXPECT_EQ(fixable.begin()->second.source.archivePath, path(archive)) << set;
        EXPECT_EQ(fixable.begin()->second.source.name, "hd.chd") << set;
    }
    EXPECT_EQ(log.sink->texts(spdlog::level::err), std::vector<std::string>{});

    makeScanner(dat, "split", {}, {"add"});
    scanner->fix = true;
    scanner->setScanFile(dir / "scans/result.xml");
    scanner->setFixdatFile(dir / "fixdats/result.xml");
    EXPECT_EQ(scanner->run(), RunOutcome::Ran);
    for (const auto& [set, sha1] : {std::pair{"dz", zipped}, std::pair{"ds", packed}})
        EXPECT_EQ(ArchiveEntryChd(dir / "roms" / set / "hd.chd", log.logger).getSha1(), sha1) << set;
    EXPECT_EQ(bytesBelow(dir / "tmp"), 0u);
    // The add path keeps its archives as they were.
    EXPECT_TRUE(fs::exists(dir / "add/disks.zip"));
    EXPECT_TRUE(fs::exists(dir / "add/disks.7z"));
    EXPECT_EQ(log.sink->texts(spdlog::level::err), std::vector<std::string>{});
}

TEST_F(FixSources, ManyMembersAreHashedInOnePassWithPatience) {
    Members members;
    std::string xml = "<mame><machine name=\"big\">";
    for (int i = 0; i < 150; ++i) {
        auto content = "member number " + std::to_string(1000 + i);
        members.emplace_back("m" + std::to_string(i) + ".bin", content);
        if (i % 10 == 0) xml += romXml("r" + std::to_string(i) + ".bin", content);
    }
    xml += "</machine></mame>";
    makeZip(dir / "add/big.zip", members);
    makeZip(dir / "add/small.zip", Members(members.begin(), members.begin() + 50));
    makeScanner(xml, "split", {}, {"add"});
    scanner->sha1Mode = true;
    scan();
    auto infos = log.sink->texts(spdlog::level::info);
    auto patient = std::count_if(infos.begin(), infos.end(), [](const std::string& t) {
        return t.find("please be patient") != std::string::npos;
    });
    EXPECT_EQ(patient, 1);
    EXPECT_TRUE(log.sink->contains(spdlog::level::info, "getting hash values for 150 files in " +
                                                            path("add/big.zip") + ", please be patient"));
    auto& big = record("big");
    EXPECT_TRUE(big.missingRoms.empty());
    EXPECT_EQ(big.fixableMissingRoms.size(), 15u);
}

// A folder has size 0 and no CRC, like an empty file: an empty sub-folder of
// a rom path's folder and a folder member of an add path's zip must not pass
// for a set's empty rom.
TEST_F(FixSources, FoldersAreNoEmptyRoms) {
    const std::string A = "a rom beside the empty one";
    fs::create_directories(dir / "roms/other/emptysub");
    fs::create_directories(dir / "stage/zipped/sub");
    writeFile(dir / "stage/zipped/a.bin", A);
    ASSERT_EQ(run("cd '" + path("stage/zipped") + "' && zip -q -r '" + path("add/withdir.zip") + "' sub a.bin"), 0);
    makeScanner("<mame><machine name=\"zero\">" + romXml("a.bin", A) + romXml("empty.bin", "") + "</machine></mame>",
                "split", {}, {"add"});
    scan();
    auto& zero = record("zero");
    EXPECT_EQ(keys(zero.missingRoms), std::set<std::string>{"empty.bin"});
    EXPECT_EQ(keys(zero.fixableMissingRoms), std::set<std::string>{"a.bin"});
    EXPECT_EQ(scanner->wrongNamedSets.count("zero"), 0u);
    EXPECT_TRUE(log.sink->texts(spdlog::level::err).empty());
}

// Two contents with one CRC and size: SHA-1 mode tells them apart.
TEST_F(FixSources, Sha1ModeTellsEqualCrcsApart) {
    const std::string real = forgeCrc("the real rom....", 0x12345678u);
    const std::string fake = forgeCrc("an impostor rom.", 0x12345678u);
    ASSERT_EQ(crcText(real), crcText(fake));
    ASSERT_EQ(real.size(), fake.size());
    ASSERT_NE(sha1Text(real), sha1Text(fake));
    const auto xml = "<mame><machine name=\"solo\">" + romXml("r.bin", real) + "</machine></mame>";
    for (bool sha1 : {false, true}) {
        SCOPED_TRACE(sha1 ? "sha1 mode" : "crc mode");
        fs::remove_all(dir / "roms");
        makeFolder(dir / "roms/solo", {{"r.bin", fake}});
        makeScanner(xml);
        scanner->sha1Mode = sha1;
        scan();
        auto& solo = record("solo");
        EXPECT_EQ(solo.missingRoms.size(), sha1 ? 1u : 0u);
        EXPECT_EQ(solo.unneeded.size(), sha1 ? 1u : 0u);
    }
}

// Both contents in the datfile make the CRC ambiguous: the SHA-1 decides even
// without SHA-1 mode, and swapped files are both wrong-named.
TEST_F(FixSources, AmbiguousCrcIsDecidedBySha1) {
    const std::string x = forgeCrc("content of x....", 0xCAFEF00Du);
    const std::string y = forgeCrc("content of y....", 0xCAFEF00Du);
    makeZip(dir / "roms/ambi.zip", {{"x.bin", y}, {"y.bin", x}});
    makeScanner("<mame><machine name=\"ambi\">" + romXml("x.bin", x) + romXml("y.bin", y) + "</machine></mame>");
    scan();
    auto& ambi = record("ambi");
    EXPECT_TRUE(ambi.missingRoms.empty());
    ASSERT_EQ(keys(ambi.wrongNamedRoms), (std::set<std::string>{"x.bin", "y.bin"}));
    EXPECT_EQ(ambi.wrongNamedRoms.at("x.bin").source.name, "y.bin");
}

}  // namespace
}  // namespace kavrin::test
