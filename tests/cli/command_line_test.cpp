#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cli/command_line.h"
#include "support/temp_dir.h"

using namespace kavrin;

namespace {

// Parses the arguments (program name added); returns the exit code CLI11
// gives for the parse error, or -1 when the parse succeeded.
int parse(CommandLine& commandLine, std::vector<std::string> args) {
    args.insert(args.begin(), "kavrin");
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    try {
        commandLine.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& error) {
        return error.get_exit_code();
    }
    return -1;
}

// The exit code and the message of the parse error for the arguments;
// -1 and "parsed" when they parse.
std::pair<int, std::string> parseFailure(std::vector<std::string> args) {
    args.insert(args.begin(), "kavrin");
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    CommandLine commandLine;
    try {
        commandLine.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& error) {
        return {error.get_exit_code(), error.what()};
    }
    return {-1, "parsed"};
}

const std::vector<std::string> ScanRequired{"scan", "--xml", "d.xml", "--rp", "roms", "--bp", "backup"};

std::vector<std::string> scanWith(std::vector<std::string> extra) {
    auto args = ScanRequired;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

}  // namespace

TEST(CommandLine, ParseErrorsEndWithTheLibrarysCodes) {
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const std::vector<Case> cases{
        {{}, 106},                                                    // no subcommand
        {{"scan", "--xml", "d.xml", "--rp", "roms"}, 106},            // no backup path
        {{"scan", "--xml", "d.xml", "--bp", "b"}, 106},               // no rom path
        {{"rebuild", "-x", "d.xml", "-i", "in", "-o", "out"}, 106},   // no backup path
        {scanWith({"--cm", "lzma"}), 105},
        {scanWith({"--mode", "Full"}), 105},                          // choices compare exactly
        {scanWith({"--loglevel", "debug"}), 105},
        {{"dir2dat", "-l", "verbose"}, 105},
        {{"rebuild", "-x", "d", "-i", "i", "-o", "o", "--bp", "b", "-u", "soft"}, 105},
        {scanWith({"--threads", "many"}), 104},
        {scanWith({"--chdversion", "v5"}), 104},
        {scanWith({"--bogus"}), 109},
        // A misspelt option is unknown, not a required one missing.
        {{"scan", "--xml", "d.xml", "--romspath", "roms", "--bp", "b"}, 109},
        {{"scan", "--xml", "d.xml", "--rp", "roms", "--backup-path", "b"}, 109},
        {{"scan", "--xml", "d.xml", "-rompath", "roms", "--bp", "b"}, 109},
        {{"rebuild", "-x", "d.xml", "--inputs", "in", "-o", "out", "--bp", "b"}, 109},
        {{"--verison"}, 109},
        {{"scan", "-v"}, 109},
        // An empty number is no number, however given; a negative thread
        // count is refused everywhere.
        {scanWith({"--threads", ""}), 104},
        {scanWith({"--threads="}), 104},
        {scanWith({"--chdversion", ""}), 104},
        {scanWith({"--chdversion="}), 104},
        {{"rebuild", "-x", "d", "-i", "i", "-o", "o", "--bp", "b", "--threads", ""}, 104},
        {{"dir2dat", "--threads", ""}, 104},
        {{"dir2dat", "--threads="}, 104},
        {scanWith({"--threads", "-1"}), 104},
        {{"dir2dat", "--threads", "-1"}, 104},
        // A misspelt subcommand, a stray word, words after "--".
        {{"scan2"}, 109},
        {{"scna", "--xml", "d.xml", "--rp", "roms", "--bp", "b"}, 109},
        {{"help"}, 109},
        {scanWith({"-"}), 109},
        {scanWith({"--", "--fix"}), 109},
        {{"scan", "\xE2\x80\x94" "xml", "d.xml", "--rp", "roms", "--bp", "b"}, 109},
        // An option taken for the value of another: that one has none.
        {{"scan", "--xml", "d.xml", "--rp", "roms", "--bp", "--fix"}, 114},
        {{"scan", "--xml", "d.xml", "--rp", "--bp", "b"}, 114},
        {{"--config", "/nonexistent/kavrin.ini", "dir2dat"}, 103},
        {{"--help"}, 0},
        {{"scan", "--help"}, 0},
    };
    for (const auto& c : cases) {
        CommandLine commandLine;
        std::string joined;
        for (auto& a : c.args) joined += a + " ";
        EXPECT_EQ(parse(commandLine, c.args), c.code) << joined;
    }
}

// An option the subcommand does not have is named, with the one nearest to
// it where there is one; so are a misspelt subcommand and a stray word.
TEST(CommandLine, AnUnknownOptionIsNamedWithTheNearestKnownOne) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"scan", "--xml", "d.xml", "--romspath", "roms", "--bp", "b"},
         "unknown option '--romspath' for scan (did you mean '--rompath'?)"},
        {{"scan", "--xml", "d.xml", "--rp", "roms", "--backup-path", "b"},
         "unknown option '--backup-path' for scan (did you mean '--backuppath'?)"},
        {{"scan", "--xml", "d.xml", "-rompath", "roms", "--bp", "b"},
         "unknown option '-rompath' for scan (did you mean '--rompath'?)"},
        {{"rebuild", "-x", "d.xml", "--inputs", "in", "-o", "out", "--bp", "b"},
         "unknown option '--inputs' for rebuild (did you mean '--input'?)"},
        {{"dir2dat", "--inputs", "in"}, "unknown option '--inputs' for dir2dat (did you mean '--input'?)"},
        {{"--verison"}, "unknown option '--verison' (did you mean '--version'?)"},
        {{"scan", "-v"}, "unknown option '-v' for scan"},
        {{"scan", "--xml", "d.xml", "--rp", "r", "--bp", "b", "---"}, "unknown option '---' for scan"},
        {{"scan", "--xml", "d.xml", "--rp", "r", "--bp", "b", "--fixx", "--colour"},
         "unknown option '--fixx' for scan (did you mean '--fix'?); unknown option '--colour' for scan"},
        {{"--xml", "d.xml", "scan", "--rp", "r", "--bp", "b"},
         "unknown option '--xml' for scan (it goes after the subcommand's name)"},
        // The nearest name is told within two steps and a third of the
        // name's length, and no further: a step in three letters, two in
        // six; none at three steps, however long the name.
        {{"scan", "--xml", "d.xml", "--rp", "r", "--bp", "b", "--fxi"},
         "unknown option '--fxi' for scan (did you mean '--fix'?)"},
        {{"scan", "--xml", "d.xml", "--rp", "r", "--bp", "b", "--fi"}, "unknown option '--fi' for scan"},
        {{"scan", "--xml", "d.xml", "--rp", "r", "--bp", "b", "--filtxx"},
         "unknown option '--filtxx' for scan (did you mean '--filter'?)"},
        {{"scan", "--xml", "d.xml", "--rp", "r", "--bp", "b", "--fltxr"}, "unknown option '--fltxr' for scan"},
        {{"scan", "--xml", "d.xml", "--rp", "r", "--bp", "b", "--samplxxxth"},
         "unknown option '--samplxxxth' for scan"},
        {{"scan", "--xml", "d.xml", "--rp", "r", "--bp", "b", "--backupxxxpath"},
         "unknown option '--backupxxxpath' for scan"},
        {{"dir2", "-i", "in"}, "unknown subcommand 'dir2' (the subcommands are scan, rebuild and dir2dat)"},
        // A misspelt subcommand is named; what follows it is meant for it.
        {{"scna", "--xml", "d.xml", "--rompath", "r", "--bp", "b"}, "unknown subcommand 'scna' (did you mean 'scan'?)"},
        {{"Scan", "--xml", "d.xml", "--rp", "r", "--bp", "b"}, "unknown subcommand 'Scan' (did you mean 'scan'?)"},
        {{"rebiuld", "-x", "d.xml"}, "unknown subcommand 'rebiuld' (did you mean 'rebuild'?)"},
        {{"help"}, "unknown subcommand 'help' (did you mean '--help'?)"},
        {{"list", "roms"}, "unknown subcommand 'list' (the subcommands are scan, rebuild and dir2dat)"},
        // A stray word is named, not the required option it was meant for.
        {{"scan", "\xE2\x80\x94" "xml", "d.xml", "--rp", "r", "--bp", "b"},
         "unexpected argument '\xE2\x80\x94" "xml' for scan (typed with a typographic dash: did you mean '--xml'?)"},
        {{"scan", "--xml", "d.xml", "--rp", "r", "--bp", "b", "\xE2\x80\x93\xE2\x80\x93" "fix"},
         "unexpected argument '\xE2\x80\x93\xE2\x80\x93" "fix' for scan (typed with a typographic dash: did you mean "
         "'--fix'?)"},
        {{"scan", "--xml", "d.xml", "--rp", "r", "--bp", "b", "-"}, "unexpected argument '-' for scan"},
        {{"scan", "help"}, "unexpected argument 'help' for scan (did you mean '--help'?)"},
        {{"scan", "-", "--xml", "d.xml", "--rp", "r", "--bp", "b"}, "unexpected argument '-' for scan"},
        // The words after "--" are arguments, whatever they look like.
        {{"scan", "--xml", "d.xml", "--rp", "r", "--bp", "b", "--", "--fix"},
         "unexpected argument '--fix' for scan (the words after '--' are no options)"},
        {{"dir2dat", "-i", "in", "-o", "out.xml", "--", "extra"},
         "unexpected argument 'extra' for dir2dat (the words after '--' are no options)"},
        // However long, an unknown name is told: none is near it.
        {{"scan", "--xml", "d.xml", "--rp", "r", "--bp", "b", "--" + std::string(131000, 'r')},
         "unknown option '--" + std::string(131000, 'r') + "' for scan"},
    };
    for (const auto& c : cases) {
        const auto [code, message] = parseFailure(c.args);
        EXPECT_EQ(code, 109) << c.message;
        EXPECT_EQ(message, c.message);
    }
}

