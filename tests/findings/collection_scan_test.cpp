// One collection with a set of every kind of trouble, scanned once; every
// record is checked.
#include "findings/findings_support.h"

namespace kavrin::test {
namespace {

// Each rom's content differs from the others, so a match by content points to one rom only. H1
// goes into the datfile but is written to no container, which leaves it without a source.
const std::string A1 = "alpha one rom";
const std::string A2 = "alpha second rom";
const std::string B1 = "beta first";
const std::string B2 = "beta second rom data";
const std::string G1 = "gamma rom in a folder";
const std::string D1 = "delta rom in a rar";
const std::string E1 = "epsilon one";
const std::string E2 = "epsilon two!";
const std::string H1 = "eta is nowhere";

// The fixture builds the collection and scans it in SetUp, and googletest makes a new fixture for
// each TEST_F, so every test below gets a scan of its own and only reads the records. A change to
// one container or datfile entry can shift the expectations of several tests.
class CollectionScan : public FindingsTest {
protected:
    void SetUp() override {
        FindingsTest::SetUp();
        makeZip(dir / "roms/alpha.zip", {{"a1.bin", A1}, {"a2.BIN", A2}, {"readme.txt", "not a rom"}});
        make7z(dir / "roms/beta.7z", {{"b1.bin", B1}});
        makeFolder(dir / "roms/gamma", {{"g1.bin", G1}});
        fs::create_directories(dir / "roms/gamma/empty");
        makeRar(dir / "roms/delta.rar", {{"d1.bin", D1}});
        // Both of epsilon's roms lie here under their right names, but no machine is called
        // "epsiln", so the set can be recognised only by what it holds.
        makeZip(dir / "roms/epsiln.zip", {{"e1.bin", E1}, {"e2.bin", E2}});
        // The images come before the datfile text because makeChd returns the string that diskXml
        // puts into it. The third one lies in the add path, so diskz has nothing in the rom path.
        disk1 = makeChd(dir / "roms/disky/disk1.chd", std::string(8192, '1'));
        disk2 = makeChd(dir / "roms/disky/disk2.chd", std::string(8192, '2'));
        disk3 = makeChd(dir / "add/loose.chd", std::string(8192, '3'));
        // The needed member has another name and a sub-folder, so its name can't match b2.bin; the
        // second member is wanted by no set.
        makeZip(dir / "add/stuff.zip", {{"x/b2-copy.bin", B2}, {"other.bin", "unrelated"}});
        // The datfile gives samples by bare name, without content: boom.wav fits as it is,
        // bang.WAV differs in the extension's case and Crash.wav in the name's.
        makeZip(dir / "samples/samply.zip", {{"boom.wav", "w1"}, {"bang.WAV", "w2"}, {"Crash.wav", "w3"}});

        // zeta asks for A1 under the name z1.bin, the same content alpha holds as a1.bin, so one
        // file serves as a valid rom of one set and as a source for another.
        auto xml = "<mame>"
                   "<machine name=\"alpha\">" + romXml("a1.bin", A1) + romXml("a2.bin", A2) + "</machine>"
                   "<machine name=\"beta\">" + romXml("b1.bin", B1) + romXml("b2.bin", B2) + "</machine>"
                   "<machine name=\"gamma\">" + romXml("g1.bin", G1) + "</machine>"
                   "<machine name=\"delta\">" + romXml("d1.bin", D1) + "</machine>"
                   "<machine name=\"epsilon\">" + romXml("e1.bin", E1) + romXml("e2.bin", E2) + "</machine>"
                   "<machine name=\"zeta\">" + romXml("z1.bin", A1) + "</machine>"
                   "<machine name=\"eta\">" + romXml("h1.bin", H1) + "</machine>"
                   "<machine name=\"disky\">" + diskXml("disk1", disk1) + diskXml("disk2", disk2, "status=\"baddump\"") +
                   "</machine>"
                   "<machine name=\"diskz\">" + diskXml("disk3", disk3) + "</machine>"
                   "<machine name=\"samply\" sampleof=\"samply\"><sample name=\"boom\"/><sample name=\"bang\"/>"
                   "<sample name=\"crash\"/></machine>"
                   "</mame>";
        makeScanner(xml, "split", {"samples"}, {"add"});
        // Has to be set before the scan, which compares each image's version with it.
        scanner->chdVersion = 4;
        scan();
    }

