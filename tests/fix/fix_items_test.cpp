// Fixes of single items over whole small collections: wrong names given the
// right ones, missing roms and disks put in from other sets and add paths,
// what bears a wanted name set aside, and failures that keep every file.
#include "fix/fix_support.h"

namespace kavrin::test {
namespace {

const std::string A = "alpha a content";
const std::string B = "alpha b content";
const std::string Z = "inner content, supplied by an add path";
const std::string S = "shared content";
const std::string J1 = "junk bearing a wanted name";
const std::string J2 = "more junk bearing a wanted name";

class FixItems : public FixTest {};

// The set holds a.bin's content under "A.BIN" (another file than "a.bin"
// here), junk under the wanted names "a.bin" and "inner.zip", and lacks
// inner.zip's content, which an add path supplies.
TEST_F(FixItems, WrongNamesAndSetAsideInEveryKindOfSet) {
    struct Case {
        const char* kind;
        std::string set;  // as it lies in the rom path
    };
    const Case cases[] = {{"zip", "alpha.zip"}, {"7z", "alpha.7z"}, {"folder", "alpha"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        fs::remove_all(dir / "roms");
        fs::remove_all(dir / "add");
        const Members members{{"A.BIN", A}, {"b.bin", B}, {"a.bin", J1}, {"inner.zip", J2}};
        const auto set = dir / "roms" / c.set;
        if (std::string(c.kind) == "zip") makeZip(set, members);
        else if (std::string(c.kind) == "7z") make7z(set, members);
        else makeFolder(set, members);
        makeFolder(dir / "add", {{"z.bin", Z}});
        makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A) + romXml("b.bin", B) + romXml("inner.zip", Z)) +
                        "</mame>",
                    "split", {}, {"add"});
        fix();

        const auto& alpha = record("alpha");
        EXPECT_TRUE(alpha.wrongNamedRoms.empty());
        EXPECT_TRUE(alpha.fixableMissingRoms.empty());
        EXPECT_EQ(keys(alpha.fixAttemptedRoms), std::set<std::string>{"inner.zip"});
        ASSERT_EQ(usedFixSources.size(), 1u);
        EXPECT_EQ(usedFixSources[0].name, path("add/z.bin"));
        EXPECT_TRUE(scanner->fixRun.keptFiles.empty());
        const std::string p = c.set + "/";
        EXPECT_EQ(tree("roms"), contents({{p + "a.bin", A}, {p + "b.bin", B}, {p + "inner.zip", Z},
                                          {p + "a.bin_bak", J1}, {p + "inner.zip_bak.zip", J2}}));
        EXPECT_EQ(tree("add"), contents({{"z.bin", Z}}));

        rescan();
        expectComplete("alpha", {"a.bin_bak", "inner.zip_bak.zip"});
    }
}

