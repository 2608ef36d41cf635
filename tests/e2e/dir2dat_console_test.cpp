// "kavrin dir2dat" as a user runs it: options over a profile of the
// settings, its messages, and a round trip through "kavrin scan".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "dir2dat/dir2dat_support.h"
#include "e2e/e2e_support.h"

namespace kavrin::test {
namespace {

class Dir2DatConsole : public ProgramTest {
protected:
    static bool hasLine(const ProgramResult& r, const std::string& line) {
        const auto lines = logLines(r.out);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // A settings file whose "Dir2Dat/UI/settingsMap" holds the profile's items.
    void writeProfile(const std::string& name, const std::string& items) {
        writeFile(dir / "bin/settings.xml", "<Settings><Dir2Dat><UI><settingsMap><item xml=\"" + name + "\">" + items +
                                                "</item></settingsMap></UI></Dir2Dat></Settings>");
    }
    static std::string item(const std::string& key, const std::string& value, const std::string& active = "1") {
        return "<item name=\"" + key + "\"><item" + (active.empty() ? "" : " active=\"" + active + "\"") + ">" + value +
               "</item></item>";
    }
};

TEST_F(Dir2DatConsole, PathProblemsAreSaidAndTheRunEndsWithTheirCode) {
    writeFile(dir / "file.bin", "f");
    struct Case {
        std::string args;
        std::string message;
        int code = 3;
    };
    const std::string fifo = (dir / "listing.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("loop.xml", dir / "loop.xml");
    const std::string longName = std::string(300, 'n') + ".xml";
    const std::vector<Case> cases{
        {"dir2dat -i roms -o loop.xml",
         "error: can't determine absolute path of " + base + "/loop.xml due to Too many levels of symbolic links"},
        {"dir2dat -i roms -o " + longName,
         "error: can't determine absolute path of " + base + "/" + longName + " due to File name too long"},
        // Refused before the match list loads, not after.
        {"dir2dat -i roms -o listing.fifo -m file.bin",
         "error: can't write " + base + "/listing.fifo due to no program reads the FIFO", 6},
        {"dir2dat -i none -o out.xml", "error: dir2dat source " + base + "/none does not exist"},
        {"dir2dat -i file.bin -o out.xml", "error: dir2dat source " + base + "/file.bin is not a folder"},
        {"dir2dat -i roms -o roms", "error: dir2dat destination " + base + "/roms is a folder"},
        {"dir2dat -i roms -o no/out.xml", "error: dir2dat destination folder " + base + "/no does not exist"},
        {"dir2dat -i roms -o file.bin -m file.bin", "error: dir2dat destination " + base + "/file.bin is the match datfile"},
        // A file the run reads, however it is named: it would be replaced.
        {"dir2dat -i roms -o roms/notes.txt",
         "error: dir2dat destination " + base + "/roms/notes.txt is a file of dir2dat source " + base + "/roms"},
        {"dir2dat -i roms -o roms/sub/deep.txt -r",
         "error: dir2dat destination " + base + "/roms/sub/deep.txt is a file of dir2dat source " + base + "/roms"},
        {"dir2dat -i roms -o notes-link.txt",
         "error: dir2dat destination " + base + "/notes-link.txt is a file of dir2dat source " + base + "/roms"},
        {"dir2dat -i roms-link -o roms/notes.txt",
         "error: dir2dat destination " + base + "/roms/notes.txt is a file of dir2dat source " + base + "/roms-link"},
    };
    writeFile(dir / "roms/notes.txt", "the user's notes");
    writeFile(dir / "roms/sub/deep.txt", "deeper notes");
    fs::create_symlink(dir / "roms/notes.txt", dir / "notes-link.txt");
    fs::create_directory_symlink(dir / "roms", dir / "roms-link");
    for (const auto& c : cases) {
        const auto r = runProgramIn(dir.path(), program, c.args);
        EXPECT_EQ(r.code, c.code) << c.args;
        const auto lines = logLines(r.out);
        ASSERT_EQ(lines.size(), 2u) << r.out;
        EXPECT_EQ(lines[0], c.message);
        EXPECT_TRUE(lines[1].starts_with(c.code == 6 ? "info: Failed, overall time" : "info: Refused, overall time"))
            << lines[1];
    }
    EXPECT_EQ(readFile(dir / "file.bin"), "f");
    EXPECT_EQ(readFile(dir / "roms/notes.txt"), "the user's notes");
    EXPECT_EQ(readFile(dir / "roms/sub/deep.txt"), "deeper notes");
    EXPECT_TRUE(fs::is_symlink(dir / "notes-link.txt"));
    // A file of the input bound on the output's name is one of its files too.
    if (run("unshare -m true 2>/dev/null") == 0) {
        writeFile(dir / "bound.xml", "");
        const int code = run("unshare -m sh -c \"mount --bind '" + (dir / "roms/notes.txt").string() + "' '" +
                             (dir / "bound.xml").string() + "' && cd '" + dir.path().string() + "' && '" +
                             program.string() + "' dir2dat -i roms -o bound.xml > bound.txt 2>&1\"");
        EXPECT_EQ(code, 3);
        const auto lines = logLines(readFile(dir / "bound.txt"));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0],
                  "error: dir2dat destination " + base + "/bound.xml is a file of dir2dat source " + base + "/roms");
        EXPECT_EQ(readFile(dir / "roms/notes.txt"), "the user's notes");
    } else {
        GTEST_LOG_(INFO) << "no bind mount here (unshare -m): the bound output is not tried";
    }
    // Where the walk does not go down, a file below is none of its own.
    EXPECT_EQ(runProgramIn(dir.path(), program, "dir2dat -i roms -o roms/sub/deep.txt").code, 0);
    // A datfile not there yet, where the walk would read it once written
    // (also through a link that leads nowhere yet), gets one answer on every
    // run: refused, and nothing is made.
    fs::create_symlink(dir / "roms/new.xml", dir / "dangling.xml");
    fs::create_symlink(dir / "roms/sub/new.xml", dir / "dangling-deep.xml");
    for (const std::string args : {"dir2dat -i roms -o roms/new.xml", "dir2dat -i roms -o dangling.xml",
                                   "dir2dat -i roms -o dangling-deep.xml -r"}) {
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE(args + ", run " + std::to_string(run));
            const auto r = runProgramIn(dir.path(), program, args);
            EXPECT_EQ(r.code, 3) << r.out;
            const auto lines = logLines(r.out);
            ASSERT_FALSE(lines.empty());
            EXPECT_TRUE(lines[0].starts_with("error: dir2dat destination " + base + "/")) << lines[0];
            EXPECT_TRUE(lines[0].ends_with(" is a file of dir2dat source " + base + "/roms")) << lines[0];
            EXPECT_FALSE(fs::exists(dir / "roms/new.xml"));
            EXPECT_FALSE(fs::exists(dir / "roms/sub/new.xml"));
        }
    }
}

// An archive that can't be opened is a place that could not be read, as an
// unreadable file is: named in one error line each, counted, and nothing is
// written (an earlier datfile stays), exit code 7. Listed as a plain file, it
// would pass for a rom of its folder and its own roms for none.
TEST_F(Dir2DatConsole, ArchivesThatCantBeOpenedAreNamedAndNothingIsWritten) {
    const std::string earlier = "<datafile>the user's earlier datfile</datafile>";
    const std::string game = "the rom of game, long enough to be a rom\n";
    makeZip(dir / "whole.zip", {{"a.bin", game}});
    const std::string zip = readFile(dir / "whole.zip");
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> files;  // below roms/
        std::string args;
    };
    const std::vector<Case> cases{
        {"a zip cut short", {{"cut.zip", zip.substr(0, 60)}}, "dir2dat -i roms -o out.xml"},
        {"a rar of garbage", {{"garbage.rar", std::string(300, '\x5a')}}, "dir2dat -i roms -o out.xml"},
        {"a rar whose signature leads nowhere", {{"signed.rar", "Rar!\x1a\x07\x01" + std::string(300, 'q')}},
         "dir2dat -i roms -o out.xml"},
        {"junk after a zip's first bytes", {{"junk.zip", zip.substr(0, 10) + std::string(200, '\x33')}},
         "dir2dat -i roms -o out.xml"},
        {"the three, with --sha1 and -r",
         {{"cut.zip", zip.substr(0, 60)},
          {"sub/garbage.rar", std::string(300, '\x5a')},
          {"junk.zip", zip.substr(0, 10) + std::string(200, '\x33')}},
         "dir2dat -i roms -o out.xml -r --addSha1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "roms");
        writeFile(dir / "roms/whole.zip", zip);
        for (const auto& [name, bytes] : c.files) writeFile(dir / "roms" / name, bytes);
        writeFile(dir / "out.xml", earlier);
        const auto r = runProgramIn(dir.path(), program, c.args);
        EXPECT_EQ(r.code, 7) << r.out;
        EXPECT_EQ(readFile(dir / "out.xml"), earlier);
        std::vector<std::string> errors;
        for (const auto& line : logLines(r.out))
            if (line.starts_with("error: ")) errors.push_back(line);
        EXPECT_EQ(errors.size(), c.files.size() + 1) << r.out;
        if (errors.empty()) continue;
        for (const auto& [name, bytes] : c.files) {
            const std::string place = base + "/roms/" + name;
            EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                                    [&](const std::string& line) {
                                        return line.find(" " + place + " due to ") != std::string::npos;
                                    }),
                      1)
                << place << "\n" << r.out;
        }
        EXPECT_EQ(errors.back(), "error: can't write " + base + "/out.xml due to " + std::to_string(c.files.size()) +
                                     " places of the source that could not be read (see the error lines above)");
    }
}

