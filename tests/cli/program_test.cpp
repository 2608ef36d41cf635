// Runs the built console program as a user would: a private copy of it in a
// fresh folder, so that its "settings.xml", "scans" and "fixdats" stay there.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include <pugixml.hpp>

#include "foundation/run/folder_locks.h"
#include "foundation/settings/settings.h"
#include "support/content_inventory.h"
#include "support/early_stop.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using kavrin::test::logLines;
using kavrin::test::readFile;
using kavrin::test::TempDir;
using kavrin::test::writeFile;

namespace {

using Result = kavrin::test::ProgramResult;

class Program : public ::testing::Test {
protected:
    void SetUp() override { kavrin::test::placeProgram(KAVRIN_PROGRAM, dir.path()); }
    fs::path program() const { return dir / "bin" / "kavrin"; }
    fs::path settingsFile() const { return dir / "bin" / "settings.xml"; }

    // Runs the program in the test folder; stdout and stderr go to files.
    Result run(const std::string& args) { return kavrin::test::runProgramIn(dir.path(), program(), args); }

    TempDir dir;
};

}  // namespace

TEST_F(Program, HelpListsTheThreeSubcommands) {
    Result r = run("--help");
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("kavrin 0.7.2"), std::string::npos);
    for (const char* text : {"defines a scan operation", "defines a rebuild operation", "defines a dir2dat operation",
                             "--config", "Read an ini file"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(settingsFile()));

    r = run("--version");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "kavrin 0.7.2\n");
    EXPECT_FALSE(fs::exists(settingsFile()));

    r = run("dir2dat --help");
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("--sf,--singeFileMode"), std::string::npos);
    // Required as the scan's paths are, also where a profile may give them.
    for (const char* option : {"-i,--input", "-o,--output"}) {
        const auto line = r.out.find(option);
        ASSERT_NE(line, std::string::npos) << option;
        EXPECT_NE(r.out.substr(line, r.out.find('\n', line) - line).find("REQUIRED"), std::string::npos) << option;
    }
    r = run("rebuild -h");
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("--cl,--compressiolevel"), std::string::npos);
}

TEST_F(Program, ParseErrorsEndWithTheLibrarysExitCodes) {
    struct Case {
        std::string args;
        int code;
    };
    const std::vector<Case> cases{
        {"", 106},
        {"scan --xml d.xml --rp roms", 106},
        {"scan --xml d.xml --bp backup", 106},
        {"rebuild -x d.xml -i in -o out", 106},
        {"scan --xml d.xml --rp roms --bp backup --cm lzma", 105},
        {"scan --xml d.xml --rp roms --bp backup --threads lots", 104},
        {"scan --xml d.xml --rp roms --bp backup --unknown", 109},
        {"scan --xml d.xml --romspath roms --bp backup", 109},
        {"scan --xml d.xml -rompath roms --bp backup", 109},
        {"--verison", 109},
        {"scan -v", 109},
        {"scan --xml d.xml --rp roms --bp backup --threads ''", 104},
        {"scan --xml d.xml --rp roms --bp backup --threads=", 104},
        {"scna --xml d.xml --rp roms --bp backup", 109},
        {"scan --xml d.xml --rp roms --bp backup -- --fix", 109},
        {"scan --xml d.xml --rp roms --bp --fix", 114},
        {"dir2dat -i roms -o out.xml --threads -1", 104},
        {"--config missing.ini scan", 103},
    };
    for (const auto& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.code, c.code) << c.args;
        EXPECT_FALSE(r.err.empty()) << c.args;
        EXPECT_TRUE(logLines(r.out).empty()) << c.args;
        EXPECT_FALSE(fs::exists(settingsFile())) << c.args;
    }
}


// A refusal of the command line is told on the standard stream that is
// open: on standard output, word for word, where standard error is closed.
TEST_F(Program, ARefusalIsToldWithStandardErrorClosed) {
    struct Case {
        std::string args;
        int code;
    };
    const std::vector<Case> cases{
        {"--config missing.ini scan", 103},
        {"scan --xml d.xml --rp roms --bp backup --threads lots", 104},
        {"scan --xml d.xml --rp roms --bp backup --cm lzma", 105},
        {"dir2dat -p nosuch -i roms -o out.xml", 105},
        {"scan --xml d.xml --rp roms", 106},
        {"dir2dat -o out.xml", 106},
        {"scan --xml d.xml --rp roms --bp backup --unknown", 109},
        {"scan --xml d.xml --rp roms --bp --fix", 114},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Result open = run(c.args);
        ASSERT_EQ(open.code, c.code);
        ASSERT_FALSE(open.err.empty());
        const int code = kavrin::test::run("cd '" + dir.path().string() + "' && '" + program().string() + "' " +
                                           c.args + " > closed.txt 2>&-");
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(readFile(dir / "closed.txt"), open.err);
    }
}
TEST_F(Program, BrokenDatfileIsReportedAndTheRunEndsWithItsCode) {
    writeFile(dir / "broken.xml", "<mame><machine name=\"a\"></mame");
    fs::create_directories(dir / "roms");
    fs::create_directories(dir / "backup");
    const Result r = run("scan --xml broken.xml --rp roms --bp backup");
    EXPECT_EQ(r.code, 2);
    const auto lines = logLines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "info: loading " + (fs::canonical(dir.path()) / "broken.xml").string());
    EXPECT_EQ(lines[1], "error: can't parse broken.xml due to Start-end tags mismatch at offset 26");
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("info: Refused, overall time [0-9]+ seconds?"))) << lines[2];
}

