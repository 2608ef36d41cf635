// Fixes whose sources an earlier fix of the same run has moved or set aside,
// and the check of what a fix placed: an item counts as fixed only when
// what bears its name afterwards is the item.
#include "fix/fix_support.h"

namespace kavrin::test {
namespace {

const std::string B = "the right b.bin, supplied by an add path";
const std::string C = "c.bin content, held by g1 under the name b.bin";
const std::string A = "alpha a content";
const std::string S = "alpha s content";

class FixPlaced : public FixTest {};

std::string otherContent(int n) { return "h" + std::to_string(n) + " own rom"; }

// g1 holds c.bin's content under b.bin, the name of another of its roms,
// whose right content lies in an add path. Five sets need c.bin's content
// and plan to take it from g1's b.bin. Whichever set is fixed first, each
// ends with c.bin's content, and the old b.bin is set aside nowhere else.
TEST_F(FixPlaced, ASourceSetAsideByAnEarlierFixIsFollowed) {
    struct Case {
        const char* kind;
        std::function<fs::path(const fs::path&, const Members&)> make;
        std::string extension;
    };
    const Case cases[] = {
        {"zip", [&](const fs::path& p, const Members& m) { return makeZip(p.string() + ".zip", m); }, ".zip"},
        {"7z", [&](const fs::path& p, const Members& m) { return make7z(p.string() + ".7z", m); }, ".7z"},
        {"folder", [&](const fs::path& p, const Members& m) { return makeFolder(p, m); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        for (auto folder : {"roms", "add", "backup"}) {
            fs::remove_all(dir / folder);
            fs::create_directories(dir / folder);
        }
        std::string xml = "<mame>" + machineXml("g1", romXml("b.bin", B) + romXml("c.bin", C));
        c.make(dir / "roms/g1", {{"b.bin", C}});
        for (int n = 1; n <= 5; ++n) {
            const auto name = "h" + std::to_string(n);
            xml += machineXml(name, romXml("h.bin", otherContent(n)) + romXml("c.bin", C));
            c.make(dir / "roms" / name, {{"h.bin", otherContent(n)}});
        }
        makeFolder(dir / "add", {{"b.bin", B}});
        makeScanner(xml + "</mame>", "split", {}, {"add"});
        fix();

        Tree wanted{{"g1" + c.extension + "/b.bin", sha1Text(B)}, {"g1" + c.extension + "/c.bin", sha1Text(C)}};
        for (int n = 1; n <= 5; ++n) {
            const auto set = "h" + std::to_string(n) + c.extension + "/";
            wanted[set + "h.bin"] = sha1Text(otherContent(n));
            wanted[set + "c.bin"] = sha1Text(C);
        }
        EXPECT_EQ(tree("roms"), wanted);
        rescan();
        expectComplete("g1");
        for (int n = 1; n <= 5; ++n) expectComplete("h" + std::to_string(n));
    }
}

// A source whose content changed between the scan and the fix: what now
// bears the item's name is not the item, so the item stays listed with its
// source, that source is kept, the placed file is of no use there, and the
// fix counts a failed change.
TEST_F(FixPlaced, APlacedFileThatIsNotTheItemLeavesItListed) {
    struct Case {
        const char* kind;
        bool folder;
        std::string placed;  // where the fix puts s.bin
    };
    const Case cases[] = {{"zip", false, "alpha.zip/s.bin"}, {"folder", true, "alpha/s.bin"}};
    const std::string changed = "changed after the scan";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        for (auto folder : {"roms", "add", "backup"}) {
            fs::remove_all(dir / folder);
            fs::create_directories(dir / folder);
        }
        if (c.folder) makeFolder(dir / "roms/alpha", {{"a.bin", A}});
        else makeZip(dir / "roms/alpha.zip", {{"a.bin", A}});
        makeFolder(dir / "add", {{"s.dat", S}});
        makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A) + romXml("s.bin", S)) + "</mame>", "split",
                    {}, {"add"});
        scanner->fix = true;
        scan();
        writeFile(dir / "add/s.dat", changed);
        ContentInventory before(roots());
        usedFixSources.clear();
        relocatedFiles.clear();
        scanner->fixSets(usedFixSources, relocatedFiles);
        EXPECT_EQ(before.missingFrom(ContentInventory(roots())), std::vector<std::string>{});