TEST_F(Dir2DatConsole, WithoutFlagsOrProfileEveryFlagIsOff) {
    writeFile(dir / "roms/top/a.bin", "a");
    writeFile(dir / "roms/B.bin", "b");
    const auto r = kavrin("dir2dat -i roms -o out.xml");
    EXPECT_TRUE(hasLine(r, "info: dir2dat start"));
    EXPECT_TRUE(hasLine(r, "info: generating datfile"));
    // Not recursive, no header, year, manufacturer or SHA-1, names as found.
    EXPECT_EQ(canonicalFile(dir / "out.xml"),
              canonicalText("<datafile><machine name=\"roms\"><description>roms</description>"
                            "<rom name=\"B.bin\" size=\"1\" crc=\"" + crcText("b") + "\"/></machine></datafile>"));
}

TEST_F(Dir2DatConsole, CommandLineWinsOverTheNamedProfile) {
    writeFile(dir / "roms/top/A.bin", "a");
    writeFile(dir / "other/x.bin", "x");
    writeFile(dir / "match.xml", "<mame><machine name=\"top\"><description>Matched</description></machine></mame>");
    // An item stored without its flag counts; one whose flag is 0 does not.
    writeProfile("p", item("Dir2Dat/input", "other", "0") + item("Dir2Dat/input", "roms", "") +
                          item("Dir2Dat/output", "profile.xml") + item("Dir2Dat/recursive", "true") +
                          item("Dir2Dat/addHeader", "true") + item("Dir2Dat/hdrName", "ProfileName") +
                          item("Dir2Dat/hdrAuthor", "ProfileAuthor") + item("Dir2Dat/addSHA1", "yes") +
                          item("Dir2Dat/matchdat", "match.xml") + item("Dir2Dat/match", "false") +
                          item("Dir2Dat/threads", "auto") + item("Dir2Dat/level", "warn"));

    auto r = kavrin("dir2dat -p p --hn CliName --lo");
    // The profile's level: nothing at info level is shown.
    EXPECT_TRUE(logLines(r.out).empty()) << r.out;
    EXPECT_EQ(canonicalFile(dir / "profile.xml"),
              canonicalText("<datafile><header><name>CliName</name><description/><category/><version/><date/>"
                            "<author>ProfileAuthor</author><email/><homepage/><url/><comment/></header>"
                            "<machine name=\"top\"><description>top</description>"
                            "<rom name=\"a.bin\" size=\"1\" crc=\"" + crcText("a") + "\"/></machine></datafile>"));

    // The command line's paths, level and match datfile; the profile's flags stay.
    r = kavrin("dir2dat -p p -i other -o cli.xml -l info -m match.xml --threads 2");
    EXPECT_TRUE(hasLine(r, "info: loading " + base + "/match.xml for data matching"));
    EXPECT_EQ(summaryOfFile(dir / "cli.xml"), std::vector<std::string>{"other description=other rom:x.bin"});

    // With "Dir2Dat/match" true the profile's match datfile is used.
    writeProfile("p", item("Dir2Dat/input", "roms") + item("Dir2Dat/output", "profile.xml") +
                          item("Dir2Dat/recursive", "true") + item("Dir2Dat/matchdat", "match.xml") +
                          item("Dir2Dat/match", "true"));
    kavrin("dir2dat -p p");
    EXPECT_EQ(summaryOfFile(dir / "profile.xml"), std::vector<std::string>{"top description=Matched rom:A.bin"});

    // A profile name settings.xml does not hold is refused, naming those it
    // holds: misspelt, it would run with none of its options.
    r = runProgramIn(dir.path(), program, "dir2dat -p nothere -i roms -o unknown.xml");
    EXPECT_EQ(r.code, 105);
    EXPECT_EQ(r.err, "dir2dat profile 'nothere' is not in " + base +
                         "/bin/settings.xml (its profiles: 'p'); nothing was written\nRun with --help for more "
                         "information.\n");
    EXPECT_FALSE(fs::exists(dir / "unknown.xml"));
}