TEST_F(Program, EveryRunRewritesTheSettingsWithEveryKey) {
    // A value of the user's survives, a broken value falls back to its default.
    writeFile(settingsFile(),
              "<?xml version=\"1.0\"?>\n<Settings><TempFolder>" + (dir / "tmp").string() +
                  "</TempFolder><CHDVersion>five</CHDVersion></Settings>\n");
    run("rebuild -x d.xml -i in -o out --bp backup");
    pugi::xml_document written;
    ASSERT_TRUE(written.load_file(settingsFile().c_str()));
    kavrin::Settings defaults;
    for (const auto& [key, entry] : defaults.getEntries()) {
        if (entry.isList || entry.type == kavrin::SettingType::Text) continue;
        auto node = written.select_node(("/Settings/" + key).c_str());
        ASSERT_TRUE(node) << key;
        if (key == "TempFolder")
            EXPECT_EQ(std::string(node.node().text().get()), (dir / "tmp").string());
        else
            EXPECT_EQ(std::string(node.node().text().get()), entry.defaultValue) << key;
    }

    // A file that does not parse is replaced by the defaults.
    writeFile(settingsFile(), "<Settings><TempFolder>");
    // A dir2dat without paths is refused, and still rewrites the settings.
    const Result r = run("dir2dat");
    EXPECT_EQ(r.code, 106);
    ASSERT_TRUE(written.load_file(settingsFile().c_str()));
    EXPECT_EQ(std::string(written.select_node("/Settings/CHDVersion").node().text().get()), "5");
}

namespace {

// The example collection, made by the project's own script.
void makeExample(const fs::path& folder) {
    const std::string command = "python3 '" + std::string(KAVRIN_SOURCE_DIR) + "/scripts/make_example.py' '" +
                                folder.string() + "' > /dev/null";
    ASSERT_EQ(kavrin::test::run(command), 0);
}

}  // namespace

TEST_F(Program, ScanPathChecksAreReportedAndTheRunEndsWithTheirCode) {
    makeExample(dir / "ex");
    fs::create_directories(dir / "ex" / "roms" / "sub");
    const std::string base = fs::canonical(dir.path()).string() + "/ex/";
    struct Case {
        std::string paths;
        std::string message;
    };
    const std::vector<Case> cases{
        {"--rp ex/roms --bp ex/nobackup", "scanner backup path " + base + "nobackup does not exist"},
        {"--rp ex/roms --bp ex/example.xml", "scanner backup path " + base + "example.xml is not a folder"},
        {"--rp ex/backup --bp ex/backup",
         "scanner rom path " + base + "backup matches backup path " + base +
             "backup (given as 'ex/backup'); give the backup path a folder of its own, outside the rom, sample and "
             "add paths: a fix moves there what it takes out of them"},
        // Named with the words typed, however it is written.
        {"--rp ex/backup --bp ./ex//backup/",
         "scanner rom path " + base + "backup matches backup path " + base +
             "backup (given as './ex//backup/'); give the backup path a folder of its own, outside the rom, sample "
             "and add paths: a fix moves there what it takes out of them"},
        {"--rp ex/none --bp ex/backup", "scanner rom path " + base + "none does not exist"},
        {"--rp ex/roms ex/roms/sub --bp ex/backup",
         "scanner rom path " + base + "roms/sub can't be a subfolder of scanner rom path " + base + "roms"},
        {"--rp ex/roms --sp ex/nosamples --bp ex/backup", "scanner sample path " + base + "nosamples does not exist"},
        {"--rp ex/roms --ap ex/noadd --bp ex/backup", "scanner add path " + base + "noadd does not exist"},
        {"--rp ex/roms --bp ex/roms/sub",
         "scanner backup path " + base + "roms/sub can't be a subfolder of scanner rom path " + base + "roms"},
        {"--rp ex/roms --sp ex/roms --bp ex/backup",
         "scanner rom path " + base + "roms is also given as scanner sample path " + base + "roms"},
    };
    for (const auto& c : cases) {
        const Result r = run("scan --xml ex/example.xml " + c.paths);
        EXPECT_EQ(r.code, 3) << c.paths;
        const auto lines = logLines(r.out);
        ASSERT_GE(lines.size(), 2u) << r.out;
        // Refused before the datfile loads.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "info: loading " + base + "example.xml"), 0) << r.out;
        EXPECT_NE(std::find(lines.begin(), lines.end(), "error: " + c.message), lines.end()) << r.out;
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("error: "); }), 1)
            << r.out;
        EXPECT_TRUE(lines.back().starts_with("info: Refused, overall time ")) << r.out;
        EXPECT_EQ(r.out.find("scan process start"), std::string::npos) << c.paths;
    }
    // Ended before the datfile was read: no result, no fixdat.
    EXPECT_FALSE(fs::exists(dir / "bin" / "scans" / "example.xml"));
    EXPECT_FALSE(fs::exists(dir / "bin" / "fixdats" / "example.xml"));
}