        const std::string p = c.folder ? "alpha/" : "alpha.zip/";
        EXPECT_EQ(tree("roms"), contents({{p + "a.bin", A}, {p + "s.bin", changed}}));
        EXPECT_EQ(tree("add"), contents({{"s.dat", changed}}));
        const auto& alpha = record("alpha");
        EXPECT_EQ(keys(alpha.fixableMissingRoms), std::set<std::string>{"s.bin"});
        EXPECT_EQ(names(alpha.unneeded), std::set<std::string>{c.folder ? path("roms/alpha/s.bin") : "s.bin"});
        EXPECT_TRUE(usedFixSources.empty());
        EXPECT_EQ(scanner->fixRun.keptFiles.count(path("add/s.dat") + "/"), 1u);
        EXPECT_TRUE(log.sink->contains(spdlog::level::err, "can't fix s.bin of alpha: " + path("roms/" + c.placed) +
                                                               " is not that rom, it stays listed"));
        EXPECT_EQ(scanner->failedChanges.count(), 1u) << "the item that stays listed is no failed change";
    }
}

// A set kept as a folder is also found as an archive that holds one of its
// roms under a wrong name. The fix unpacks that rom into the folder, other
// sets copy it from there, and the clean-up after the fixes leaves it: it
// is an item of its set at its wanted name.
TEST_F(FixPlaced, ARomPlacedInAFolderStaysAfterOthersCopiedIt) {
    makeFolder(dir / "roms/g1", {{"a.bin", A}});
    makeZip(dir / "roms/g1.zip", {{"b.old", B}});
    std::string xml = "<mame>" + machineXml("g1", romXml("a.bin", A) + romXml("b.bin", B));
    for (int n = 1; n <= 3; ++n) {
        const auto name = "h" + std::to_string(n);
        makeFolder(dir / "roms" / name, {{"h.bin", otherContent(n)}});
        xml += machineXml(name, romXml("h.bin", otherContent(n)) + romXml("b.bin", B));
    }
    makeScanner(xml + "</mame>");
    fixRun();

    const auto roms = tree("roms");
    EXPECT_EQ(roms.count("g1/b.bin"), 1u);
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(roms.count("h" + std::to_string(n) + "/b.bin"), 1u) << n;
    rescan();
    for (int n = 1; n <= 3; ++n) expectComplete("h" + std::to_string(n));
    EXPECT_TRUE(record("g1").missingRoms.empty());
    EXPECT_TRUE(record("g1").wrongNamedRoms.empty());
}

// A rom or a CHD that a set folder holds under a wrong name fills the other
// sets that need its content in the same run.
TEST_F(FixPlaced, AWrongNamedEntryInAFolderIsASource) {
    const std::string W = "rom held under a wrong name in a folder";
    const std::string Y = "y1's own rom";
    makeFolder(dir / "roms/x1", {{"old_41-3m.5a", W}});
    makeFolder(dir / "roms/y1", {{"y.bin", Y}});
    const auto hd = makeChd(dir / "roms/d1/22.14j.bak", std::string(4096, 'k'));
    makeFolder(dir / "roms/d2", {{"y.bin", Y}});
    const std::string xml = "<mame>" + machineXml("x1", romXml("41-3m.5a", W)) +
                            machineXml("y1", romXml("41-3m.5a", W) + romXml("y.bin", Y)) +
                            machineXml("d1", diskXml("hd", hd)) +
                            machineXml("d2", romXml("y.bin", Y) + diskXml("hd", hd)) + "</mame>";
    makeScanner(xml);
    scanner->fix = true;
    scan();
    EXPECT_EQ(keys(record("y1").fixableMissingRoms), std::set<std::string>{"41-3m.5a"});
    EXPECT_EQ(keys(record("d2").fixableMissingDisks), std::set<std::string>{"hd.chd"});
    makeScanner(xml);
    fix();

    const auto chd = sha1Text(readFile(dir / "roms/d1/hd.chd"));
    EXPECT_EQ(tree("roms"), (Tree{{"x1/41-3m.5a", sha1Text(W)},
                                  {"y1/41-3m.5a", sha1Text(W)},
                                  {"y1/y.bin", sha1Text(Y)},
                                  {"d1/hd.chd", chd},
                                  {"d2/hd.chd", chd},
                                  {"d2/y.bin", sha1Text(Y)}}));
    rescan();
    for (auto set : {"x1", "y1", "d1", "d2"}) expectComplete(set);
}

}  // namespace
}  // namespace kavrin::test