// A collection of every kind, its datfile by dir2dat, and a scan with that
// datfile over the same folder: every set is complete.
TEST_F(Dir2DatConsole, RoundTripThroughAScanFindsEverySetComplete) {
    makeZip(dir / "roms/zipped.zip", {{"z1.bin", "zip one"}, {"sub/z2.bin", "zip two"}});
    make7z(dir / "roms/seven.7z", {{"s1.bin", "seven one"}});
    makeRar(dir / "roms/rarred.rar", {{"r1.bin", "rar one"}});
    makeFolder(dir / "roms/loose", {{"l1.bin", "loose one"}, {"l2.bin", "loose two"}});
    makeChd(dir / "roms/disky/hd.chd", std::string(4096, 'h'));

    auto r = kavrin("dir2dat -i roms -o dat.xml -r --sb --as --ah --hn Collection");
    EXPECT_TRUE(hasLine(r, "info: generating datfile"));
    EXPECT_EQ(summaryOfFile(dir / "dat.xml"),
              (std::vector<std::string>{"disky description=disky disk:hd",
                                        "loose description=loose rom:l1.bin rom:l2.bin",
                                        "rarred description=rarred rom:r1.bin", "seven description=seven rom:s1.bin",
                                        "zipped description=zipped rom:sub/z2.bin rom:z1.bin"}));
    pugi::xml_document dat;
    ASSERT_TRUE(dat.load_file((dir / "dat.xml").c_str()));
    for (auto rom : dat.select_nodes("//rom")) EXPECT_EQ(std::string(rom.node().attribute("sha1").value()).size(), 40u);

    r = kavrin("scan --xml dat.xml --rp roms --bp backup --sha1");
    EXPECT_TRUE(hasLine(r, "info: 5 complete, 0 empty machines")) << r.out;
    EXPECT_FALSE(fs::exists(dir / "bin/fixdats/dat.xml"));
}