// One folder reached two ways (a symbolic link, a bind mount) is one
// folder: each form is refused as its typed form is, before any change,
// with both paths named as given, and every content of the example is
// still where it was. Bind mounts are made in a mount namespace of the
// run's own.
TEST_F(Program, AFolderReachedTwoWaysIsRefusedAsOneFolder) {
    makeExample(dir / "ex");
    const std::string base = fs::canonical(dir.path()).string() + "/";
    const bool canBind = kavrin::test::run("unshare -m true 2>/dev/null") == 0;
    struct Case {
        const char* name;
        std::string link;    // "name=target": a symbolic link made in the test folder
        std::string bind;    // a folder bound on "bound" for the run
        std::string args;
        std::string first;   // the two paths the error names, as given
        std::string second;
        std::string at = "bound";  // where `bind` is bound
    };
    // A backup path of its own, so that each case meets the check it is about.
    fs::create_directories(dir / "bk");
    const std::string fix = "scan --xml ex/example.xml --bp bk --fix --ar ";
    const std::string rebuild = "rebuild -x ex/example.xml --bp bk -d ";
    const Case cases[] = {
        {"the add path a link to the rom path", "r2=ex/roms", "", fix + "--rp ex/roms --ap r2", "ex/roms", "r2"},
        {"the rom path through a link, the add path the folder", "r2=ex/roms", "", fix + "--rp r2 --ap ex/roms", "r2",
         "ex/roms"},
        {"the rom path through a link, the add path a set folder", "r2=ex/roms", "",
         fix + "--rp r2 --ap ex/roms/exgamej", "ex/roms/exgamej", "r2"},
        {"the add path a link to a set folder", "g2=ex/roms/exgamej", "", fix + "--rp ex/roms --ap g2", "g2",
         "ex/roms"},
        {"the add path a link to the folder above the rom path", "e2=ex", "", fix + "--rp ex/roms --ap e2", "ex/roms",
         "e2"},
        {"the sample path a link to the rom path", "r2=ex/roms", "",
         "scan --xml ex/example.xml --bp bk --fix --rp ex/roms --sp r2", "ex/roms", "r2"},
        {"the backup path a link to the rom path, used as an add path", "r2=ex/roms", "",
         "scan --xml ex/example.xml --rp ex/roms --bp r2 --fix --ba --ar", "ex/roms", "r2"},
        {"the add path a bind mount of the rom path", "", "ex/roms", fix + "--rp ex/roms --ap bound", "ex/roms",
         "bound"},
        {"the add path a bind mount of a set folder", "", "ex/roms/exgamej", fix + "--rp ex/roms --ap bound", "bound",
         "ex/roms"},
        {"the rom path a bind mount, the add path the folder above", "", "ex/roms", fix + "--rp bound --ap ex",
         "bound", "ex"},
        {"a rebuild whose output is a link to its input", "r2=ex/roms", "", rebuild + "-i ex/roms -o r2", "r2",
         "ex/roms"},
        {"a rebuild whose output is a bind mount of its input", "", "ex/roms", rebuild + "-i ex/roms -o bound",
         "bound", "ex/roms"},
        {"a rebuild whose input is a link to the folder above its output", "e2=ex", "", rebuild + "-i e2 -o ex/roms",
         "ex/roms", "e2"},
        // Bound inside another role's folder: there as well.
        {"the rom path bound inside the backup path", "", "ex/roms", fix + "--rp ex/roms", "ex/roms", "bk", "bk/r"},
        {"a rebuild whose output is bound inside its backup path", "", "dst", rebuild + "-i ex/roms -o dst", "dst",
         "bk", "bk/d"},
        {"a rebuild whose input is bound inside its output", "", "ex/roms", rebuild + "-i ex/roms -o dst", "ex/roms",
         "dst", "dst/s"},
        // Judged by where it leads, not by the folder the link lies in.
        {"a rebuild whose output is a link to a folder not made yet in its input", "lnk=ex/roms/new", "",
         rebuild + "-i ex/roms -o lnk", "lnk", "ex/roms"},
    };
    fs::create_directories(dir / "dst");
    const auto before = kavrin::test::contentTree(dir / "ex", true);
    const kavrin::test::ContentInventory contents({dir / "ex"});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.args);
        if (!c.bind.empty() && !canBind) {
            GTEST_LOG_(INFO) << "skipped: no mount namespace can be made here (unshare -m), so no bind mount";
            continue;
        }
        fs::remove(dir / "r2");
        fs::remove(dir / "g2");
        fs::remove(dir / "e2");
        fs::remove(dir / "lnk");
        fs::create_directories(dir / "bound");
        fs::create_directories(dir / c.at);
        if (!c.link.empty()) {
            const auto eq = c.link.find('=');
            fs::create_directory_symlink(dir / c.link.substr(eq + 1), dir / c.link.substr(0, eq));
        }
        Result r;
        if (c.bind.empty()) {
            r = run(c.args);
        } else {
            const std::string inner = "cd '" + dir.path().string() + "' && '" + program().string() + "' " + c.args +
                                      " > out.txt 2> err.txt";
            r.code = kavrin::test::run("unshare -m sh -c \"mount --bind '" + (dir / c.bind).string() + "' '" +
                                       (dir / c.at).string() + "' && " + inner + "\"");
            r.out = readFile(dir / "out.txt");
        }
        EXPECT_EQ(r.code, 3) << r.out;
        const auto lines = logLines(r.out);
        const auto error = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("error: "); });
        ASSERT_NE(error, lines.end()) << r.out;
        EXPECT_NE(error->find(" " + base + c.first + " "), std::string::npos) << *error;
        EXPECT_TRUE(error->ends_with(" " + base + c.second) ||
                    error->find(" " + base + c.second + " ") != std::string::npos ||
                    error->find(" " + base + c.second + ";") != std::string::npos)
            << *error;
        EXPECT_EQ(kavrin::test::contentTree(dir / "ex", true), before);
        EXPECT_TRUE(contents.missingFrom(kavrin::test::ContentInventory({dir / "ex"})).empty());
        EXPECT_TRUE(fs::is_empty(dir / "bound"));
        EXPECT_TRUE(fs::is_empty(dir / c.at));
    }
}

