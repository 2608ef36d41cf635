// Sets found whole under a wrong name: put under their right name, or, when
// that name is taken, completed from the wrong-named container.
#include "fix/fix_support.h"

namespace kavrin::test {
namespace {

const std::string A = "alpha a content";
const std::string B = "alpha b content";
const std::string R = "rom supplied by an add path";

class FixSets : public FixTest {
protected:
    std::string dat() const {
        return "<mame>" + machineXml("alpha", romXml("a.bin", A) + romXml("b.bin", B)) + "</mame>";
    }
};

// The right name is free: the container is copied there (the wrong-named
// one stays until the unneeded files are dealt with). "ALPHA.zip" is
// another file than "alpha.zip" here.
TEST_F(FixSets, ASetUnderAWrongNameGetsItsName) {
    struct Case {
        const char* found;
        const char* expected;
    };
    const Case cases[] = {{"xyz.zip", "alpha.zip"}, {"xyz.7z", "alpha.7z"}, {"xyz", "alpha"},
                          {"ALPHA.zip", "alpha.zip"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.found);
        fs::remove_all(dir / "roms");
        const Members members{{"a.bin", A}, {"b.bin", B}};
        const std::string found = c.found;
        if (found.ends_with(".zip")) makeZip(dir / "roms" / found, members);
        else if (found.ends_with(".7z")) make7z(dir / "roms" / found, members);
        else makeFolder(dir / "roms" / found, members);
        makeScanner(dat());
        fix();
        EXPECT_EQ(scanner->wrongNamedSets.count("alpha"), 0u);
        const std::string set = c.expected;
        EXPECT_EQ(tree("roms"), contents({{found + "/a.bin", A}, {found + "/b.bin", B}, {set + "/a.bin", A},
                                          {set + "/b.bin", B}}));
        const auto& alpha = record("alpha");
        EXPECT_FALSE(alpha.wholeSetMissing);
        EXPECT_TRUE(alpha.missingRoms.empty() && alpha.fixableMissingRoms.empty());
        rescan();
        expectComplete("alpha");
    }
}

// A container with a damaged member is not copied as a file: the damaged
// member reaches no set, the failure is logged, and the container stays as
// it is.
TEST_F(FixSets, AWrongNamedSetWithADamagedMemberIsNotCopiedWhole) {
    for (const std::string found : {"xyz.zip", "xyz.7z"}) {
        SCOPED_TRACE(found);
        for (auto folder : {"roms", "backup"}) {
            fs::remove_all(dir / folder);
            fs::create_directories(dir / folder);
        }
        log.sink->clear();
        const auto bytes = makeDamaged(dir / "roms" / found, {{"a.bin", A}, {"b.bin", B}}, B);
        const std::string set = "alpha" + fs::path(found).extension().string();
        makeScanner(dat());
        fixRun();
        EXPECT_EQ(readFile(dir / "roms" / found), bytes);
        EXPECT_EQ(tree("roms").count(set + "/b.bin"), 0u);
        for (const auto& file : fs::recursive_directory_iterator(dir.path())) {
            const auto extension = file.path().extension();
            if (file.is_regular_file() && file.path().filename() != found && (extension == ".zip" || extension == ".7z")) {
                EXPECT_EQ(run("7z t -bso0 -bsp0 '" + file.path().string() + "' >/dev/null 2>&1"), 0) << file.path();
            }
        }
        EXPECT_FALSE(log.sink->texts(spdlog::level::err).empty());
    }
}

// The right name is taken by an incomplete set (also by one spelt in other
// letters): the missing rom is copied in from the wrong-named container.
TEST_F(FixSets, TheRightNameTaken) {
    for (const std::string wrong : {"xyz.zip", "ALPHA.zip"}) {
        SCOPED_TRACE(wrong);
        fs::remove_all(dir / "roms");
        makeZip(dir / "roms/alpha.zip", {{"a.bin", A}});
        makeZip(dir / "roms" / wrong, {{"a.bin", A}, {"b.bin", B}});
        makeScanner(dat());
        fix();
        EXPECT_EQ(tree("roms"), contents({{"alpha.zip/a.bin", A}, {"alpha.zip/b.bin", B}, {wrong + "/a.bin", A},
                                          {wrong + "/b.bin", B}}));
        rescan();
        expectComplete("alpha");
    }
}

// A pattern that climbs out of the rom path is refused for what it is: no
// link is involved.
TEST_F(FixSets, APatternLeadingOutOfTheRomPathIsNamedAsTheReason) {
    makeZip(dir / "roms/xyz.zip", {{"a.bin", A}, {"b.bin", B}});
    makeScanner(dat());
    scanner->setPattern("../x");
    fix();
    EXPECT_TRUE(log.sink->contains(spdlog::level::err, "can't fix " + path("roms/../x/alpha.zip") +
                                                           " due to a destination pattern leading outside the "
                                                           "destination"));
    EXPECT_FALSE(fs::exists(dir / "x"));
}

// A folder known as the set through its disk image only: after it is put in
// place, the rom it lacks is still missing, or copied in when a source has it.
TEST_F(FixSets, ASetKnownThroughItsDisk) {
    const auto d1 = makeChd(dir / "stage/d1.chd", std::string(4096, 'd'));
    for (bool supplied : {false, true}) {
        SCOPED_TRACE(supplied ? "rom supplied" : "rom nowhere");
        fs::remove_all(dir / "roms");
        fs::remove_all(dir / "add");
        fs::create_directories(dir / "roms/xyz");
        fs::copy_file(dir / "stage/d1.chd", dir / "roms/xyz/d1.chd");
        makeFolder(dir / "roms/beta", {{"b.bin", B}});  // sets are kept as folders
        if (supplied) makeFolder(dir / "add", {{"r.dat", R}});
        else fs::create_directories(dir / "add");
        makeScanner("<mame>" + machineXml("alpha", romXml("r.bin", R) + diskXml("d1", d1)) +
                        machineXml("beta", romXml("b.bin", B)) + "</mame>",
                    "split", {}, {"add"});
        fix();
        // The whole folder is put in place, not its disk alone.
        EXPECT_TRUE(log.sink->contains(spdlog::level::trace,
                                       path("roms/xyz") + " -> " + path("roms/alpha") + " copied"));
        const auto& alpha = record("alpha");
        EXPECT_TRUE(alpha.fixableMissingRoms.empty());
        EXPECT_EQ(keys(alpha.missingRoms), supplied ? std::set<std::string>{} : std::set<std::string>{"r.bin"});
        EXPECT_TRUE(fs::exists(dir / "roms/alpha/d1.chd"));
        EXPECT_EQ(fs::exists(dir / "roms/alpha/r.bin"), supplied);
        rescan();
        if (supplied) expectComplete("alpha");
        else EXPECT_EQ(keys(record("alpha").missingRoms), std::set<std::string>{"r.bin"});
    }
}

}  // namespace
}  // namespace kavrin::test