    std::string disk1, disk2, disk3;
};

TEST_F(CollectionScan, PresentSetsAndTheirTroubles) {
    // alpha: a wrong-named rom (only the extension's case differs) and a file of no use.
    auto& alpha = record("alpha");
    EXPECT_TRUE(alpha.missingRoms.empty());
    // The assertion on the keys comes first because at() throws when the key is absent. A
    // wrong-named rom is filed under the datfile's name, and its source holds the name found.
    ASSERT_EQ(keys(alpha.wrongNamedRoms), std::set<std::string>{"a2.bin"});
    const auto& wrong = alpha.wrongNamedRoms.at("a2.bin").source;
    EXPECT_EQ(wrong.name, "a2.BIN");
    EXPECT_EQ(wrong.archivePath, path("roms/alpha.zip"));
    // The flag separates the two members: the rom's content is still needed, while readme.txt
    // below has to be backed up.
    EXPECT_TRUE(wrong.noBackup);
    ASSERT_EQ(alpha.unneeded.size(), 1u);
    EXPECT_EQ(alpha.unneeded[0].name, "readme.txt");
    EXPECT_FALSE(alpha.unneeded[0].noBackup);

    // gamma: a folder set; its empty sub-folder is of no use.
    auto& gamma = record("gamma");
    EXPECT_TRUE(gamma.missingRoms.empty());
    // An unneeded folder is listed by its whole path, unlike an unneeded archive member, which has
    // only its name within the archive.
    EXPECT_EQ(names(gamma.unneeded), std::set<std::string>{path("roms/gamma/empty")});

    // delta: complete in a stored rar.
    EXPECT_FALSE(record("delta").hasIssues());

    // disky: the required version is 4; the bad dump is not judged.
    auto& disky = record("disky");
    EXPECT_TRUE(disky.missingDisks.empty());
    ASSERT_EQ(keys(disky.wrongVersionDisks), std::set<std::string>{"disk1.chd"});
    // This is the version found in the image, not the required one.
    EXPECT_EQ(disky.wrongVersionDisks.at("disk1.chd").version, 5);
}

TEST_F(CollectionScan, MissingItemsAndTheirSources) {
    // beta: b2.bin comes from a zip in the add path.
    auto& beta = record("beta");
    // A missing rom with a source is listed only as fixable; missingRoms keeps those without one,
    // such as eta's h1.bin.
    EXPECT_TRUE(beta.missingRoms.empty());
    ASSERT_EQ(keys(beta.fixableMissingRoms), std::set<std::string>{"b2.bin"});
    const auto& add = beta.fixableMissingRoms.at("b2.bin").source;
    EXPECT_EQ(add.tag, "ADD_FILE");
    EXPECT_EQ(add.archivePath, path("add/stuff.zip"));
    EXPECT_EQ(add.name, "x/b2-copy.bin");
    EXPECT_TRUE(add.keep);
    EXPECT_TRUE(add.noBackup);

    // zeta is nowhere, but alpha holds its only rom.
    auto& zeta = record("zeta");
    // No container for zeta exists, yet a source for its rom is enough for the set not to count as
    // wholly missing.
    EXPECT_FALSE(zeta.wholeSetMissing);
    EXPECT_TRUE(zeta.missingRoms.empty());
    ASSERT_EQ(keys(zeta.fixableMissingRoms), std::set<std::string>{"z1.bin"});
    const auto& valid = zeta.fixableMissingRoms.at("z1.bin").source;
    EXPECT_EQ(valid.tag, "VALID_SET");
    EXPECT_EQ(valid.archivePath, path("roms/alpha.zip"));
    EXPECT_EQ(valid.name, "a1.bin");
    EXPECT_TRUE(valid.keep);

    // eta: nothing anywhere.
    auto& eta = record("eta");
    EXPECT_TRUE(eta.wholeSetMissing);
    EXPECT_EQ(keys(eta.missingRoms), std::set<std::string>{"h1.bin"});

    // diskz: its disk image lies loose in the add path.
    auto& diskz = record("diskz");
    EXPECT_FALSE(diskz.wholeSetMissing);
    ASSERT_EQ(keys(diskz.fixableMissingDisks), std::set<std::string>{"disk3.chd"});
    // A loose file has no archive around it, so its whole path stands in the name.
    EXPECT_EQ(diskz.fixableMissingDisks.at("disk3.chd").source.name, path("add/loose.chd"));
    EXPECT_EQ(diskz.fixableMissingDisks.at("disk3.chd").source.tag, "ADD_FILE");
}

TEST_F(CollectionScan, SetUnderAWrongName) {
    // The map is keyed by the name the set should have; each entry pairs the container's present
    // path with that name.
    ASSERT_EQ(scanner->wrongNamedSets.count("epsilon"), 1u);
    const auto& copies = scanner->wrongNamedSets.at("epsilon");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].first, path("roms/epsiln.zip"));
    EXPECT_EQ(copies[0].second, "epsilon");
    // The container is unneeded where it lies, and no member list is kept
    // since every member is needed.
    EXPECT_EQ(names(scanner->unneededFiles), std::set<std::string>{path("roms/epsiln.zip")});
    EXPECT_TRUE(scanner->unneededMembers.empty());
    // Without "--fix" the set is renamed, not filled from its own members.
    auto& epsilon = record("epsilon");
    EXPECT_FALSE(epsilon.wholeSetMissing);
    EXPECT_TRUE(epsilon.fixableMissingRoms.empty());
    EXPECT_TRUE(epsilon.missingRoms.empty());
    // Its members are registered as sources all the same.
    EXPECT_TRUE(scanner->hasFixSource(makeItemKey("epsilon", "e1.bin")));
    EXPECT_TRUE(scanner->hasFixSource(makeItemKey("epsilon", "e2.bin")));
}