// A missing rom from another set (which keeps it), from an add-path archive
// or loose file (copied), and from a loose file of the rom path that no
// other rom needs (moved, in sets kept as folders).
TEST_F(FixItems, MissingRomsFromOtherSetsAndAddPaths) {
    struct Case {
        const char* title;
        std::function<void()> make;
        Tree roms;
        Tree add;
        bool moved;
    };
    const std::string alpha = machineXml("alpha", romXml("a.bin", A) + romXml("s.bin", S));
    const std::string beta = machineXml("beta", romXml("s.bin", S));
    const Case cases[] = {
        {"another set",
         [&] {
             makeZip(dir / "roms/alpha.zip", {{"a.bin", A}});
             makeZip(dir / "roms/beta.zip", {{"s.bin", S}});
         },
         contents({{"alpha.zip/a.bin", A}, {"alpha.zip/s.bin", S}, {"beta.zip/s.bin", S}}), {}, false},
        {"add-path archive",
         [&] {
             makeZip(dir / "roms/alpha.zip", {{"a.bin", A}});
             makeZip(dir / "add/pack.zip", {{"any name", S}});
         },
         contents({{"alpha.zip/a.bin", A}, {"alpha.zip/s.bin", S}}), contents({{"pack.zip/any name", S}}), false},
        {"add-path file, folders",
         [&] {
             makeFolder(dir / "roms/alpha", {{"a.bin", A}});
             makeFolder(dir / "add", {{"s.dat", S}});
         },
         contents({{"alpha/a.bin", A}, {"alpha/s.bin", S}}), contents({{"s.dat", S}}), false},
        {"single-use loose file of the rom path, folders",
         [&] {
             makeFolder(dir / "roms/alpha", {{"a.bin", A}});
             writeFile(dir / "roms/loose.dat", S);
         },
         contents({{"alpha/a.bin", A}, {"alpha/s.bin", S}}), {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        fs::remove_all(dir / "roms");
        fs::remove_all(dir / "add");
        fs::create_directories(dir / "add");
        c.make();
        const bool withBeta = fs::exists(dir / "roms/beta.zip");
        makeScanner("<mame>" + alpha + (withBeta ? beta : "") + "</mame>", "split", {}, {"add"});
        fix();
        EXPECT_EQ(tree("roms"), c.roms);
        EXPECT_EQ(tree("add"), c.add);
        // A moved source is recorded where it went; a copied one is a used source.
        EXPECT_EQ(usedFixSources.size(), c.moved ? 0u : 1u);
        EXPECT_EQ(relocatedFiles.count(path("roms/loose.dat")), c.moved ? 1u : 0u);
        rescan();
        expectComplete("alpha");
        if (withBeta) expectComplete("beta");
    }
}

// A loose file of no use to its own set folder that only another set needs
// moves there, and its first set no longer lists it.
TEST_F(FixItems, ASourceMovedOutOfAnotherSet) {
    makeFolder(dir / "roms/alpha", {{"a.bin", A}});
    makeFolder(dir / "roms/beta", {{"b.bin", B}, {"extra.dat", S}});
    makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A) + romXml("s.bin", S)) +
                machineXml("beta", romXml("b.bin", B)) + "</mame>");
    fix();
    EXPECT_EQ(tree("roms"), contents({{"alpha/a.bin", A}, {"alpha/s.bin", S}, {"beta/b.bin", B}}));
    EXPECT_TRUE(record("beta").unneeded.empty());
    rescan();
    expectComplete("alpha");
    expectComplete("beta");
}

// One file wanted under two names of a set: copied to one, moved to the other.
TEST_F(FixItems, OneSourceUnderTwoNames) {
    for (const std::string set : {"alpha.zip", "alpha"}) {
        SCOPED_TRACE(set);
        fs::remove_all(dir / "roms");
        if (set == "alpha") makeFolder(dir / "roms/alpha", {{"x.bin", A}});
        else makeZip(dir / "roms/alpha.zip", {{"x.bin", A}});
        makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A) + romXml("a2.bin", A)) + "</mame>");
        fix();
        EXPECT_EQ(tree("roms"), contents({{set + "/a.bin", A}, {set + "/a2.bin", A}}));
        rescan();
        expectComplete("alpha");
    }
}

// A set that is not on disk lands where the destination pattern says.
TEST_F(FixItems, DestinationPattern) {
    makeZip(dir / "add/pack.zip", {{"a.bin", A}});
    makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A)) + "</mame>", "split", {}, {"add"});
    scanner->setPattern("#FIRSTCHAR#");
    fix();
    EXPECT_EQ(tree("roms"), contents({{"a/alpha.zip/a.bin", A}}));
    rescan();
    expectComplete("alpha");
}