// An option that takes a value never takes another option for it: the
// option is told as given no value; a folder of that name is written ./--fix.
// An empty number is told as no number.
TEST(CommandLine, AValueThatIsAnOptionOrAnEmptyNumberIsTold) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {{"scan", "--xml", "d.xml", "--rp", "r", "--bp", "--fix"},
         114,
         "--backuppath is given no value: '--fix' is an option for scan (a path of that name is given as ./--fix)"},
        {{"scan", "--xml", "d.xml", "--rp", "--bp", "b"},
         114,
         "--rompath is given no value: '--bp' is an option for scan (a path of that name is given as ./--bp)"},
        {{"dir2dat", "-i", "in", "-o", "--help"},
         114,
         "--output is given no value: '--help' is an option for dir2dat (a path of that name is given as ./--help)"},
        {{"scan", "--xml", "d.xml", "--rp", "r", "--bp", "b", "--threads="},
         104,
         "--threads: a number is needed, not an empty text"},
        // The last word an option that takes a value: told in the same words.
        {{"scan", "--xml", "d.xml", "--rp", "r", "--bp"}, 114, "--backuppath is given no value"},
        {{"scan", "--xml", "d.xml", "--rp", "r", "--bp", "b", "--config"}, 114, "--config is given no value"},
        // What is missing, each with what it names, whatever the library's
        // first name of it.
        {{"scan", "--xml", "d.xml", "--bp", "b"}, 106, "scan needs --rompath (the folders of the sets)"},
        {{"scan"},
         106,
         "scan needs --xml (the datfile), --rompath (the folders of the sets) and --backuppath (the folder that keeps "
         "what a change replaces or removes)"},
        {{"rebuild", "-x", "d.xml", "-i", "in", "--bp", "b"},
         106,
         "rebuild needs --output (the folder the sets are built in)"},
        {{}, 106, "kavrin needs a subcommand: scan, rebuild or dir2dat ('kavrin --help' tells what each does)"},
    };
    for (const auto& c : cases) {
        const auto [code, message] = parseFailure(c.args);
        EXPECT_EQ(code, c.code) << c.message;
        EXPECT_EQ(message, c.message);
    }
    // Given with "=", a value that looks like an option is still a value.
    CommandLine commandLine;
    EXPECT_EQ(parse(commandLine, {"scan", "--xml", "d.xml", "--rp", "r", "--bp=./--fix"}), -1);
    EXPECT_EQ(commandLine.scan.backupPath, "./--fix");
    for (const char* option : {"--bp=--fix", "--backuppath=--fix"}) {
        CommandLine bound;
        EXPECT_EQ(parse(bound, {"scan", "--xml", "d.xml", "--rp", "r", option}), -1) << option;
        EXPECT_EQ(bound.scan.backupPath, "--fix") << option;
    }
    // Bound to one option, not to another given the same word apart.
    EXPECT_EQ(parseFailure({"scan", "--xml", "--fix", "--rp", "r", "--bp=--fix"}).first, 114);
}

