// Fixes over sets whose members can't simply be replaced: several members
// of one wanted name, and sources with a damaged member. Nothing goes that
// is not saved first, and what is sound is used.
#include "fix/fix_support.h"
#include "report/report_support.h"

namespace kavrin::test {
namespace {

const std::string A = "the right a.bin";
const std::string W1 = "a wrong a.bin";
const std::string W2 = "another wrong a.bin";
const std::string B = "the right b.bin";
const std::string C = "the right c.bin";

class FixSafety : public FixTest {
protected:
    void clean() {
        for (auto folder : {"roms", "add", "backup", "scans", "fixdats"}) {
            fs::remove_all(dir / folder);
            fs::create_directories(dir / folder);
        }
        log.sink->clear();
    }
    std::vector<std::string> errors() const { return log.sink->texts(spdlog::level::err); }
    // The last line of a run's summary that counts machines with issues.
    std::string summary() const {
        std::string last;
        for (const auto& line : log.sink->texts(spdlog::level::warn))
            if (line.ends_with("partly wrong machines")) last = line;
        return last;
    }
};

// A set's archive holds two members named a.bin, both wrong; the right
// a.bin is in the add path. Both wrong ones are set aside and each goes only
// once it is backed up; when the backup path can't be written, both stay.
TEST_F(FixSafety, MembersOfAWantedNameAreEachSetAsideAndBackedUp) {
    struct Case {
        std::string kind;
        bool backupWritable;
    };
    for (const auto& c : {Case{".zip", true}, Case{".7z", true}, Case{".zip", false}, Case{".7z", false}}) {
        SCOPED_TRACE(c.kind + (c.backupWritable ? "" : ", backup path unwritable"));
        clean();
        const std::string set = "game" + c.kind;
        makeArchiveAsGiven(dir / "roms" / set, {{"a.bin", W1}, {"a.bin", W2}});
        makeFolder(dir / "add", {{"a.dat", A}});
        const std::string second = "a.bin (crc " + crcText(W2) + ")";
        if (!c.backupWritable && !freeze(dir / "backup")) GTEST_SKIP() << "this file system can't make a folder unwritable";
        makeScanner("<mame>" + machineXml("game", romXml("a.bin", A)) + "</mame>", "split", {}, {"add"});
        fixRun();
        if (c.backupWritable) {
            EXPECT_EQ(tree("roms"), contents({{set + "/a.bin", A}}));
            EXPECT_EQ(tree("backup"), contents({{set + "/a.bin_bak", W1}, {set + "/" + second + "_bak", W2}}));
            EXPECT_EQ(errors(), std::vector<std::string>{});
        } else {
            EXPECT_EQ(tree("roms"), contents({{set + "/a.bin", A}, {set + "/a.bin_bak", W1},
                                              {set + "/" + second + "_bak", W2}}));
            EXPECT_EQ(tree("backup"), Tree{});
            // One line each, with its reason.
            const auto lines = log.sink->texts(spdlog::level::err);
            for (const auto& member : {std::string("a.bin_bak"), second + "_bak"})
                EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& line) {
                                            return line.starts_with("can't backup " + path("roms/" + set) + "/" +
                                                                    member + " due to ");
                                        }),
                          1)
                    << testing::PrintToString(lines);
        }
        EXPECT_EQ(tree("add"), contents({{"a.dat", A}}));
        rescan();
        expectComplete("game", c.backupWritable ? std::set<std::string>{}
                                                : std::set<std::string>{"a.bin_bak", second + "_bak"});
        for (const auto& folder : frozen) {
            run("chattr -i '" + folder.string() + "' 2>/dev/null");
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
        }
        frozen.clear();
    }
}

// A source archive in the add path holds the whole set, one member damaged:
// the sound members are put in the set one by one, the damaged source stays
// as it is, and the result says what a fresh scan says.
TEST_F(FixSafety, TheSoundMembersOfADamagedSourceAreUsed) {
    for (const std::string kind : {".zip", ".7z"}) {
        for (bool remove : {false, true}) {
            SCOPED_TRACE(kind + (remove ? ", --ar" : ""));
            clean();
            const auto bytes =
                makeDamaged(dir / ("add/game_copy" + kind), {{"a.bin", A}, {"b.bin", B}, {"c.bin", C}}, B);
            makeScanner("<mame>" + machineXml("game", romXml("a.bin", A) + romXml("b.bin", B) + romXml("c.bin", C)) +
                            "</mame>",
                        "split", {}, {"add"});
            scanner->addPathRemove = remove;
            fixRun();
            const auto fixed = canonicalFile(dir / "scans/result.xml");
            const auto fixedSummary = summary();
            EXPECT_EQ(tree("roms"), contents({{"game.zip/a.bin", A}, {"game.zip/c.bin", C}}));
            EXPECT_EQ(readFile(dir / ("add/game_copy" + kind)), bytes);
            EXPECT_EQ(run("unzip -tqq '" + path("roms/game.zip") + "' >/dev/null 2>&1"), 0);
            // A fresh scan of what the fix left says the same.
            scanner->fix = false;
            scanner->newScan = true;
            scanner->run();
            std::error_code ec;
            fs::current_path(previous, ec);
            EXPECT_EQ(canonicalFile(dir / "scans/result.xml"), fixed);
            EXPECT_EQ(summary(), fixedSummary);
            rescan();
            const auto& game = record("game");
            EXPECT_FALSE(game.wholeSetMissing);
            // Still to be had from the damaged source, as far as a scan can tell.
            EXPECT_EQ(keys(game.fixableMissingRoms), std::set<std::string>{"b.bin"});
        }
    }
}

// A set under a wrong name in a zip whose records disagree (a local header
// naming another member than the central directory) is not copied as a
// file: its members are, and the set passes unzip's test.
TEST_F(FixSafety, AWrongNamedZipWhoseRecordsDisagreeIsCopiedMemberByMember) {
    {
        ArchiveZip zip(dir / "roms/xyz.zip", log.logger);
        zip.setCompressionLevel("store");
        makeArchive(zip, {{"a.bin", A}, {"b.bin", B}});
    }
    auto bytes = readFile(dir / "roms/xyz.zip");
    const auto header = bytes.find("PK\x03\x04");
    ASSERT_EQ(bytes.substr(header + 30, 5), "a.bin");
    bytes.replace(header + 30, 5, "x.bin");
    writeFile(dir / "roms/xyz.zip", bytes);
    makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A) + romXml("b.bin", B)) + "</mame>");
    fixRun();
    EXPECT_EQ(tree("roms"), contents({{"alpha.zip/a.bin", A}, {"alpha.zip/b.bin", B}}));
    EXPECT_EQ(run("unzip -tqq '" + path("roms/alpha.zip") + "' >/dev/null 2>&1"), 0);
    EXPECT_EQ(tree("backup"), contents({{"xyz.zip/a.bin", A}, {"xyz.zip/b.bin", B}}));
    EXPECT_EQ(errors(), std::vector<std::string>{});
    rescan();
    expectComplete("alpha");
}

}  // namespace
}  // namespace kavrin::test