// What needs no datfile is refused before the datfile loads: a refused run
// ends at once, with its own line and code, also when the datfile could not
// be used (it is never loaded). A rebuild that goes on takes its folders'
// locks and lists its sources while the datfile loads, and tells the
// listing in its turn.
TEST_F(Program, RebuildRefusesBeforeItsDatfileLoads) {
    makeExample(dir / "ex");
    writeFile(dir / "broken.xml", "<mame><machine name=\"a\"></mame");
    fs::create_directories(dir / "out");
    const std::string base = fs::canonical(dir.path()).string() + "/";
    struct Case {
        std::string xml;
        std::string input;
        bool outHeld;
        int code;
        std::string error;
    };
    const std::string parseError = "error: can't parse broken.xml due to Start-end tags mismatch at offset 26";
    const Case cases[] = {
        {"ex/example.xml", "none", false, 3, "error: rebuilder source " + base + "none does not exist"},
        {"broken.xml", "none", false, 3, "error: rebuilder source " + base + "none does not exist"},
        {"ex/example.xml", "ex/roms", true, 4, "error: can't use " + base + "out because another run holds it"},
        {"broken.xml", "ex/roms", true, 4, "error: can't use " + base + "out because another run holds it"},
        {"broken.xml", "ex/roms", false, 2, parseError},
        {"ex/example.xml", "ex/roms", false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml + " " + c.input + (c.outHeld ? " out held" : ""));
        kavrin::FolderLocks other;
        std::string failure;
        if (c.outHeld) {
            ASSERT_TRUE(other.acquire({{dir / "out", kavrin::FolderAccess::Write}}, failure)) << failure;
        }
        const Result r = run("rebuild -x " + c.xml + " -i " + c.input + " -o out --bp ex/backup");
        other.release();
        EXPECT_EQ(r.code, c.code) << r.out;
        const auto lines = logLines(r.out);
        ASSERT_GE(lines.size(), 2u) << r.out;
        const bool loaded = lines[0] == "info: loading " + base + c.xml;
        EXPECT_EQ(loaded, c.code == 0 || c.code == 2) << r.out;
        std::vector<std::string> errors;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(errors),
                     [](const std::string& line) { return line.starts_with("error: "); });
        EXPECT_EQ(errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error}) << r.out;
        if (c.code == 0) {
            // The listing's line where a listing in its turn tells it.
            const auto start = std::find(lines.begin(), lines.end(), "info: rebuild start");
            const auto listed = std::find(lines.begin(), lines.end(),
                                          "info: analyzing rebuilder source " + base + "ex/roms, please be patient");
            EXPECT_TRUE(start < listed && listed != lines.end()) << r.out;
        }
        // Nothing of the run stays in the folders it was to change.
        EXPECT_FALSE(fs::exists(dir / "out" / ".kavrin-lock"));
        if (c.code != 0) {
            EXPECT_TRUE(fs::is_empty(dir / "out")) << r.out;
        }
    }
}

