// The paths a user gives mean what they mean to the system: a ".." after a
// link leads to the parent of the link's target ("ls lnk/../roms"), never to
// the folder that holds the link. The same for every path option, typed on
// the command line or read from an INI file.
#include "e2e/e2e_support.h"

namespace kavrin::test {
namespace {

const std::string kGame = "the rom of game, long enough to be a rom\n";

class TypedPaths : public ProgramTest {
protected:
    // "lnk" leads to a/b: "lnk/../x" is a/x to the system, ./x as text.
    // Each place exists only where the system looks, but for the rom path,
    // which exists both ways, alike.
    void fixture() {
        for (auto name : {"a", "roms", "out", "backup", "lnk", "out.xml", "bin/scans", "bin/fixdats", "run.ini", "in"})
            fs::remove_all(dir / name);
        fs::create_directories(dir / "a/b");
        fs::create_directory_symlink("a/b", dir / "lnk");
        writeFile(dir / "a/dat.xml", "<mame>" + machineXml("game", romXml("a.bin", kGame)) + "</mame>");
        for (auto roms : {"roms", "a/roms"}) {
            makeZip(dir / roms / "game.zip", {{"wrong.bin", kGame}});
            writeFile(dir / roms / "stray.bin", "no set wants this");
        }
        makeFolder(dir / "a/add", {{"a.bin", kGame}});
        makeFolder(dir / "a/in", {{"a.bin", kGame}});
        fs::create_directories(dir / "a/out");
        fs::create_directories(dir / "a/backup");
        fs::create_directories(dir / "in");
    }
};

TEST_F(TypedPaths, AParentStepAfterALinkIsTheParentOfItsTarget) {
    struct Case {
        std::string name;
        std::string subcommand;
        std::vector<std::pair<std::string, std::string>> options;  // long name, value
        std::string flags;                                        // typed after the options, in both ways
        std::function<void()> check;
        int code = 0;
    };
    const std::string set = "a.bin";
    auto fixed = [&](const char* zip) { return readFile(dir / zip).find(set) != std::string::npos; };
    const std::vector<Case> cases{
        {"--xml", "scan", {{"xml", "lnk/../dat.xml"}, {"rompath", "a/roms"}, {"backuppath", "a/backup"}}, "", [] {}},
        {"--rompath", "scan", {{"xml", "a/dat.xml"}, {"rompath", "lnk/../roms"}, {"backuppath", "a/backup"}},
         "--fix",
         [&] {
             EXPECT_TRUE(fixed("a/roms/game.zip"));
             EXPECT_FALSE(fixed("roms/game.zip"));
             EXPECT_TRUE(fs::exists(dir / "roms/stray.bin"));
         }},
        {"--backuppath", "scan", {{"xml", "a/dat.xml"}, {"rompath", "roms"}, {"backuppath", "lnk/../backup"}},
         "--fix",
         [&] {
             EXPECT_FALSE(fs::exists(dir / "roms/stray.bin"));
             EXPECT_FALSE(fs::is_empty(dir / "a/backup"));
             EXPECT_FALSE(fs::exists(dir / "backup"));
         }},
        {"--addpath", "scan",
         {{"xml", "a/dat.xml"}, {"rompath", "a/out"}, {"backuppath", "a/backup"}, {"addpath", "lnk/../add"}}, "--fix",
         [&] { EXPECT_TRUE(fixed("a/out/game.zip")); }},
        {"rebuild --input", "rebuild", {{"xml", "a/dat.xml"}, {"input", "lnk/../in"}, {"output", "out"}, {"backuppath", "a/backup"}}, "",
         [&] { EXPECT_TRUE(fixed("out/game.zip")); }},
        {"rebuild --output", "rebuild", {{"xml", "a/dat.xml"}, {"input", "a/in"}, {"output", "lnk/../out"}, {"backuppath", "a/backup"}}, "",
         [&] {
             EXPECT_TRUE(fixed("a/out/game.zip"));
             EXPECT_FALSE(fs::exists(dir / "out"));
         }},
        // The backup path is the input, one folder however written.
        {"rebuild --backuppath", "rebuild",
         {{"xml", "a/dat.xml"}, {"input", "a/in"}, {"output", "a/out"}, {"backuppath", "lnk/../in"}}, "",
         [&] { EXPECT_FALSE(fixed("a/out/game.zip")); }, 3},
        {"dir2dat --input and --output", "dir2dat", {{"input", "lnk/../add"}, {"output", "lnk/../out.xml"}}, "",
         [&] {
             EXPECT_NE(readFile(dir / "a/out.xml").find(set), std::string::npos);
             EXPECT_FALSE(fs::exists(dir / "out.xml"));
         }},
        {"dir2dat --match", "dir2dat", {{"input", "a/in"}, {"output", "out.xml"}, {"match", "lnk/../dat.xml"}}, "",
         [] {}},  // loaded: the run ends whole
    };
    const std::set<std::string> lists{"rompath", "addpath", "input"};
    for (const auto& c : cases) {
        for (const bool fromIni : {false, true}) {
            SCOPED_TRACE(c.name + (fromIni ? " in the INI file" : " on the command line"));
            fixture();
            std::string args = c.subcommand;
            std::string ini = "[" + c.subcommand + "]\n";
            for (const auto& [key, value] : c.options) {
                args += " --" + key + " " + value;
                ini += key + "=" + (lists.contains(key) ? "[\"" + value + "\"]" : "\"" + value + "\"") + "\n";
            }
            if (fromIni) {
                writeFile(dir / "run.ini", ini);
                args = "--config run.ini " + c.subcommand;
            }
            const auto r = runProgramIn(dir.path(), program, args + " " + c.flags);
            EXPECT_EQ(r.code, c.code) << r.out;
            c.check();
        }
    }
}

}  // namespace
}  // namespace kavrin::test
