// Which sets and names a tree of plain files, folders, archives and a CHD
// gives under each option that changes how sets are formed.
#include "dir2dat/dir2dat_support.h"

namespace kavrin::test {
namespace {

// The tree under "in" holds one entry for each way a set can arise, so a changed, added or removed
// entry shifts the expected lists of several cases at once. The datfile goes to out.xml beside
// "in", not into it, so one run's output never becomes input of the next.
class Dir2DatSets : public Dir2DatTest {
protected:
    // GoogleTest calls only this override, so the base's set-up runs just because it is called
    // first here.
    void SetUp() override {
        Dir2DatTest::SetUp();
        // A file directly in the input has no subfolder to name its set: the set is "in" after the
        // input itself, but "default" with "sb".
        writeFile(dir / "in/top.bin", "t");
        // The upper-case name shows that "lo" changes it to y.bin and that the other cases keep
        // it.
        writeFile(dir / "in/x/Y.BIN", "yy");
        // The member in a folder tells the naming modes apart: it is b.bin normally and dir/b.bin
        // with "sb".
        makeZip(dir / "in/game.zip", {{"a.bin", "a"}, {"dir/b.bin", "b"}});
        // An archive's set drops the extension even without "rm". With "r sf ka" the set is still
        // "pack" while its rom is pack.7z.
        make7z(dir / "in/pack.7z", {{"c.bin", "c"}});
        makeRar(dir / "in/old.rar", {{"d.bin", "d"}});
        // Zip content under another extension: only "ai" opens it and finds e.bin.
        makeZip(dir / "in/data.jar", {{"e.bin", "e"}});
        // Two levels deep, so each mode names it differently: "r" gives set deep with f.bin, "r
        // sb" gives set sub with deep/f.bin, and "r sb sf" gives set f.bin with sub/deep/f.bin.
        writeFile(dir / "in/sub/deep/f.bin", "f");
        // As a disk it is named "disc", without extension; as a rom, with "kc", it is disc.chd.
        makeChd(dir / "in/chds/disc.chd", std::string(4096, 'h'));
        fs::create_directories(dir / "in/empty");
        // A folder holding only a folder: with "r a0" both become sets, with "r a0 sb" the one set
        // "only" has _ and inner/_, and without "r" inner is not reached.
        fs::create_directories(dir / "in/only/inner");
    }
};

// Flags are the words make() splits at blanks; sets are lines as setSummary() builds them. The
// vectors are compared whole, so a missing, extra or reordered set fails the case.
struct SetCase {
    std::string flags;
    std::vector<std::string> sets;
};

// Sets are expected in an order that ignores case: with "r sf" Y.BIN comes after top.bin, where
// plain byte order would put it before data.jar.
TEST_F(Dir2DatSets, EachOptionFormsSetsAndNamesAsExpected) {
    const std::string game = "game description=game rom:a.bin rom:b.bin";
    // Used by the cases with "sb", which keep the folder inside the archive.
    const std::string gameFull = "game description=game rom:a.bin rom:dir/b.bin";
    const std::string old = "old description=old rom:d.bin";
    const std::string pack = "pack description=pack rom:c.bin";
    const std::vector<SetCase> cases{
        // Only the input's own files; a .jar is a plain file unless read by content.
        {"", {game, "in description=in rom:data.jar rom:top.bin", old, pack}},
        {"ai",
         {"data description=data rom:e.bin", game, "in description=in rom:top.bin", old, pack}},
        // Plain files and CHDs form sets by their folder.
        {"r",
         {"chds description=chds disk:disc", "deep description=deep rom:f.bin", game,
          "in description=in rom:data.jar rom:top.bin", old, pack, "x description=x rom:Y.BIN"}},
        // One set per file, lower-cased.
        {"r lo sf",
         {"data.jar description=data.jar rom:data.jar", "disc.chd description=disc.chd disk:disc",
          "f.bin description=f.bin rom:f.bin", game, old, pack, "top.bin description=top.bin rom:top.bin",
          "y.bin description=y.bin rom:y.bin"}},
        // Sets by top folder, deeper folders kept in the names.
        {"r sb",
         {"chds description=chds disk:disc", "default description=default rom:data.jar rom:top.bin", gameFull,
          old, pack, "sub description=sub rom:deep/f.bin", "x description=x rom:Y.BIN"}},
        {"r sb sf",
         {"data.jar description=data.jar rom:data.jar", "disc.chd description=disc.chd disk:disc",
          "f.bin description=f.bin rom:sub/deep/f.bin", gameFull, old, pack,
          "top.bin description=top.bin rom:top.bin", "Y.BIN description=Y.BIN rom:x/Y.BIN"}},
        // Folders without files of their own get a "_" rom.
        {"r a0",
         {"chds description=chds disk:disc", "deep description=deep rom:f.bin",
          "empty description=empty rom:_", game, "in description=in rom:data.jar rom:top.bin",
          "inner description=inner rom:_", old, "only description=only rom:_", pack,
          "sub description=sub rom:_", "x description=x rom:Y.BIN"}},
        {"a0",
         {"chds description=chds rom:_", "empty description=empty rom:_", game,
          "in description=in rom:data.jar rom:top.bin", old, "only description=only rom:_", pack,
          "sub description=sub rom:_", "x description=x rom:_"}},
        {"r a0 sb",
         {"chds description=chds disk:disc", "default description=default rom:data.jar rom:top.bin",
          "empty description=empty rom:_", gameFull, old, "only description=only rom:_ rom:inner/_", pack,
          "sub description=sub rom:_ rom:deep/f.bin", "x description=x rom:Y.BIN"}},
        // Set names lose a short extension; the sets keep their order.
        {"r sf rm",
         {"data description=data rom:data.jar", "disc description=disc disk:disc", "f description=f rom:f.bin",
          game, old, pack, "top description=top rom:top.bin", "Y description=Y rom:Y.BIN"}},
        // Archives as single roms: named after the archive, or all in the folder's set.
        {"r sf ka",
         {"data.jar description=data.jar rom:data.jar", "disc.chd description=disc.chd disk:disc",
          "f.bin description=f.bin rom:f.bin", "game description=game rom:game.zip",
          "old description=old rom:old.rar", "pack description=pack rom:pack.7z",
          "top.bin description=top.bin rom:top.bin", "Y.BIN description=Y.BIN rom:Y.BIN"}},
        {"r ka",
         {"chds description=chds disk:disc", "deep description=deep rom:f.bin",
          "in description=in rom:data.jar rom:game.zip rom:old.rar rom:pack.7z rom:top.bin",
          "x description=x rom:Y.BIN"}},
        // A CHD as a rom.
        {"r kc",
         {"chds description=chds rom:disc.chd", "deep description=deep rom:f.bin", game,
          "in description=in rom:data.jar rom:top.bin", old, pack, "x description=x rom:Y.BIN"}},
        // Year and manufacturer elements, the manufacturer from the folder.
        {"r ay am af",
         {"chds description=chds year= manufacturer=chds disk:disc",
          "deep description=deep year= manufacturer=deep rom:f.bin",
          "game description=game year= manufacturer=in rom:a.bin rom:b.bin",
          "in description=in year= manufacturer=in rom:data.jar rom:top.bin",
          "old description=old year= manufacturer=in rom:d.bin",
          "pack description=pack year= manufacturer=in rom:c.bin",
          "x description=x year= manufacturer=x rom:Y.BIN"}},
        {"ay am",
         {"game description=game year= manufacturer= rom:a.bin rom:b.bin",
          "in description=in year= manufacturer= rom:data.jar rom:top.bin",
          "old description=old year= manufacturer= rom:d.bin", "pack description=pack year= manufacturer= rom:c.bin"}},
        {"r sb af",
         {"chds description=chds manufacturer=chds disk:disc",
          "default description=default manufacturer= rom:data.jar rom:top.bin",
          "game description=game manufacturer= rom:a.bin rom:dir/b.bin",
          "old description=old manufacturer= rom:d.bin", "pack description=pack manufacturer= rom:c.bin",
          "sub description=sub manufacturer=sub rom:deep/f.bin", "x description=x manufacturer=x rom:Y.BIN"}},
    };
    // Each case gets a new Dir2Dat with all other flags off, so no option carries over. EXPECT
    // lets the remaining cases run after a mismatch, and the flags in the message tell which one
    // failed.
    for (const auto& c : cases) EXPECT_EQ(summaryOf(c.flags), c.sets) << "flags: " << c.flags;
    // Every run logs to the fixture's one logger, so a single check after the loop covers them
    // all.
    EXPECT_TRUE(log.sink->texts(spdlog::level::err).empty());
}

// Only the part after the last dot counts: game.tar.gz becomes game.tar. A lone final dot goes
// too, and .bin leaves an empty name. "Disc 1. A" stays whole because a blank follows its dot.
TEST(Dir2DatNames, RemovedExtensionsAreShortAndNotFollowedByABlank) {
    Dir2Dat d(std::make_shared<Settings>());
    d.removeExtension = true;
    // The umlauts probe the length limit: "bäh" is 3 characters but 4 bytes in UTF-8 and is
    // removed, while "bäää" with 4 characters and 7 bytes is kept.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"game.zip", "game"},   {"game.tar.gz", "game.tar"}, {"Disc 1. A", "Disc 1. A"},
        {"name.longext", "name.longext"}, {"game.", "game"},  {".bin", ""},
        {"noext", "noext"},     {"spiel.bäh", "spiel"},       {"spiel.bäää", "spiel.bäää"},
    };
    for (const auto& [key, name] : cases) EXPECT_EQ(d.setNameOf(key), name) << key;
    // The same object now keeps the .zip it removed above, so the flag has to be read at each call
    // and not once at construction.
    d.removeExtension = false;
    EXPECT_EQ(d.setNameOf("game.zip"), "game.zip");
}

}  // namespace
}  // namespace kavrin::test