namespace {

// Every file below a folder, by its path relative to the folder.
std::set<std::string> filesBelow(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) out.insert(fs::relative(it->path(), folder).string());
    return out;
}

const std::set<std::string> fixedExampleRoms{"exbios.zip", "exdev.zip", "exgame.7z", "exgamej/exgamej.p1"};

}  // namespace

// Files of no set at the top of the rom path say nothing about how the
// collection keeps its sets: the wrong-named device goes into a zip, as
// the sets at their places are mostly zips.
TEST_F(Program, StrayFilesDoNotDecideTheContainerOfAFixedSet) {
    makeExample(dir / "ex");
    for (const char* name : {"readme.txt", "notes.txt", "whatsnew.txt"}) writeFile(dir / "ex/roms" / name, name);
    const Result r = run("scan --xml ex/example.xml --rp ex/roms --sp ex/samples --bp ex/backup --fix");
    EXPECT_EQ(r.code, 0) << r.out;
    const auto lines = logLines(r.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "info: preferring zip (deflate) archives"), lines.end()) << r.out;
    EXPECT_EQ(r.out.find("preferring not compressed machines"), std::string::npos) << r.out;
    EXPECT_EQ(filesBelow(dir / "ex/roms"), fixedExampleRoms);
    const auto backedUp = filesBelow(dir / "ex/backup");
    for (const char* name : {"readme.txt", "notes.txt", "whatsnew.txt", "exdevice.zip"})
        EXPECT_EQ(std::count_if(backedUp.begin(), backedUp.end(),
                                [&](const std::string& file) { return fs::path(file).filename() == name; }),
                  1)
            << name;
}

// A datfile kept in the rom path is read, listed with a note, and never
// backed up or removed by the run that reads it: the same fix runs again.
TEST_F(Program, TheDatfileInUseStaysInTheRomPath) {
    makeExample(dir / "ex");
    fs::rename(dir / "ex/example.xml", dir / "ex/roms/example.xml");
    const std::string datfile = fs::canonical(dir / "ex/roms/example.xml").string();
    for (int round = 0; round < 2; ++round) {
        const Result r = run("scan --xml ex/roms/example.xml --rp ex/roms --sp ex/samples --bp ex/backup --fix");
        EXPECT_EQ(r.code, 0) << round << r.out;
        auto expected = fixedExampleRoms;
        expected.insert("example.xml");
        EXPECT_EQ(filesBelow(dir / "ex/roms"), expected) << round;
        EXPECT_EQ(filesBelow(dir / "ex/backup").count("example.xml"), 0u) << round;
        pugi::xml_document result;
        ASSERT_TRUE(result.load_file((dir / "bin/scans/example.xml").c_str())) << round;
        const auto unneeded = result.select_nodes("//unneeded/issue");
        ASSERT_EQ(unneeded.size(), 1u) << round;
        EXPECT_EQ(std::string(unneeded.first().node().attribute("name").value()), datfile);
        EXPECT_EQ(std::string(unneeded.first().node().attribute("note").value()), "the datfile in use");
    }
    // A plain scan lists it with the same note.
    const Result r = run("scan --xml ex/roms/example.xml --rp ex/roms --sp ex/samples --bp ex/backup");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(readFile(dir / "bin/scans/example.xml").find("note=\"the datfile in use\""), std::string::npos);
}