// The datfile is written where its path leads, as a shell's redirection
// writes: through a link to the file it ends at (the link stays), into a
// FIFO as a stream, into a device that stays the device.
TEST_F(Dir2DatConsole, TheDatfileGoesWhereItsPathLeads) {
    writeFile(dir / "roms/a.bin", "a");
    const std::string datfile = "<rom name=\"a.bin\" size=\"1\" crc=\"" + crcText("a") + "\"";

    writeFile(dir / "real/real.xml", "the earlier datfile");
    fs::create_symlink("real/real.xml", dir / "link.xml");
    auto r = kavrin("dir2dat -i roms -o link.xml");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(fs::is_symlink(dir / "link.xml"));
    EXPECT_NE(readFile(dir / "real/real.xml").find(datfile), std::string::npos) << readFile(dir / "real/real.xml");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), fs::directory_iterator()), 1);  // no temporary left

    // A reader holds the FIFO open: the datfile waits in it.
    ASSERT_EQ(::mkfifo((dir / "out.fifo").c_str(), 0600), 0);
    const int reader = ::open((dir / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    r = kavrin("dir2dat -i roms -o out.fifo");
    std::string streamed(65536, '\0');
    const ssize_t got = ::read(reader, streamed.data(), streamed.size());
    ::close(reader);
    EXPECT_EQ(r.code, 0) << r.out;
    ASSERT_GT(got, 0);
    streamed.resize(static_cast<std::size_t>(got));
    EXPECT_NE(streamed.find(datfile), std::string::npos) << streamed;
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "out.fifo")));

    // As "/dev/stdout" is a link to the process's own output.
    fs::create_symlink("/dev/null", dir / "null.xml");
    r = kavrin("dir2dat -i roms -o null.xml");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(fs::is_symlink(dir / "null.xml"));
    EXPECT_TRUE(fs::is_character_file(fs::status("/dev/null")));
}