// Disks: one placed from an add path, one given its right name; each placed
// CHD's version is checked against the one asked for.
TEST_F(FixItems, DisksPlacedWithTheirVersionChecked) {
    std::string chdBytes(4096, 'd'), otherBytes(4096, 'e');
    const auto d1 = makeChd(dir / "add/some.chd", chdBytes);
    const auto d2 = makeChd(dir / "roms/dsk2/wrong.chd", otherBytes);
    const auto d1File = sha1Text(readFile(dir / "add/some.chd"));
    const auto d2File = sha1Text(readFile(dir / "roms/dsk2/wrong.chd"));
    struct Case {
        int required;
        bool checkBadDumps;
        std::set<std::string> wrongVersion;  // sets with a disk of another version
    };
    const Case cases[] = {{-1, false, {}}, {5, false, {}}, {4, false, {"dsk"}}, {4, true, {"dsk", "dsk2"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.required);
        SCOPED_TRACE(c.checkBadDumps);
        fs::remove_all(dir / "roms/dsk");
        if (fs::exists(dir / "roms/dsk2/d2.chd")) fs::rename(dir / "roms/dsk2/d2.chd", dir / "roms/dsk2/wrong.chd");
        makeScanner("<mame>" + machineXml("dsk", diskXml("d1", d1)) +
                        machineXml("dsk2", diskXml("d2", d2, "status=\"baddump\"")) + "</mame>",
                    "split", {}, {"add"});
        scanner->chdVersion = c.required;
        scanner->chdVersionBadDumps = c.checkBadDumps;
        fix();
        for (const std::string set : {"dsk", "dsk2"}) {
            const auto& versions = record(set).wrongVersionDisks;
            EXPECT_EQ(versions.size(), c.wrongVersion.count(set)) << set;
            for (const auto& [name, found] : versions) EXPECT_EQ(found.version, 5);
        }
        EXPECT_EQ(tree("roms"), (Tree{{"dsk/d1.chd", d1File}, {"dsk2/d2.chd", d2File}}));
        EXPECT_EQ(tree("add"), (Tree{{"some.chd", d1File}}));
        rescan();
        expectComplete("dsk");
        expectComplete("dsk2");
    }
}

// A disk image inside an archive is unpacked for its one use. Each way that
// fails once the scan found the image is an error line and a failed change,
// the image's archive stays as it is, and the disk stays listed.
TEST_F(FixItems, AnImageThatCantBeUnpackedIsAFailedChange) {
    struct Case {
        const char* what;
        std::function<void()> afterScan;
    };
    const Case cases[] = {
        {"its archive can't be read any more", [&] { writeFile(dir / "roms/disks.zip", "no longer a zip"); }},
        {"its archive no longer holds it",
         [&] {
             fs::remove(dir / "roms/disks.zip");
             makeZip(dir / "roms/disks.zip", {{"other.txt", "another file"}});
         }},
        {"no temporary folder can be made for it",
         [&] {
             ASSERT_TRUE(freeze(settings->getTempFolder(ModuleScanner, log.logger)))
                 << "this file system can't make a folder unwritable";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto folder : {"roms", "backup"}) {
            fs::remove_all(dir / folder);
            fs::create_directories(dir / folder);
        }
        log.sink->clear();
        const auto sha1 = makeChd(dir / "stage/hd.chd", std::string(8192, 'i'));
        makeZip(dir / "roms/disks.zip", {{"hd.chd", readFile(dir / "stage/hd.chd")}});
        makeScanner("<mame>" + machineXml("dsk", diskXml("hd", sha1)) + "</mame>");
        std::string left;
        fix([&] {
            c.afterScan();
            left = readFile(dir / "roms/disks.zip");
        });
        EXPECT_GE(scanner->failedChanges.count(), 1u);
        EXPECT_FALSE(log.sink->texts(spdlog::level::err).empty());
        EXPECT_EQ(readFile(dir / "roms/disks.zip"), left);
        EXPECT_FALSE(fs::exists(dir / "roms/dsk"));
        EXPECT_EQ(record("dsk").fixableMissingDisks.size(), 1u);
        EXPECT_EQ(scanner->fixRun.keptFiles, std::set<std::string>{path("roms/disks.zip") + "/hd.chd/"});
    }
}

// A set folder that can't be written: every file stays where it was, the
// items stay listed and their files are kept.
TEST_F(FixItems, AFailedWriteKeepsEverything) {
    makeFolder(dir / "roms/alpha", {{"x.bin", A}});
    makeFolder(dir / "add", {{"s.dat", S}});
    if (!freeze(dir / "roms/alpha")) GTEST_SKIP() << "this file system can't make a folder unwritable";
    makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A) + romXml("s.bin", S)) + "</mame>", "split", {},
                {"add"});
    const auto before = tree("roms");
    fix();
    EXPECT_EQ(tree("roms"), before);
    EXPECT_EQ(tree("add"), contents({{"s.dat", S}}));
    const auto& alpha = record("alpha");
    EXPECT_EQ(keys(alpha.wrongNamedRoms), std::set<std::string>{"a.bin"});
    EXPECT_EQ(keys(alpha.fixableMissingRoms), std::set<std::string>{"s.bin"});
    EXPECT_EQ(scanner->fixRun.keptFiles,
              (std::set<std::string>{path("roms/alpha/x.bin") + "/", path("add/s.dat") + "/"}));
    EXPECT_TRUE(usedFixSources.empty());
    EXPECT_TRUE(relocatedFiles.empty());
}