// The result and fixdat folders of a run, where they lie inside the rom path
// (a copy of the program kept there, or the folders linked there), are
// never backed up or removed by that run: the same fix runs again.
TEST_F(Program, TheResultAndFixdatFoldersStayInTheRomPath) {
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "the folders linked into the rom path" : "a copy of the program in the rom path");
        const fs::path root = dir / (linked ? "linked" : "kept");
        makeExample(root / "ex");
        fs::path program = this->program();
        std::string ours;  // the first folder below the rom path that holds the run's files
        if (linked) {
            for (const char* folder : {"scans", "fixdats"}) {
                fs::create_directories(root / "ex/roms" / folder);
                fs::create_directory_symlink(root / "ex/roms" / folder, dir / "bin" / folder);
            }
            ours = "scans";
        } else {
            program = kavrin::test::placeProgram(KAVRIN_PROGRAM, root / "ex/roms/tools");
            ours = "tools";
        }
        const fs::path resultFile = program.parent_path() / "scans/example.xml";
        const std::string ex = (root / "ex").lexically_relative(dir.path()).string();
        for (int round = 0; round < 2; ++round) {
            const Result r = kavrin::test::runProgramIn(
                dir.path(), program,
                "scan --xml " + ex + "/example.xml --rp " + ex + "/roms --sp " + ex + "/samples --bp " + ex +
                    "/backup --fix");
            EXPECT_EQ(r.code, 0) << round << r.out;
            std::set<std::string> sets, runFiles;
            for (const auto& file : filesBelow(root / "ex/roms")) {
                const bool run = file.starts_with(ours + "/") || file.starts_with("fixdats/");
                (run ? runFiles : sets).insert(file);
            }
            EXPECT_EQ(sets, fixedExampleRoms) << round;
            EXPECT_EQ(runFiles.count(linked ? "scans/example.xml" : "tools/bin/scans/example.xml"), 1u) << round;
            if (!linked) {
                EXPECT_EQ(runFiles.count("tools/bin/kavrin"), 1u) << round;
            }
            for (const auto& file : filesBelow(root / "ex/backup"))
                EXPECT_FALSE(file.find("example.xml") != std::string::npos || file.find("kavrin") != std::string::npos)
                    << round << " " << file;
            pugi::xml_document result;
            ASSERT_TRUE(result.load_file(resultFile.c_str())) << round;
            const auto noted = result.select_nodes("//unneeded/issue[@note=\"holds this run's result files\"]");
            EXPECT_FALSE(noted.empty()) << round;
            if (linked) {
                EXPECT_TRUE(fs::is_directory(root / "ex/roms/fixdats")) << round;
            }
        }
    }
}

// A stop signal is taken from the program's start on, whatever the program
// inherited: sent while it loads its 7-Zip library, before it has read its
// command line, it ends the program by that signal, also where a script's
// background job starts with it ignored. Every thread but the watcher
// leaves it to the watcher.
TEST_F(Program, AStopSignalAtTheStartIsTakenWhateverTheProgramInherited) {
    for (const auto& c : kavrin::test::EarlyStopCases) {
        SCOPED_TRACE(c.name);
        const auto result = kavrin::test::runWithEarlyStop(dir.path(), program(), "--version", c.signal, c.ignored);
        EXPECT_TRUE(WIFSIGNALED(result.status) && WTERMSIG(result.status) == c.signal)
            << result.status << "\n" << readFile(dir / "out.txt");
        EXPECT_FALSE(result.threads.empty());
        EXPECT_EQ(kavrin::test::threadsLeavingItOpen(result), std::vector<std::string>{});
        EXPECT_EQ(readFile(dir / "out.txt").find("kavrin 0.7.2"), std::string::npos);
    }
}

TEST_F(Program, WithoutThe7ZipLibraryEvenHelpEndsWithCode1) {
    // A private mount namespace hides the system's library; beside the
    // program lies a file that is not a library.
    if (kavrin::test::run("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespaces here";
    writeFile(dir / "bin" / "7z.so", "not a library");
    const std::string command = "unshare -m sh -c 'mount -t tmpfs none /usr/lib/p7zip && cd \"" +
                                dir.path().string() + "\" && \"" + program().string() +
                                "\" --help > out.txt 2> err.txt'";
    EXPECT_EQ(kavrin::test::run(command), 1);
    EXPECT_EQ(logLines(readFile(dir / "out.txt")), (std::vector<std::string>{"error: can't load 7z.so"}));
    EXPECT_EQ(readFile(dir / "out.txt").find("Usage"), std::string::npos);
    EXPECT_FALSE(fs::exists(settingsFile()));
}

TEST_F(Program, FullMameListWithAOneMachineFilter) {
    const fs::path mame = "/usr/games/mame";
    if (!fs::exists(mame)) GTEST_SKIP() << "mame is not installed";
    const fs::path datfile = dir / "mame.xml";
    ASSERT_EQ(kavrin::test::run("'" + mame.string() + "' -listxml > '" + datfile.string() + "' 2>/dev/null"), 0);
    fs::create_directories(dir / "roms");
    fs::create_directories(dir / "backup");

    // Lines are stamped as they arrive, so the time the datfile took to load
    // is the gap between "loading" and the next line.
    const std::string command = "cd '" + dir.path().string() + "' && '" + program().string() +
                                "' scan --xml mame.xml --rp roms --bp backup --filter '^pacman$' 2>&1";
    const auto start = std::chrono::steady_clock::now();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::pair<std::string, double>> lines;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        const std::chrono::duration<double> at = std::chrono::steady_clock::now() - start;
        lines.emplace_back(buffer, at.count());
    }
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines.front().first.find("[info] loading "), std::string::npos) << lines.front().first;
    EXPECT_NE(lines.back().first.find("[info] Done, overall time "), std::string::npos) << lines.back().first;
    const std::regex selection(R"(\[info\] [0-9]+ of [0-9]+ .*machines selected)");
    bool selected = false;
    for (const auto& [text, at] : lines) {
        EXPECT_EQ(text.find("[error]"), std::string::npos) << text;
        selected = selected || std::regex_search(text, selection);
    }
    EXPECT_TRUE(selected);
    const double loadSeconds = lines[1].second - lines[0].second;
    std::printf("datfile load: %.2f s, whole run: %.2f s, %zu lines\n", loadSeconds, lines.back().second,
                lines.size());
    RecordProperty("datfile_load_ms", static_cast<int>(loadSeconds * 1000));
}