// What the library would tell in its own words is told in the program's:
// an option given twice, a number that is no count, a value none of its
// choices, an INI file that is no regular file (a FIFO is never opened: it
// would wait for a writer for ever).
TEST(CommandLine, ARefusedValueIsToldInTheProgramsWords) {
    kavrin::test::TempDir dir;
    std::filesystem::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "fifo", dir / "link");
    const std::string folder = (dir / "folder").string();
    const std::string fifo = (dir / "fifo").string();
    const std::string link = (dir / "link").string();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {{"scan", "--xml", "a.xml", "--xml", "b.xml", "--rp", "r", "--bp", "b"},
         114,
         "--xml is given twice ('a.xml', 'b.xml'): it takes one value"},
        {{"scan", "--xml", "d.xml", "--rp", "r", "--bp", "b", "--bp", "c", "--bp", "d"},
         114,
         "--backuppath is given 3 times ('b', 'c', 'd'): it takes one value"},
        {scanWith({"--threads", "-1"}),
         104,
         "--threads is given '-1', which is no count of threads: give 0 (as many as suit the machine) or a number "
         "above it"},
        {{"dir2dat", "--threads", "-1"},
         104,
         "--threads is given '-1', which is no count of threads: give 0 (as many as suit the machine) or a number "
         "above it"},
        {scanWith({"--chdversion", "v5"}), 104, "--chdversion is given 'v5', which is no whole number"},
        {{"rebuild", "-x", "d.xml", "-i", "in", "-o", "out", "--bp", "b", "--compress", "rar"},
         105,
         "--compress is given 'rar', which is none of its choices: 'rezip', 'zip', '7z' or 'none'"},
        {scanWith({"--cl", "max"}),
         105,
         "--compressionlevel is given 'max', which is none of its choices: 'store', 'fast', 'normal' or 'best'"},
        {{"--config", folder, "scan"}, 103, "--config " + folder + " is a folder, not an INI file"},
        {{"--config", fifo, "scan"},
         103,
         "--config " + fifo + " is a FIFO, not an INI file: give a regular file (or a link to one)"},
        {{"scan", "--config", link},
         103,
         "--config " + link + " is a FIFO, not an INI file: give a regular file (or a link to one)"},
        {{"--config", (dir / "none.ini").string(), "scan"},
         103,
         "--config " + (dir / "none.ini").string() + " does not exist"},
    };
    for (const auto& c : cases) {
        const auto [code, message] = parseFailure(c.args);
        EXPECT_EQ(code, c.code) << c.message;
        EXPECT_EQ(message, c.message);
    }
}