TEST_F(CollectionScan, SamplesByNameAndExtension) {
    auto& samply = record("samply");
    EXPECT_TRUE(samply.missingSamples.empty());
    // Samples are keyed without an extension, unlike roms and disks. boom is absent because its
    // file matches exactly.
    EXPECT_EQ(keys(samply.wrongNamedSamples), (std::set<std::string>{"bang", "crash"}));
    EXPECT_EQ(samply.wrongNamedSamples.at("bang").source.name, "bang.WAV");
    EXPECT_EQ(samply.wrongNamedSamples.at("crash").source.name, "Crash.wav");
}

TEST_F(CollectionScan, ContainerKindsAndLocations) {
    // The rom path holds two zips (alpha, epsiln) against one 7z and one rar, so zip leads; the
    // zips in the add and sample paths would only widen that.
    EXPECT_EQ(scanner->predominantType, ArchiveType::Zip);
    EXPECT_TRUE(log.sink->contains(spdlog::level::info, "preferring zip (deflate) archives"));
    EXPECT_EQ(scanner->romSetLocations.at("gamma"), std::vector<std::string>{path("roms/gamma")});
    // The preferred path is the rom path that holds the set, whereas a location is the set's own
    // folder or archive.
    EXPECT_EQ(scanner->preferredRomPaths.at("beta"), path("roms"));
    EXPECT_EQ(scanner->preferredDiskPaths.at("disky"), path("roms"));
    EXPECT_EQ(scanner->sampleSetLocations.at("samply"), std::vector<std::string>{path("samples/samply.zip")});
    // The wrong-named container is not entered as a location of epsilon, so code that looks a set
    // up here must expect no entry.
    EXPECT_EQ(scanner->romSetLocations.count("epsilon"), 0u);
    EXPECT_TRUE(scanner->missingFound);
}

}  // namespace
}  // namespace kavrin::test
