// Sets found whole under a wrong name: put under their right name, or, when
// that name is taken, completed from the wrong-named container.
#include <algorithm>
#include <functional>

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
// member reaches no set, its rom is missing, and the container, of no use
// then, goes to the backup path as it was; the damage is a warning.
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
        EXPECT_EQ(readFile(dir / "backup" / found), bytes);
        EXPECT_FALSE(fs::exists(dir / "roms" / found));
        EXPECT_EQ(tree("roms").count(set + "/b.bin"), 0u);
        EXPECT_EQ(tree("roms").count(set + "/a.bin"), 1u);
        for (const auto& file : fs::recursive_directory_iterator(dir.path())) {
            const auto extension = file.path().extension();
            if (file.is_regular_file() && file.path().filename() != found && (extension == ".zip" || extension == ".7z")) {
                EXPECT_EQ(run("7z t -bso0 -bsp0 '" + file.path().string() + "' >/dev/null 2>&1"), 0) << file.path();
            }
        }
        EXPECT_EQ(log.sink->texts(spdlog::level::err), std::vector<std::string>{});
        EXPECT_FALSE(log.sink->texts(spdlog::level::warn).empty());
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

// Sample sets have no hashes: a wrong-named one is the only source of its
// samples. It takes the kind of container the sample path keeps its sets in
// (and fills a set of its name that lacks samples) before it is backed up
// and removed; a set kept whole in a container of its own stays in that
// container.
class FixSampleSets : public FixTest {
protected:
    static std::string sampleMachine(const std::string& name, const std::vector<std::string>& samples) {
        std::string body;
        for (const auto& s : samples) body += "<sample name=\"" + s + "\"/>";
        return "<machine name=\"" + name + "\" sampleof=\"" + name + "\"><description>" + name + "</description>" +
               body + "</machine>";
    }
    // A set's container by its extension: none for a folder.
    void makeSet(const std::string& place, const Members& members) {
        const fs::path at = dir / "samples" / place;
        if (at.extension() == ".zip") makeZip(at, members);
        else if (at.extension() == ".7z") make7z(at, members);
        else makeFolder(at, members);
    }
};

TEST_F(FixSampleSets, AWrongNamedSetTakesTheKindTheRunWants) {
    const Members congo{{"s1.wav", "one"}, {"s2.wav", "two"}, {"s3.wav", "three"}, {"s4.wav", "four"},
                        {"s5.wav", "five"}};
    auto inSet = [&](const std::string& set, const Members& members) {
        Tree out;
        for (const auto& [name, content] : members) out[set + "/" + name] = sha1Text(content);
        return out;
    };
    auto join = [](Tree a, const Tree& b) {
        a.insert(b.begin(), b.end());
        return a;
    };
    // Six other sets, one sample each: more containers of their kind than
    // the five files of congo count for theirs.
    std::vector<std::pair<std::string, Members>> folders, zips;
    Tree others, otherZips;
    for (int i = 1; i <= 6; ++i) {
        const auto set = "a" + std::to_string(i);
        const Members members{{"hit.wav", set + " sample"}};
        folders.emplace_back(set, members);
        zips.emplace_back(set + ".zip", members);
        others = join(others, inSet(set, members));
        otherZips = join(otherZips, inSet(set + ".zip", members));
    }
    auto with = [](std::vector<std::pair<std::string, Members>> sets,
                   std::initializer_list<std::pair<std::string, Members>> more) {
        sets.insert(sets.end(), more);
        return sets;
    };
    struct Case {
        std::string title;
        std::vector<std::pair<std::string, Members>> before;  // set place, members
        Tree samples, backup;                                 // after the fix
        // The content whose data is damaged in the last archive of `before`,
        // which then goes to the backup path as it was; its sample is missing.
        std::string damaged = {};
        std::set<std::string> missing = {};
    };
    const Members sound{congo[0], congo[1], congo[3], congo[4]};
    const std::vector<Case> cases{
        {"a zip where folders predominate",
         with(folders, {{"congo_old.zip", congo}}),
         join(others, inSet("congo", congo)),
         inSet("congo_old.zip", congo)},
        {"a 7z where folders predominate",
         with(folders, {{"congo_old.7z", congo}}),
         join(others, inSet("congo", congo)),
         inSet("congo_old.7z", congo)},
        {"a folder where zips predominate",
         with(zips, {{"congo_old", congo}}),
         join(otherZips, inSet("congo.zip", congo)),
         inSet("congo_old", congo)},
        {"a 7z where zips predominate",
         with(zips, {{"congo_old.7z", congo}}),
         join(otherZips, inSet("congo.zip", congo)),
         inSet("congo_old.7z", congo)},
        {"a zip beside the set's folder, which lacks samples",
         with(folders, {{"congo", {congo[0]}}, {"congo_old.zip", congo}}),
         join(others, inSet("congo", congo)),
         inSet("congo_old.zip", congo)},
        {"a folder beside the set's zip, which lacks samples",
         with(zips, {{"congo.zip", {congo[0], congo[1]}}, {"congo_old", congo}}),
         join(otherZips, inSet("congo.zip", congo)),
         inSet("congo_old", congo)},
        {"a sample under a name in other letters in the set's 7z, where folders predominate",
         with(folders, {{"congo.7z", {congo[0], congo[1], {"S3.WAV", "three"}, congo[3], congo[4]}}}),
         join(others, inSet("congo.7z", congo)),
         {}},
        {"a zip with a damaged sample where folders predominate",
         with(folders, {{"congo_old.zip", congo}}),
         join(others, inSet("congo", sound)),
         {},
         "three",
         {"s3"}},
        {"a 7z with a damaged sample where folders predominate",
         with(folders, {{"congo_old.7z", congo}}),
         join(others, inSet("congo", sound)),
         {},
         "three",
         {"s3"}},
        // Its kind is the run's: copied whole, the zip would carry the
        // damaged member into the set.
        {"a zip with a damaged sample where zips predominate",
         with(zips, {{"congo_old.zip", congo}}),
         join(otherZips, inSet("congo.zip", sound)),
         {},
         "three",
         {"s3"}},
        {"a 7z with a damaged sample where zips predominate",
         with(zips, {{"congo_old.7z", congo}}),
         join(otherZips, inSet("congo.zip", sound)),
         {},
         "three",
         {"s3"}},
        {"a zip with a damaged sample beside the set's zip, which lacks samples",
         with(zips, {{"congo.zip", {congo[0]}}, {"congo_old.zip", congo}}),
         join(otherZips, inSet("congo.zip", sound)),
         {},
         "three",
         {"s3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        for (auto folder : {"roms", "samples", "backup", "scans", "fixdats"}) {
            fs::remove_all(dir / folder);
            fs::create_directories(dir / folder);
        }
        log.sink->clear();
        std::string bytes;
        for (const auto& [place, members] : c.before) {
            if (c.damaged.empty() || &place != &c.before.back().first) makeSet(place, members);
            else bytes = makeDamaged(dir / "samples" / place, members, c.damaged);
        }
        std::string xml = "<mame>";
        for (int i = 1; i <= 6; ++i) xml += sampleMachine("a" + std::to_string(i), {"hit"});
        makeScanner(xml + sampleMachine("congo", {"s1", "s2", "s3", "s4", "s5"}) + "</mame>", "split", {"samples"});
        fixRun();
        EXPECT_EQ(log.sink->texts(spdlog::level::err), std::vector<std::string>{});
        EXPECT_EQ(tree("samples"), c.samples);
        if (c.damaged.empty()) {
            EXPECT_EQ(tree("backup"), c.backup);
        } else {
            EXPECT_EQ(readFile(dir / "backup" / c.before.back().first), bytes);
            const auto told = "passed over s3.wav in " + path("samples/" + c.before.back().first);
            const auto warnings = log.sink->texts(spdlog::level::warn);
            EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                                    [&](const std::string& line) { return line.starts_with(told); }))
                << told;
        }
        rescan();
        for (const auto& [set, ignored] : folders) expectComplete(set);
        if (c.missing.empty()) {
            expectComplete("congo");
        } else {
            EXPECT_EQ(keys(record("congo").missingSamples), c.missing);
            EXPECT_EQ(scanner->wrongNamedSampleSets.count("congo"), 0u);
        }
        EXPECT_TRUE(scanner->unneededSampleFiles.empty());
        EXPECT_TRUE(scanner->dupes.empty());
    }
}