// An empty INI path is an empty path, refused as every other one by the run:
// the missing options the file was to give are not the fault.
TEST(CommandLine, AnEmptyConfigPathIsLeftForTheRunToRefuse) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--config", ""}, {"--config=", "scan"}, {"scan", "--config", ""},
          {"--config", "", "scan", "--xml", "d.xml", "--rp", "r", "--bp", "b"}}) {
        CommandLine commandLine;
        EXPECT_EQ(parse(commandLine, args), -1) << args.size();
        EXPECT_EQ(commandLine.emptyPathOption(), "--config") << args.size();
    }
}

TEST(CommandLine, InitialValuesStayWhenOptionsAreNotGiven) {
    CommandLine commandLine;
    ASSERT_EQ(parse(commandLine, ScanRequired), -1);
    EXPECT_TRUE(commandLine.scanGiven());
    EXPECT_FALSE(commandLine.rebuildGiven());
    EXPECT_FALSE(commandLine.dir2datGiven());
    const ScanOptions& s = commandLine.scan;
    EXPECT_EQ(s.xml, "d.xml");
    EXPECT_EQ(s.mode, "split");
    EXPECT_EQ(s.logLevel, "info");
    EXPECT_EQ(s.compressionLevel, "best");
    EXPECT_EQ(s.compressionMethod, "deflate");
    EXPECT_EQ(s.filterMode, "");
    EXPECT_EQ(s.threads, 0u);
    EXPECT_EQ(s.chdVersion, 5);
    EXPECT_FALSE(s.sha1 || s.newScan || s.fix || s.backupAsAddPath || s.addPathRemove || s.chdVersionBadDumps);
    EXPECT_EQ(commandLine.rebuild.sha1, "input");
    EXPECT_EQ(commandLine.rebuild.useLinks, "none");
    EXPECT_EQ(commandLine.rebuild.compress, "zip");
    EXPECT_EQ(commandLine.dir2dat.threads, -1);
    EXPECT_EQ(commandLine.dir2dat.logLevel, "");
}

