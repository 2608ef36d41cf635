#include <gtest/gtest.h>

#include <string>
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
        {{"scan2"}, 106},  // reported as a missing subcommand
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
        // The scan subcommand has no "--compressiolevel"; rebuild none of "--compressionlevel".
        CommandLine commandLine;
        EXPECT_EQ(parse(commandLine, scanWith({"--compressiolevel", "store"})), 109);
    }
    {
        CommandLine commandLine;
        ASSERT_EQ(parse(commandLine, {"dir2dat", "-m", "match.xml", "--threads", "-1", "--sf", "--singeFileMode",
                                      "--a0", "--lo", "--hn", "Name", "-i", "in"}),
                  -1);
        const Dir2DatOptions& d = commandLine.dir2dat;
        EXPECT_EQ(d.match, "match.xml");
        EXPECT_EQ(d.threads, -1);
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
    kavrin::test::writeFile(ini,
                            "[scan]\n"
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