TEST_F(Program, ScanOfTheExampleCollection) {
    makeExample(dir / "ex");
    const Result r = run("scan --xml ex/example.xml --rompath ex/roms --samplepath ex/samples --backuppath ex/backup");
    EXPECT_EQ(r.code, 0);
    const auto lines = logLines(r.out);
    ASSERT_FALSE(lines.empty()) << r.out;
    EXPECT_EQ(lines.front(), "info: loading " + (fs::canonical(dir.path()) / "ex" / "example.xml").string());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "info: scan process start"), lines.end()) << r.out;
    EXPECT_TRUE(lines.back().starts_with("info: Done, overall time ")) << r.out;
    for (const auto& l : lines) EXPECT_FALSE(l.starts_with("error: ")) << l;
    // Output folders beside the program, whatever the current folder.
    EXPECT_TRUE(fs::is_directory(dir / "bin" / "scans"));
    EXPECT_TRUE(fs::is_directory(dir / "bin" / "fixdats"));
    EXPECT_FALSE(fs::exists(dir / "scans"));
    // Redirected output gets no progress bar.
    EXPECT_EQ(r.out.find("%\r"), std::string::npos);
    EXPECT_EQ(r.out.find("+++++"), std::string::npos);
}

TEST_F(Program, ProgressBarOnlyOnATerminalAtLevelInfo) {
    makeExample(dir / "ex");
    // script(1) gives the program a terminal as standard output.
    auto onTerminal = [&](const std::string& level, const std::string& environment = "") {
        const std::string inner = environment + "'" + program().string() +
                                  "' scan --xml ex/example.xml --rp ex/roms --bp ex/backup --fix --loglevel " + level;
        const std::string command = "cd '" + dir.path().string() + "' && script -qec \"" + inner +
                                    "\" /dev/null > term.txt 2>&1";
        EXPECT_EQ(kavrin::test::run(command), 0);
        return readFile(dir / "term.txt");
    };
    const std::string fullBar = std::string(50, '+') + "   100%";
    const std::string info = onTerminal("info");
    EXPECT_NE(info.find(fullBar), std::string::npos) << info;
    EXPECT_NE(info.find("fix process start"), std::string::npos) << info;
    const std::string trace = onTerminal("trace");
    EXPECT_NE(trace.find("fix process start"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("%\r"), std::string::npos) << trace;
    EXPECT_EQ(trace.find(fullBar), std::string::npos) << trace;

    // The levels are coloured on a terminal, unless NO_COLOR is set.
    EXPECT_NE(info.find("[\x1b[32minfo\x1b[m]"), std::string::npos) << info;
    const std::string plain = onTerminal("info", "NO_COLOR=1 ");
    EXPECT_NE(plain.find("[info] fix process start"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("\x1b["), std::string::npos) << plain;
}

// A folder given twice, however written, is taken once: an add path as the
// rom paths, a rebuild's source with "-r" as without.
TEST_F(Program, AFolderGivenTwiceIsTakenOnce) {
    makeExample(dir / "ex");
    fs::create_directories(dir / "ex/add");
    const Result scan = run("scan --xml ex/example.xml --rp ex/roms --ap ex/add ex/add/ --bp ex/backup");
    EXPECT_EQ(scan.code, 0) << scan.out;
    for (const std::string recursive : {"", " -r"}) {
        SCOPED_TRACE(recursive);
        // The same sets as from the input given once.
        std::set<std::string> built[2];
        for (const int times : {1, 2}) {
            const std::string out = "out" + std::to_string(times) + (recursive.empty() ? "" : "r");
            fs::create_directories(dir / out);
            const Result r = run("rebuild -x ex/example.xml -i ex/roms" + std::string(times == 2 ? " ex/./roms" : "") +
                                 " -o " + out + " --bp ex/backup" + recursive);
            EXPECT_EQ(r.code, 0) << r.out;
            EXPECT_EQ(r.out.find("error: "), std::string::npos) << r.out;
            built[times - 1] = filesBelow(dir / out);
        }
        EXPECT_FALSE(built[0].empty());
        EXPECT_EQ(built[1], built[0]);
    }
}

// A refusal that quotes what the user typed or an INI file holds (which may
// be someone else's) escapes its control characters as the log does: a
// quoted line can't clear the screen, set the window's title or forge a
// line; and it quotes no more than the start of a long line.
TEST_F(Program, RefusalsQuoteWhatTheyReadEscaped) {
    writeFile(dir / "esc.ini", "abc\x1b[2J\x07\n[scan]\n");
    writeFile(dir / "key.ini", "[scan]\nx\x1b]0;owned\x07y=1\n");
    writeFile(dir / "section.ini", "[sc\x1b[2Jan]\n");
    // CSI as a raw byte (an 8-bit terminal's) and the right-to-left override.
    writeFile(dir / "c1.ini", "[scan]\nx\x9b" "31m\xe2\x80\xaey=1\n");
    writeFile(dir / "long.ini", "[scan]\n" + std::string(10 << 20, 'a') + "\n");
    // A program given for the INI file: zero bytes, and not every other one.
    writeFile(dir / "program.ini", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0>\0\n", 21));
    struct Case {
        std::string args;
        int code;
        std::string err;  // all of standard error
    };
    const std::string more = "\nRun with --help for more information.\n";
    const std::vector<Case> cases{
        {"--config esc.ini scan", 110,
         "esc.ini:1: 'abc\\x1B[2J\\x07' stands before any section: put it below [scan], [rebuild] or [dir2dat]" +
             more},
        {"--config key.ini scan", 110, "key.ini:2: unknown key 'x\\x1B]0;owned\\x07y' in section [scan]" + more},
        {"--config section.ini scan", 110,
         "section.ini:1: unknown section [sc\\x1B[2Jan]: the sections are [scan], [rebuild] and [dir2dat]" + more},
        {"--config c1.ini scan", 110, "c1.ini:2: unknown key 'x\\x9B31m\\xE2\\x80\\xAEy' in section [scan]" + more},
        // An option's name that holds a line of its own.
        {"scan \"$(printf -- '--fo\\n[2026-01-01 10:00:00] [info] Done, overall time 0 seconds')\"", 109,
         "unknown option '--fo\\x0A[2026-01-01 10:00:00] [info] Done, overall time 0 seconds' for scan" + more},
        // A datfile's name quoted by the refusal of a second one.
        {"scan --xml \"$(printf 'd\\033[2J.xml')\" --xml e.xml --rp roms --bp backup", 114,
         "--xml is given twice ('d\\x1B[2J.xml', 'e.xml'): it takes one value" + more},
        {"scan --xml \"$(printf 'd\\342\\200\\256lmx.xml')\" --xml \"$(printf 'e\\233.xml')\" --rp roms --bp backup",
         114, "--xml is given twice ('d\\xE2\\x80\\xAElmx.xml', 'e\\x9B.xml'): it takes one value" + more},
        {"scan --xml d.xml --rp roms --bp backup --threads \"$(printf '\\033]0;owned\\007')\"", 104,
         "--threads is given '\\x1B]0;owned\\x07', which is no count of threads: give 0 (as many as suit the machine) "
         "or a number above it" +
             more},
        {"scan --xml d.xml --rp roms --bp backup --threads \"$(printf 'a\\302\\233b\\342\\201\\246c')\"", 104,
         "--threads is given 'a\\xC2\\x9Bb\\xE2\\x81\\xA6c', which is no count of threads: give 0 (as many as suit the "
         "machine) or a number above it" +
             more},
        {"--config long.ini scan", 110,
         "long.ini:2: unknown key '" + std::string(80, 'a') + "...' in section [scan]" + more},
        {"--config program.ini scan", 110,
         "program.ini:1: the file is no text (it holds zero bytes): give an INI file, with key=value lines below "
         "[scan], [rebuild] or [dir2dat]" +
             more},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = run(c.args);
        EXPECT_EQ(r.code, c.code);
        // A line quoted whole would be megabytes.
        ASSERT_LT(r.err.size(), 1000u);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// A dir2dat path missing, or a profile settings.xml does not hold, is told
// as the library tells a scan's required option missing: on standard error,
// with the library's code, and no log line on standard output.
TEST_F(Program, Dir2DatRefusesMissingPathsAsTheLibraryDoes) {
    const std::string more = "\nRun with --help for more information.\n";
    struct Case {
        std::string args;
        int code;
        std::string err;
    };
    const std::vector<Case> cases{
        {"scan", 106,
         "scan needs --xml (the datfile), --rompath (the folders of the sets) and --backuppath (the folder that keeps "
         "what a change replaces or removes)" +
             more},
        {"dir2dat", 106, "dir2dat needs --input (the folder to describe) and --output (the datfile to write)" + more},
        {"dir2dat -o out.xml", 106, "dir2dat needs --input (the folder to describe)" + more},
        {"dir2dat -p nosuch -i roms -o out.xml", 105,
         "dir2dat profile 'nosuch' is not in " + (dir / "bin/settings.xml").string() +
             " (it holds no profile); nothing was written" + more},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = run(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(dir / "out.xml"));
    }
}