TEST(CommandLine, PathListsCollectEveryValueAndRepeats) {
    CommandLine commandLine;
    ASSERT_EQ(parse(commandLine, {"scan", "-x", "d.xml", "--rp", "a", "b", "c", "--bp", "bk", "--rompath", "d",
                                  "--ap", "add1", "--sp", "s1", "--ap", "add2"}),
              -1);
    EXPECT_EQ(commandLine.scan.romPaths, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(commandLine.scan.addPaths, (std::vector<std::string>{"add1", "add2"}));
    EXPECT_EQ(commandLine.scan.samplePaths, (std::vector<std::string>{"s1"}));
    EXPECT_EQ(commandLine.scan.backupPath, "bk");
}

TEST(CommandLine, SameNamesMeanDifferentOptionsPerSubcommand) {
    {
        CommandLine commandLine;
        ASSERT_EQ(parse(commandLine, {"rebuild", "-x", "d", "-i", "in1", "in2", "-o", "out", "--bp", "b", "-s",
                                      "both", "--compressiolevel", "store", "-m", "full", "--threads", "3", "-d",
                                      "-r", "-c", "7z"}),
                  -1);
        const RebuildOptions& r = commandLine.rebuild;
        EXPECT_EQ(r.sha1, "both");
        EXPECT_EQ(r.compressionLevel, "store");
        EXPECT_EQ(r.mode, "full");
        EXPECT_EQ(r.threads, 3u);
        EXPECT_EQ(r.input, (std::vector<std::string>{"in1", "in2"}));
        EXPECT_TRUE(r.deleteSources && r.recursive);
        EXPECT_EQ(r.compress, "7z");
    }
    {
        // The scan subcommand has no "--compressiolevel".
        CommandLine commandLine;
        EXPECT_EQ(parse(commandLine, scanWith({"--compressiolevel", "store"})), 109);
    }
    {
        // The rebuild's level and dir2dat's single-file flag also go by their
        // right spellings.
        CommandLine commandLine;
        ASSERT_EQ(parse(commandLine, {"rebuild", "-x", "d", "-i", "in", "-o", "out", "--bp", "b",
                                      "--compressionlevel", "fast"}),
                  -1);
        EXPECT_EQ(commandLine.rebuild.compressionLevel, "fast");
        CommandLine dir2dat;
        ASSERT_EQ(parse(dir2dat, {"dir2dat", "--singleFileMode", "-i", "in"}), -1);
        EXPECT_TRUE(dir2dat.dir2dat.singleFileMode);
    }
    {
        CommandLine commandLine;
        ASSERT_EQ(parse(commandLine, {"dir2dat", "-m", "match.xml", "--threads", "3", "--sf", "--singeFileMode",
                                      "--a0", "--lo", "--hn", "Name", "-i", "in"}),
                  -1);
        const Dir2DatOptions& d = commandLine.dir2dat;
        EXPECT_EQ(d.match, "match.xml");
        EXPECT_EQ(d.threads, 3);
        EXPECT_TRUE(d.singleFileMode && d.add0ForEmpty && d.lowercase);
        EXPECT_FALSE(d.recursive);
        EXPECT_EQ(d.hdrName, "Name");
        EXPECT_EQ(d.input, "in");
    }
}

TEST(CommandLine, OptionsOfASubcommandComeOnlyAfterItsName) {
    CommandLine commandLine;
    const int code = parse(commandLine, {"--xml", "d.xml", "scan", "--rp", "r", "--bp", "b"});
    EXPECT_NE(code, -1);
    EXPECT_NE(code, 0);
}

TEST(CommandLine, AnIniFileCanNameTheSubcommandAndItsOptions) {
    kavrin::test::TempDir dir;
    const auto ini = dir / "kavrin.ini";
    // Saved as Windows editors save UTF-8: a byte-order mark first.
    kavrin::test::writeFile(ini,
                            "\xEF\xBB\xBF[scan]\n"
                            "xml=\"d.xml\"\n"
                            "rompath=[\"r1\",\"r2\"]\n"
                            "backuppath=\"bk\"\n"
                            "mode=\"nonmerged\"\n"
                            "fix=true\n");
    CommandLine commandLine;
    ASSERT_EQ(parse(commandLine, {"--config", ini.string()}), -1);
    EXPECT_TRUE(commandLine.scanGiven());
    EXPECT_EQ(commandLine.scan.xml, "d.xml");
    EXPECT_EQ(commandLine.scan.romPaths, (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(commandLine.scan.mode, "nonmerged");
    EXPECT_TRUE(commandLine.scan.fix);
}

// An INI file with a section per subcommand: the subcommand typed runs with
// its own section's values, whatever else the file holds; with none typed,
// the file's one section names it. The sections of the others are left alone.
TEST(CommandLine, AnIniFileAppliesOnlyTheSectionOfTheSubcommandThatRuns) {
    kavrin::test::TempDir dir;
    const std::string threeSections = dir.path().string() + "/three.ini";
    kavrin::test::writeFile(threeSections,
                            "; one file for every run\n"
                            "[scan]\n"
                            "xml=\"scan.xml\"\n"
                            "rompath=[\"r1\",\n"
                            "         \"r2\"]\n"
                            "backuppath=\"bk\"\n"
                            "pattern=#FIRSTCHAR#\n"
                            "fix=true\n"
                            "\n"
                            "[rebuild]\n"
                            "xml=\"rebuild.xml\"\n"
                            "input=[\"in\"]\n"
                            "output=\"out\"\n"
                            "backuppath=\"rbk\"\n"
                            "compressionlevel=fast\n"
                            "\n"
                            "[dir2dat]\n"
                            "input=\"d2d-in\"\n"
                            "output=\"d2d.xml\"\n"
                            "singleFileMode\n");
    // The rebuild's section holds a key no rebuild has: a scan leaves it alone.
    const std::string misspeltRebuild = dir.path().string() + "/two.ini";
    kavrin::test::writeFile(misspeltRebuild,
                            "[scan]\nxml=scan.xml\nrompath=[r1, r2]\nbackuppath=bk\npattern=#FIRSTCHAR#\nfix\n\n"
                            "[rebuild]\nfoo=1\n");
    const std::string rebuildOnly = dir.path().string() + "/rebuild.ini";
    kavrin::test::writeFile(rebuildOnly,
                            "[rebuild]\nxml=rebuild.xml\ninput=[in]\noutput=out\nbackuppath=rbk\n");

    enum class Runs { Scan, Rebuild, Dir2Dat, None };
    struct Case {
        std::vector<std::string> args;
        int code;  // -1: parsed
        Runs runs;
    };
    const Case cases[] = {
        {{"--config", threeSections, "scan"}, -1, Runs::Scan},
        // The file named after the subcommand.
        {{"scan", "--config", threeSections}, -1, Runs::Scan},
        {{"--config", misspeltRebuild, "scan"}, -1, Runs::Scan},
        {{"--config", misspeltRebuild, "rebuild"}, 110, Runs::None},
        {{"--config", threeSections, "rebuild"}, -1, Runs::Rebuild},
        {{"--config", threeSections, "dir2dat"}, -1, Runs::Dir2Dat},
        // None typed: the file names three, and none is chosen for the user.
        {{"--config", threeSections}, 110, Runs::None},
        {{"--config", rebuildOnly}, -1, Runs::Rebuild},
        // The command line wins over the file.
        {{"--config", rebuildOnly, "rebuild", "-o", "typed-out"}, -1, Runs::Rebuild},
        // The file's section stays unused for another subcommand typed.
        {{"--config", rebuildOnly, "dir2dat", "-i", "x"}, -1, Runs::Dir2Dat},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        CommandLine commandLine;
        ASSERT_EQ(parse(commandLine, c.args), c.code);
        if (c.code != -1) continue;
        EXPECT_EQ(commandLine.scanGiven(), c.runs == Runs::Scan);
        EXPECT_EQ(commandLine.rebuildGiven(), c.runs == Runs::Rebuild);
        EXPECT_EQ(commandLine.dir2datGiven(), c.runs == Runs::Dir2Dat);
        const ScanOptions& s = commandLine.scan;
        const RebuildOptions& r = commandLine.rebuild;
        const Dir2DatOptions& d = commandLine.dir2dat;
        if (c.runs == Runs::Scan) {
            EXPECT_EQ(s.xml, "scan.xml");
            EXPECT_EQ(s.romPaths, (std::vector<std::string>{"r1", "r2"}));
            EXPECT_EQ(s.pattern, "#FIRSTCHAR#");
            EXPECT_TRUE(s.fix);
        } else {
            EXPECT_EQ(s.xml, "");
            EXPECT_FALSE(s.fix);
        }
        if (c.runs == Runs::Rebuild) {
            EXPECT_EQ(r.xml, "rebuild.xml");
            EXPECT_EQ(r.input, (std::vector<std::string>{"in"}));
            EXPECT_EQ(r.output, c.args.size() > 3 ? "typed-out" : "out");
            EXPECT_EQ(r.backupPath, "rbk");
        } else {
            EXPECT_EQ(r.xml, "");
            EXPECT_EQ(r.compressionLevel, "best");
        }
        if (c.runs == Runs::Dir2Dat && c.args[1] == threeSections) {
            EXPECT_EQ(d.input, "d2d-in");
            EXPECT_TRUE(d.singleFileMode);
        } else if (c.runs != Runs::Dir2Dat) {
            EXPECT_EQ(d.input, "");
            EXPECT_FALSE(d.singleFileMode);
        }
    }
}

// What the INI file can't hold is a parse error naming the file and the line.
TEST(CommandLine, AnIniFileWithAnUnknownNameOrAnUnreadableLineIsRefused) {
    kavrin::test::TempDir dir;
    struct Case {
        std::string text;
        const char* message;  // after "<file>:"
    };
    // As Notepad saves "Unicode": UTF-16 with its byte-order mark.
    std::string utf16 = "\xFF\xFE";
    for (const char c : std::string("[scan]\r\nxml=d.xml\r\n")) utf16 += std::string{c, '\0'};
    const Case cases[] = {
        {"[scan]\nxml=d.xml\n[rebiuld]\n", "3: unknown section [rebiuld]"},
        {"[scan]\nxml=d.xml\nrompaths=[r]\n", "3: unknown key 'rompaths' in section [scan]"},
        {"[scan]\nxml=d.xml\n\n; the rebuild's option\noutput=out\n", "5: unknown key 'output' in section [scan]"},
        {"xml=d.xml\n[scan]\n", "1: 'xml' stands before any section"},
        {"[scan\nxml=d.xml\n", "1: can't read '[scan'"},
        {"[scan]\n=d.xml\n", "2: can't read '=d.xml'"},
        {"[scan]\nxml=\"d.xml\n", "2: can't read the value of 'xml'"},
        {"[scan]\nxml\n", "2: 'xml' needs a value"},
        {"[scan]\nrompath=[\"a\",\n\"b\"\n", "2: the list of 'rompath' is not closed"},
        {"[scan]\nhelp\n", "2: unknown key 'help' in section [scan]"},
        // One of the two would be taken without a word.
        {"[scan]\nxml=d.xml\n\nxml=e.xml\n", "4: 'xml' is given twice in section [scan] (first at line 2)"},
        {"[scan]\nfix\nfix=true\n", "3: 'fix' is given twice in section [scan] (first at line 2)"},
        {"[scan]\nrompath=[a]\nrp=[b]\n", "3: 'rp' is given twice in section [scan] (first at line 2)"},
        {"[scan]\nxml=d.xml\n[rebuild]\n[scan]\nfix\n", "4: section [scan] is given twice (first at line 1)"},
        {utf16, "1: the file is saved as UTF-16; save it as UTF-8"},
        {utf16.substr(2), "1: the file is saved as UTF-16; save it as UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string file = dir.path().string() + "/bad.ini";
        kavrin::test::writeFile(file, c.text);
        CommandLine commandLine;
        std::vector<const char*> argv{"kavrin", "--config", file.c_str(), "scan"};
        try {
            commandLine.parse(static_cast<int>(argv.size()), argv.data());
            ADD_FAILURE() << "parsed";
        } catch (const CLI::ParseError& error) {
            EXPECT_EQ(error.get_exit_code(), 110);
            EXPECT_EQ(std::string(error.what()).rfind(file + ":" + c.message, 0), 0u) << error.what();
        }
    }
}