// A sample set carried into its container sample by sample: each failure
// on the way is an error line and a failed change, and the wrong-named
// container, its only source, stays where it is.
TEST_F(FixSampleSets, EveryFailureOfACarriedSetIsAFailedChange) {
    const Members congo{{"s1.wav", "one"}, {"s2.wav", "two"}, {"s3.wav", "three"}};
    struct Case {
        std::string title;
        bool zips;  // the other sets are zips, else folders
        std::function<void()> before;
        std::string source;  // below the sample path
        std::vector<std::string> samples = {"s1", "s2", "s3"};  // congo's in the datfile
    };
    const Case cases[] = {
        // A file at the set's archive name that is no archive gives way
        // only once it is backed up.
        {"the set's own archive can't be read, nor backed up", true,
         [&] {
             writeFile(dir / "samples/congo.zip", "not a zip at all");
             makeSet("congo_old.7z", congo);
             ASSERT_TRUE(freeze(dir / "backup")) << "this file system can't make a folder unwritable";
         },
         "congo_old.7z"},
        {"the set's folder can't be made", false,
         [&] {
             makeSet("congo_old.7z", congo);
             ASSERT_TRUE(freeze(dir / "samples")) << "this file system can't make a folder unwritable";
         },
         "congo_old.7z"},
        // The datfile names a sample with a blank folder: no archive member
        // can bear that name, and the set's folder takes none either.
        {"a sample's name is no member name", false,
         [&] {
             makeArchiveAsGiven(dir / "samples/congo_old.zip",
                                {{"s1.wav", "one"}, {"s2.wav", "two"}, {"a/ /s3.wav", "three"}});
         },
         "congo_old.zip", {"s1", "s2", "a/ /s3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        for (const auto& folder : frozen) {
            run("chattr -i '" + folder.string() + "' 2>/dev/null");
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
        }
        frozen.clear();
        for (auto folder : {"roms", "samples", "backup", "scans", "fixdats"}) {
            fs::remove_all(dir / folder);
            fs::create_directories(dir / folder);
        }
        log.sink->clear();
        std::string xml = "<mame>";
        for (int i = 1; i <= 3; ++i) {
            const auto set = "a" + std::to_string(i);
            makeSet(c.zips ? set + ".zip" : set, {{"hit.wav", set + " sample"}});
            xml += sampleMachine(set, {"hit"});
        }
        c.before();
        makeScanner(xml + sampleMachine("congo", c.samples) + "</mame>", "split", {"samples"});
        fixRun();
        EXPECT_GE(scanner->failedChanges.count(), 1u);
        EXPECT_FALSE(log.sink->texts(spdlog::level::err).empty());
        EXPECT_TRUE(fs::exists(dir / "samples" / c.source));
        EXPECT_TRUE(fs::is_empty(dir / "backup"));
    }
}

}  // namespace
}  // namespace kavrin::test