// A set folder that is a link to a folder outside the collection: its files
// are read, but nothing there is changed.
TEST_F(FixItems, NothingChangesThroughALinkOutOfTheCollection) {
    makeFolder(dir / "outside/alpha", {{"x.bin", A}});
    makeFolder(dir / "roms/beta", {{"b.bin", B}});
    fs::create_directory_symlink(dir / "outside/alpha", dir / "roms/alpha");
    makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A)) + machineXml("beta", romXml("b.bin", B)) +
                "</mame>");
    fix();
    EXPECT_EQ(tree("outside"), contents({{"alpha/x.bin", A}}));
    EXPECT_EQ(keys(record("alpha").wrongNamedRoms), std::set<std::string>{"a.bin"});
    EXPECT_EQ(scanner->fixRun.keptFiles, std::set<std::string>{path("roms/alpha/x.bin") + "/"});
    // The refusal says which link leads out, and where.
    EXPECT_TRUE(log.sink->contains(spdlog::level::err, "can't fix " + path("roms/alpha/a.bin") + " due to " +
                                                           kOutsideRootsReason + " (" + path("roms/alpha") +
                                                           " leads to " + path("outside/alpha") + ")"));
}

// Rar sets are read, never written: one that the fix must change (a rom
// under a wrong name, one to add) is written anew in a zip, and the rar is
// then of no use; one that needs no change stays as it is.
TEST_F(FixItems, ARarSetThatMustChangeIsWrittenAnew) {
    makeRar(dir / "roms/alpha.rar", {{"x.bin", A}});
    makeRar(dir / "roms/beta.rar", {{"b.bin", B}});
    makeZip(dir / "add/pack.zip", {{"s.bin", S}});
    makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A) + romXml("s.bin", S)) +
                    machineXml("beta", romXml("b.bin", B)) + "</mame>",
                "split", {}, {"add"});
    fix();
    EXPECT_EQ(tree("roms"), contents({{"alpha.rar/x.bin", A},
                                      {"alpha.zip/a.bin", A},
                                      {"alpha.zip/s.bin", S},
                                      {"beta.rar/b.bin", B}}));
    const auto& alpha = record("alpha");
    EXPECT_TRUE(alpha.wrongNamedRoms.empty());
    EXPECT_TRUE(alpha.fixableMissingRoms.empty());
    ASSERT_EQ(alpha.unneeded.size(), 1u);
    EXPECT_EQ(alpha.unneeded.front().archivePath, "");
    EXPECT_EQ(alpha.unneeded.front().name, path("roms/alpha.rar"));
    EXPECT_TRUE(record("beta").unneeded.empty());
    EXPECT_FALSE(log.sink->contains(spdlog::level::err, "rar archives can't be written"));
}

}  // namespace
}  // namespace kavrin::test