// A name that is not UTF-8 is written one to one, escaped as the log writes
// it, apart from a name holding the very characters of its escape; a scan
// with the datfile finds both files where they are.
TEST_F(Dir2DatConsole, NamesThatAreNoUtf8AreWrittenOneToOne) {
    writeFile(dir / "coll/set/caf\xe9.bin", "latin-1 name");
    writeFile(dir / "coll/set/caf\\xE9.bin", "the characters of an escape");
    writeFile(dir / "coll/set/back\\slash.bin", "a backslash that begins no escape");
    auto r = kavrin("dir2dat -i coll/set -o dat.xml");
    EXPECT_EQ(r.code, 0) << r.out;
    const std::string text = readFile(dir / "dat.xml");
    for (const char* written : {R"(name="caf\xE9.bin")", R"(name="caf\\xE9.bin")", R"(name="back\slash.bin")"})
        EXPECT_NE(text.find(written), std::string::npos) << written << "\n" << text;

    r = kavrin("scan --xml dat.xml --rp coll --bp backup");
    EXPECT_TRUE(hasLine(r, "info: 1 complete, 0 empty machines")) << r.out;
    EXPECT_FALSE(fs::exists(dir / "bin/fixdats/dat.xml"));
    // The result the next scan reuses reads back the same way.
    r = kavrin("scan --xml dat.xml --rp coll --bp backup");
    EXPECT_TRUE(hasLine(r, "info: 1 complete, 0 empty machines")) << r.out;
}

// A datfile names files as they stand on disk: one made by hand, which
// holds no escapes, and one of dir2dat, which says it does. A set whose
// name holds a backslash keeps it. Each scans complete and a fix is idle.
TEST_F(Dir2DatConsole, DatfilesNameTheFilesAsTheyStand) {
    auto files = [this] {
        std::set<std::string> out;
        for (auto name : {"roms", "backup"})
            for (const auto& entry : fs::recursive_directory_iterator(dir / name))
                out.insert(fs::relative(entry.path(), dir.path()).string() +
                           (entry.is_regular_file() ? " " + readFile(entry.path()) : "/"));
        return out;
    };
    // Another tool's datfile: "x\x41.bin" and "c\\d.bin" are those very names.
    writeFile(dir / "roms/hand/x\\x41.bin", "x");
    writeFile(dir / "roms/hand/c\\\\d.bin", "c");
    writeFile(dir / "hand.xml",
              "<mame>" + machineXml("hand", romXml("x\\x41.bin", "x") + romXml("c\\\\d.bin", "c")) + "</mame>");
    const auto before = files();
    auto r = kavrin("scan --xml hand.xml --rp roms --bp backup --fix");
    EXPECT_TRUE(hasLine(r, "info: 1 complete, 0 empty machines")) << r.out;
    EXPECT_EQ(files(), before);

    // Sets named with a backslash, a folder and a zip, written by dir2dat.
    fs::remove_all(dir / "roms/hand");
    writeFile(dir / "roms/bs\\x41set/a.bin", "a");
    writeFile(dir / "roms/bs\\plain/b.bin", "b");
    writeFile(dir / "z.bin", "z");
    ASSERT_EQ(std::system(("cd '" + dir.path().string() + "' && zip -q 'roms/zs\\x.zip' z.bin && rm z.bin").c_str()), 0);
    r = kavrin("dir2dat -r -i roms -o dat.xml");
    EXPECT_NE(readFile(dir / "dat.xml").find("<!-- names escaped by kavrin -->"), std::string::npos);
    const auto sets = files();
    r = kavrin("scan --xml dat.xml --rp roms --bp backup --fix");
    EXPECT_TRUE(hasLine(r, "info: 3 complete, 0 empty machines")) << r.out;
    EXPECT_EQ(r.out.find("changed machine name"), std::string::npos) << r.out;
    EXPECT_EQ(files(), sets);
}

}  // namespace
}  // namespace kavrin::test
