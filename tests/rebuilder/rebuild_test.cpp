// Rebuilds into an empty destination: sources of every kind, the merge
// modes, the output formats, links, the SHA-1 modes, patterns, the source
// walk, the statistics, and the destination names that must stay inside.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "foundation/archives/zip/zip_reader.h"
#include "foundation/files/safe_paths.h"
#include "foundation/run/folder_locks.h"
#include "rebuilder/rebuild_support.h"
#include "support/scoped_environment.h"

namespace kavrin::test {
namespace {

using Tree = std::set<std::string>;

const Tree SplitZip{"c.zip/c1=C", "p.zip/p1=A", "p.zip/p2=B", "s.zip/s1=D", "s/sd.chd=chd"};

class Rebuild : public RebuildTest {
protected:
    // The disk image lies in in/ unless a case puts it elsewhere.
    std::string diskImage(const std::string& where = "in/disk.chd") {
        return makeChd(dir / where, std::string(4096, 'd'));
    }
    static std::vector<std::uint16_t> zipMethods(const fs::path& path) {
        zip::ZipReader reader(path);
        std::vector<std::uint16_t> methods;
        for (const auto& m : reader.members()) methods.push_back(m.method);
        return methods;
    }
};

TEST_F(Rebuild, SourcesOfEveryKind) {
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const std::vector<Case> cases{
        {"loose files", [&] { looseFiles("in", "ABCD"); }},
        {"zip", [&] { makeZip(dir / "in/all.zip", members("ABCD")); }},
        {"7z", [&] { make7z(dir / "in/all.7z", members("ABCD")); }},
        {"stored rar", [&] { makeRar(dir / "in/all.rar", members("ABCD")); }},
        {"zip inside a zip",
         [&] {
             makeZip(dir / "stage/inner.zip", members("AB"));
             auto outer = members("CD");
             outer.emplace_back("inner.zip", readFile(dir / "stage/inner.zip"));
             makeZip(dir / "in/outer.zip", outer);
         }},
        {"mixed", [&] {
             looseFiles("in", "A");
             make7z(dir / "in/b.7z", members("B"));
             makeRar(dir / "in/c.rar", members("C"));
             makeZip(dir / "in/d.zip", members("D"));
         }}};
    for (const auto& c : cases) {
        reset();
        c.make();
        const auto sha1 = diskImage();
        ASSERT_TRUE(rebuild(familyDat(sha1))) << c.name;
        EXPECT_EQ(tree(), SplitZip) << c.name;
        EXPECT_TRUE(errorLines().empty()) << c.name;
    }
}

TEST_F(Rebuild, MergeModes) {
    struct Case {
        const char* mode;
        Tree expected;
    };
    const std::vector<Case> cases{
        {"split", SplitZip},
        {"full", {"p.zip/c/c1=C", "p.zip/p1=A", "p.zip/p2=B", "s.zip/s1=D", "s/sd.chd=chd"}},
        {"nonmerged", {"c.zip/c1=C", "c.zip/p1=A", "p.zip/p1=A", "p.zip/p2=B", "s.zip/s1=D", "s/sd.chd=chd"}},
        // The parent's roms go into a folder of the clone's archive.
        {"standalone", {"c.zip/c1=C", "c.zip/p/p1=A", "p.zip/p1=A", "p.zip/p2=B", "s.zip/s1=D", "s/sd.chd=chd"}},
    };
    for (const auto& c : cases) {
        reset();
        looseFiles("in", "ABCD");
        Options o;
        o.mode = c.mode;
        ASSERT_TRUE(rebuild(familyDat(diskImage()), o)) << c.mode;
        EXPECT_EQ(tree(), c.expected) << c.mode;
    }
}

TEST_F(Rebuild, OutputFormats) {
    const Tree folders{"c/c1=C", "p/p1=A", "p/p2=B", "s/s1=D", "s/sd.chd=chd"};
    struct Case {
        const char* compress;
        const char* method;
        Tree expected;
        std::uint16_t zipMethod;  // of every member of p.zip; 0 when there is none
    };
    const std::vector<Case> cases{
        {"zip", "deflate", SplitZip, zip::kMethodStore},  // copied as they were stored
        {"zip", "zstd", SplitZip, zip::kMethodZstd},
        {"rezip", "deflate", SplitZip, zip::kMethodDeflate},
        {"7z", "deflate", {"c.7z/c1=C", "p.7z/p1=A", "p.7z/p2=B", "s.7z/s1=D", "s/sd.chd=chd"}, 0},
        {"none", "deflate", folders, 0},
    };
    for (const auto& c : cases) {
        reset();
        // p's roms come from a zip whose members are stored, the others loose.
        ArchiveZip stored(dir / "in/stored.zip", log.logger);
        stored.setCompressionLevel("store");
        makeArchive(stored, members("AB"));
        looseFiles("in", "CD");
        Options o;
        o.compress = c.compress;
        o.method = c.method;
        ASSERT_TRUE(rebuild(familyDat(diskImage()), o)) << c.compress;
        EXPECT_EQ(tree(), c.expected) << c.compress << " " << c.method;
        if (c.zipMethod || std::string(c.compress) == "zip") {
            EXPECT_EQ(zipMethods(dir / "out/p.zip"), (std::vector<std::uint16_t>{c.zipMethod, c.zipMethod}))
                << c.compress << " " << c.method;
        }
    }
}

// Members compressed side by side are written in their order: the archives
// are the same bytes whatever the thread count.
TEST_F(Rebuild, SameArchivesOnOneThreadOrMany) {
    std::string dat = "<mame>";
    std::uint32_t x = 7;
    for (int set = 0; set < 3; ++set) {
        const std::string name = "set" + std::to_string(set);
        dat += "<machine name=\"" + name + "\"><description>" + name + "</description>";
        for (int rom = 0; rom < 6; ++rom) {
            // One member of each set does not shrink and is stored.
            std::string data;
            while (data.size() < 20000u + 30000u * static_cast<unsigned>(rom)) {
                x = x * 1103515245u + 12345u;
                data += rom == 2 ? std::string(1, static_cast<char>(x >> 16)) : std::to_string(x % 977) + ",";
            }
            const std::string romName = name + "_" + std::to_string(rom) + ".bin";
            dat += romXml(romName, data);
            writeFile(dir / "in" / name / romName, data);
        }
        dat += "</machine>";
    }
    dat += "</mame>";
    for (const char* compress : {"zip", "7z"}) {
        for (const char* threads : {"1", "8"}) {
            Options o;
            o.compress = compress;
            o.recursive = true;
            auto& r = makeRebuilder(dat, o, {"in"}, std::string("out-") + compress + threads);
            ASSERT_TRUE(pathsAccepted);
            r.setThreads(threads);
            r.rebuild();
            std::error_code ec;
            fs::current_path(previous, ec);
        }
        for (int set = 0; set < 3; ++set) {
            const std::string archive = "set" + std::to_string(set) + "." + compress;
            const auto one = readFile(dir / (std::string("out-") + compress + "1") / archive);
            EXPECT_FALSE(one.empty()) << archive;
            EXPECT_EQ(one, readFile(dir / (std::string("out-") + compress + "8") / archive)) << archive;
        }
        EXPECT_EQ(tree(std::string("out-") + compress + "8").size(), 18u) << compress;
    }
}

TEST_F(Rebuild, LinksForPlainFolders) {
    for (const std::string links : {"hard", "sym"}) {
        reset();
        looseFiles("in", "ABD");
        make7z(dir / "in/c.7z", members("C"));  // an archive member can only be unpacked
        Options o;
        o.compress = "none";
        o.links = links;
        ASSERT_TRUE(rebuild(familyDat(diskImage()), o)) << links;
        const bool sym = links == "sym";
        const std::string at = sym ? "@" : "";
        EXPECT_EQ(tree(), (Tree{"c/c1=C", "p/p1" + at + "=A", "p/p2" + at + "=B", "s/s1" + at + "=D",
                                sym ? "s/sd.chd@=?" : "s/sd.chd=chd"}))
            << links;
        struct stat source {}, target {};
        ASSERT_EQ(::stat((dir / "in/A.bin").c_str(), &source), 0);
        ASSERT_EQ(::stat((dir / "out/p/p1").c_str(), &target), 0);
        EXPECT_EQ(source.st_ino, target.st_ino) << links;
        EXPECT_EQ(fs::is_symlink(dir / "out/p/p1"), sym);
        EXPECT_FALSE(fs::is_symlink(dir / "out/c/c1"));
    }
}

// One loose file that three sets each need: every set gets its link in one
// run, the source keeps its times (nothing is set through a link), and a
// second run finds every link in place and changes nothing.
TEST_F(Rebuild, OneSourceLinkedIntoThreeSetsInOneRun) {
    std::string dat = "<mame>";
    for (const char* set : {"s1", "s2", "s3"})
        dat += std::string("<machine name=\"") + set + "\"><description>" + set + "</description>" +
               romXml("a.bin", content("A")) + "</machine>";
    dat += "</mame>";
    struct Case {
        std::string links;
        Tree after;
    };
    const std::vector<Case> cases{
        {"hard", {"s1/a.bin=A", "s2/a.bin=A", "s3/a.bin=A"}},
        {"sym", {"s1/a.bin@=A", "s2/a.bin@=A", "s3/a.bin@=A"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.links);
        reset();
        looseFiles("in", "A");
        // A time in the past, that any time set by the run would change.
        const auto then = fs::file_time_type::clock::now() - std::chrono::hours(48);
        fs::last_write_time(dir / "in/A.bin", then);
        Options o;
        o.compress = "none";
        o.links = c.links;
        std::vector<std::uint64_t> inodes;
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            log.sink->clear();
            auto& r = makeRebuilder(dat, o);
            ASSERT_TRUE(pathsAccepted);
            EXPECT_EQ(r.rebuild(), RunOutcome::Ran);
            std::error_code ec;
            fs::current_path(previous, ec);
            EXPECT_EQ(errorLines(), std::vector<std::string>{});
            EXPECT_EQ(tree(), c.after);
            EXPECT_EQ(fs::last_write_time(dir / "in/A.bin"), then);
            std::vector<std::uint64_t> now;
            for (const char* set : {"s1", "s2", "s3"}) {
                struct stat info {};
                EXPECT_EQ(::lstat((dir / "out" / set / "a.bin").c_str(), &info), 0) << set;
                now.push_back(static_cast<std::uint64_t>(info.st_ino));
            }
            // The second run leaves the links of the first as they are.
            if (run == 1) {
                EXPECT_EQ(now, inodes);
            }
            inodes = now;
        }
    }
}

// A disk image or archive found inside an archive exists only unpacked in the
// temporary folder, which goes at the end of the run: a symbolic link to it
// would point at nothing then, so it is copied; a hard link keeps its data.
TEST_F(Rebuild, NothingLinksIntoTheTemporaryFolder) {
    struct Case {
        std::string links;
        std::string compress;
        Tree after;
    };
    const std::vector<Case> cases{
        {"sym", "none", {"p/p1=A", "p/p2=B", "s/s1@=D", "s/sd.chd=chd"}},
        {"hard", "none", {"p/p1=A", "p/p2=B", "s/s1=D", "s/sd.chd=chd"}},
        {"sym", "zip", {"p.zip/p1=A", "p.zip/p2=B", "s.zip/s1=D", "s/sd.chd=chd"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.links + " " + c.compress);
        reset();
        // The disk image and p's whole zip each lie in a 7z; s1 lies loose.
        const auto sha1 = diskImage("stage/sd.chd");
        makeZip(dir / "stage/p.zip", {{"p1", content("A")}, {"p2", content("B")}});
        looseFiles("in", "D");
        make7z(dir / "in/sd.7z", {{"sd.chd", readFile(dir / "stage/sd.chd")}});
        make7z(dir / "in/p.7z", {{"p.zip", readFile(dir / "stage/p.zip")}});
        Options o;
        o.compress = c.compress;
        o.links = c.links;
        ASSERT_TRUE(rebuild(familyDat(sha1), o));
        settings->removeTempFolder(ModuleRebuilder, log.logger);
        EXPECT_EQ(tree(), c.after);
        EXPECT_EQ(errorLines(), std::vector<std::string>{});
    }
}

// Neither the configured nor the system's temporary folder can be used: the
// members of 7z sources are unpacked into a folder of the run's own in the
// user's cache folder, each archive written side by side in a folder of its
// own. Where that can't be made either, the run is refused before any change.
TEST_F(Rebuild, SevenZipRebuildWithAnUnusableTemporaryFolder) {
    ScopedEnvironment tmpdir("TMPDIR", (dir / "no-such-folder").string());
    ScopedEnvironment cache("XDG_CACHE_HOME", "");
    writeFile(dir / "a-file", "x");
    for (const bool cacheUsable : {true, false}) {
        SCOPED_TRACE(cacheUsable ? "cache folder" : "no folder at all");
        reset();
        cache.set((dir / (cacheUsable ? "cache" : "a-file")).string());
        // Every rom of every set from one 7z: a member taken from another
        // set's unpacked files shows.
        make7z(dir / "in/src.7z", members("ABCDE"));
        std::string dat = "<mame>";
        for (char c : std::string("ABCDE"))
            dat += std::string("<machine name=\"set") + c + "\"><description>" + c + "</description>" +
                   romXml(std::string(1, c) + ".bin", content(std::string(1, c))) + "</machine>";
        dat += "</mame>";
        Options o;
        o.compress = "7z";
        tempFolder = "no-such-temp";
        auto& r = makeRebuilder(dat, o);
        tempFolder = "tmp";
        EXPECT_EQ(pathsAccepted, cacheUsable);
        if (pathsAccepted) {
            r.setThreads("4");
            EXPECT_EQ(r.rebuild(), RunOutcome::Ran);
            std::error_code ec;
            fs::current_path(previous, ec);
            EXPECT_EQ(errorLines(), std::vector<std::string>{});
            EXPECT_EQ(tree(), (Tree{"setA.7z/A.bin=A", "setB.7z/B.bin=B", "setC.7z/C.bin=C", "setD.7z/D.bin=D",
                                    "setE.7z/E.bin=E"}));
        } else {
            EXPECT_EQ(tree(), Tree{});
            const auto errors = errorLines();
            EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& line) {
                return line.starts_with("rebuilder can't run without a temporary folder");
            })) << ::testing::PrintToString(errors);
        }
        EXPECT_TRUE(fs::exists(dir / "in/src.7z"));
        EXPECT_FALSE(fs::exists(getExeFolder() / "_vexal_"));
        settings->removeTempFolder(ModuleRebuilder, log.logger);
    }
}

// Two roms of one size and CRC32 with different SHA-1s.
TEST_F(Rebuild, Sha1ModesWhereTwoRomsShareCrcAndSize) {
    const std::string first = forgeCrc("first twin, same crc", 0x12345678u);
    const std::string second = forgeCrc("other twin, same crc", 0x12345678u);
    ASSERT_EQ(crcText(first), crcText(second));
    extraContents = {{"F", first}, {"G", second}};
    // Only the first twin is needed; the source holds only the second.
    const std::string oneTwin =
        "<mame><machine name=\"q\"><description>q</description>" + romXml("q1", first) + "</machine></mame>";
    // Both twins are needed: their CRC is ambiguous, so the SHA-1 decides in every mode.
    const std::string bothTwins = "<mame><machine name=\"q\"><description>q</description>" + romXml("q1", first) +
                                  "</machine><machine name=\"r\"><description>r</description>" +
                                  romXml("r1", second) + "</machine></mame>";
    struct Case {
        const char* sha1;
        bool ambiguous;
        bool zipped;
        Tree expected;
    };
    const Tree wrong{"q.zip/q1=G"};
    const Tree right{"r.zip/r1=G"};
    const std::vector<Case> cases{
        {"none", false, false, wrong},  {"output", false, false, wrong}, {"input", false, false, {}},
        {"both", false, false, {}},     {"input", false, true, {}},      {"none", false, true, wrong},
        {"both", false, true, {}},      {"none", true, false, right},    {"output", true, true, right},
        {"input", true, true, right},
    };
    for (const auto& c : cases) {
        reset();
        if (c.zipped)
            makeZip(dir / "in/twin.zip", {{"twin.bin", second}, {"other.bin", "no rom"}});
        else
            writeFile(dir / "in/twin.bin", second);
        Options o;
        o.sha1 = c.sha1;
        ASSERT_TRUE(rebuild(c.ambiguous ? bothTwins : oneTwin, o));
        EXPECT_EQ(tree(), c.expected) << c.sha1 << (c.ambiguous ? " ambiguous" : "") << (c.zipped ? " zipped" : "");
    }
}

TEST_F(Rebuild, PatternAndSourceWalk) {
    looseFiles("in", "AB");
    looseFiles("in/deeper", "CD");
    const auto sha1 = diskImage("in/deeper/disk.chd");
    Options o;
    o.pattern = "#FIRSTCHAR#/x:y";
    ASSERT_TRUE(rebuild(familyDat(sha1), o));
    EXPECT_EQ(tree(), (Tree{"p/x-y/p.zip/p1=A", "p/x-y/p.zip/p2=B"}));
    EXPECT_EQ(rebuilder->sourceFolders, std::vector<fs::path>{dir / "in/deeper"});

    reset();
    looseFiles("in", "AB");
    looseFiles("in/deeper", "CD");
    diskImage("in/deeper/disk.chd");
    o.recursive = true;
    ASSERT_TRUE(rebuild(familyDat(sha1), o));
    EXPECT_EQ(tree(), (Tree{"c/x-y/c.zip/c1=C", "p/x-y/p.zip/p1=A", "p/x-y/p.zip/p2=B", "s/x-y/s.zip/s1=D",
                            "s/x-y/s/sd.chd=chd"}));
}

TEST_F(Rebuild, StatisticsAndStageLines) {
    looseFiles("in", "ABCD");
    writeFile(dir / "in/junk.bin", "nothing anybody needs");
    diskImage();
    makeChd(dir / "in/other.chd", std::string(4096, 'o'));
    ASSERT_TRUE(rebuild(familyDat(diskImage())));
    auto lines = infoLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("rebuild end, took ")) << lines.back();
    lines.pop_back();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "rebuild summary: 3 sets written complete, 0 written incomplete, 0 archives copied whole, 0 "
                            "changes failed");
    lines.pop_back();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "building split view, rebuilder map and destination patterns",
                         "3 split merged machines selected",
                         "rebuild start",
                         "analyzing rebuilder source " + path("in") + ", please be patient",
                         "analyzing rebuilder destination " + path("out") + ", please be patient",
                         "optimizing",
                         "4 files can be rebuilt to 4 roms",
                         "1 files can be rebuilt to 1 chds",
                         "rebuilding files, please be patient",
                         "finalizing and cleaning up",
                     }));
    EXPECT_TRUE(log.sink->contains(spdlog::level::trace, path("in/junk.bin") + " no match"));
    EXPECT_TRUE(log.sink->contains(spdlog::level::trace, path("in/A.bin") + " 1 match"));
    // The clean-up lets the records go.
    EXPECT_TRUE(rebuilder->matchedFiles.empty());
    EXPECT_TRUE(rebuilder->destinationFiles.empty());
}

// A member named after a rom that holds another rom's data is no reason to
// copy its archive whole; an archive whose every member is the rom of its
// own name is.
TEST_F(Rebuild, WholeArchiveCandidatesNeedEveryMemberUnderItsOwnName) {
    makeZip(dir / "in/swapped.zip", {{"p1", content("B")}, {"p2", content("A")}});
    ASSERT_TRUE(rebuild(familyDat(std::string(40, '0'))));
    EXPECT_TRUE(rebuilder->wholeCopies.empty());
    EXPECT_EQ(tree(), (Tree{"p.zip/p1=A", "p.zip/p2=B"}));

    reset();
    makeZip(dir / "in/exact.zip", {{"p1", content("A")}, {"p2", content("B")}});
    ASSERT_TRUE(rebuild(familyDat(std::string(40, '0'))));
    ASSERT_EQ(rebuilder->wholeCopies.size(), 1u);
    EXPECT_EQ(rebuilder->wholeCopies.begin()->second,
              (std::vector<std::pair<std::string, std::string>>{{path("in/exact.zip"), path("out/p.zip")}}));
    EXPECT_EQ(tree(), (Tree{"p.zip/p1=A", "p.zip/p2=B"}));
}

// Destination names are exact: two sets whose names differ only in letter
// case are two folders.
TEST_F(Rebuild, SetNamesDifferingOnlyInCaseAreTwoSets) {
    looseFiles("in", "AB");
    const std::string dat = "<mame><machine name=\"Game\"><description>G</description>" + romXml("a", content("A")) +
                            "</machine><machine name=\"game\"><description>g</description>" +
                            romXml("b", content("B")) + "</machine></mame>";
    Options o;
    o.compress = "none";
    ASSERT_TRUE(rebuild(dat, o));
    EXPECT_EQ(tree(), (Tree{"Game/a=A", "game/b=B"}));
}

// A "\" in a rom name is a character of the name, in folder sets as in
// archives; only "/" makes a subfolder.
TEST_F(Rebuild, BackslashesInRomNamesStayInTheNameInEveryForm) {
    looseFiles("in", "AB");
    const std::string dat = "<mame><machine name=\"g\"><description>g</description>" +
                            romXml("sub\\a.bin", content("A")) + romXml("b.bin", content("B")) + "</machine></mame>";
    for (const std::string compress : {"none", "zip", "7z"}) {
        SCOPED_TRACE(compress);
        for (auto name : {"out", "backup"}) {
            fs::remove_all(dir / name);
            fs::create_directories(dir / name);
        }
        Options o;
        o.compress = compress;
        ASSERT_TRUE(rebuild(dat, o));
        const std::string set = compress == "none" ? "g" : "g." + compress;
        EXPECT_EQ(tree(), (Tree{set + "/b.bin=B", set + "/sub\\a.bin=A"}));
    }
}

TEST_F(Rebuild, NamesNeverLeadOutsideTheDestination) {
    looseFiles("in", "AB");
    const std::string dat = "<mame><machine name=\"../up\"><description>u</description>" +
                            romXml("../../a", content("A")) + romXml("/abs/b", content("B")) + "</machine></mame>";
    for (const std::string compress : {"zip", "none"}) {
        reset();
        looseFiles("in", "AB");
        Options o;
        o.compress = compress;
        ASSERT_TRUE(rebuild(dat, o));
        // The names come cleaned: no climbing part, no root.
        const std::string set = compress == "zip" ? "out/..-up.zip" : "out/..-up";
        // Only the run's own temporary folder (its lock file) is there beside them.
        Tree all = tree(""), outside;
        for (const auto& entry : all)
            if (!entry.starts_with("tmp/kavrin-")) outside.insert(outside.end(), entry);
        EXPECT_EQ(outside, (Tree{"in/A.bin=A", "in/B.bin=B", set + "/a=A", set + "/abs/b=B"})) << compress;
    }
    // A pattern that climbs out is refused for every target.
    reset();
    looseFiles("in", "AB");
    Options o;
    o.pattern = "../escape";
    ASSERT_TRUE(rebuild(familyDat(std::string(40, '0')), o));
    EXPECT_FALSE(fs::exists(dir / "escape"));
    EXPECT_TRUE(tree().empty());
    EXPECT_FALSE(errorLines().empty());
    // The run ends before it takes the sources' listing: nothing is said of them.
    for (const auto& line : infoLines()) EXPECT_FALSE(line.starts_with("analyzing rebuilder source")) << line;
}

// Locked and listed ahead while the caller loads the datfile: the run
// holds the folders from then on and takes the listing over; folders set
// anew since are locked and listed by the run itself.
TEST_F(Rebuild, FoldersLockedAndListedAheadServeTheRunTheyWereTakenFor) {
    const std::string dat = familyDat(std::string(40, '0'));
    looseFiles("other", "D");
    for (const bool setAnew : {false, true}) {
        SCOPED_TRACE(setAnew ? "set anew" : "as taken");
        reset();
        looseFiles("in", "AB");
        auto& r = makeRebuilder(dat, {});
        ASSERT_TRUE(pathsAccepted);
        r.setDatFile(nullptr);
        r.beginAhead();
        // Held from now on: another run can't have the destination.
        FolderLocks other;
        std::string failure;
        EXPECT_FALSE(other.acquire({{dir / "out", FolderAccess::Read}}, failure));
        r.setDatFile(datFile);
        if (setAnew) {
            ASSERT_TRUE(r.setPaths({path("other")}, path("out"), path("backup"), dir.path()));
        }
        r.rebuild();
        EXPECT_TRUE(errorLines().empty());
        EXPECT_EQ(tree(), setAnew ? (Tree{"s.zip/s1=D"}) : (Tree{"p.zip/p1=A", "p.zip/p2=B"}));
        // Given back with the run.
        EXPECT_TRUE(other.acquire({{dir / "out", FolderAccess::Read}}, failure)) << failure;
        other.release();
    }
}

// Loose files compressed while the datfile loads are written as they are
// matched: one rewritten after it was compressed and before it was hashed
// is written as it was hashed. Into a destination that holds anything,
// nothing is compressed before the datfile says what is wanted.
TEST_F(Rebuild, LooseFilesCompressedWhileTheDatfileLoadsAreWrittenAsMatched) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core compresses on the writing thread";
    const std::string dat = familyDat(std::string(40, '0'));
    for (const bool destinationUsed : {false, true}) {
        SCOPED_TRACE(destinationUsed ? "destination used" : "destination empty");
        reset();
        writeFile(dir / "in" / "A.bin", content("D"));
        looseFiles("in", "B");
        if (destinationUsed) writeFile(dir / "out" / "notes.txt", "x");
        auto& r = makeRebuilder(dat, {});
        ASSERT_TRUE(pathsAccepted);
        r.setThreads("2");
        r.setDatFile(nullptr);
        std::vector<fs::path> compressedAhead;
        r.afterCompressingAhead = [&](const std::vector<fs::path>& files) {
            compressedAhead = files;
            writeFile(dir / "in" / "A.bin", content("A"));
        };
        r.beginAhead();
        r.setDatFile(datFile);
        r.rebuild();
        const std::vector<fs::path> expected =
            destinationUsed ? std::vector<fs::path>{} : std::vector<fs::path>{path("in/A.bin"), path("in/B.bin")};
        EXPECT_EQ(compressedAhead, expected);
        EXPECT_TRUE(errorLines().empty());
        EXPECT_EQ(tree(), destinationUsed ? (Tree{"notes.txt=?", "p.zip/p2=B", "s.zip/s1=D"})
                                          : (Tree{"p.zip/p1=A", "p.zip/p2=B"}));
    }
}

// The loose files compressed while the datfile loads are the first by
// path, found folder by folder before the whole listing: plain files of
// 4 MiB at most, not the lock, below linked folders or (without -r) in
// subfolders.
TEST_F(Rebuild, TheFirstLooseFilesByPathAreCompressedBeforeTheListing) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core compresses on the writing thread";
    for (const bool recursive : {true, false}) {
        SCOPED_TRACE(recursive ? "recursive" : "flat");
        reset();
        looseFiles("in/b", "B");
        looseFiles("in/a", "A");
        looseFiles("in/a/sub", "C");
        writeFile(dir / "in/Z.bin", "z");
        writeFile(dir / "elsewhere/E.bin", "e");
        makeZip(dir / "in/a.zip", members("D"));
        writeFile(dir / "in" / std::string(FolderLockFileName), "");
        writeFile(dir / "in/big.bin", "");
        fs::resize_file(dir / "in/big.bin", (4u << 20) + 1);
        fs::create_directory_symlink(dir / "elsewhere", dir / "in/link");
        Options o;
        o.recursive = recursive;
        auto& r = makeRebuilder(familyDat(std::string(40, '0')), o);
        ASSERT_TRUE(pathsAccepted);
        r.setThreads("2");
        std::vector<fs::path> compressedAhead;
        r.afterCompressingAhead = [&](const std::vector<fs::path>& files) { compressedAhead = files; };
        r.beginAhead();
        r.rebuild();
        const std::vector<fs::path> expected =
            recursive ? std::vector<fs::path>{path("in/Z.bin"), path("in/a/A.bin"), path("in/a/sub/C.bin"),
                                              path("in/b/B.bin")}
                      : std::vector<fs::path>{path("in/Z.bin")};
        EXPECT_EQ(compressedAhead, expected);
    }
}

// A folder link below the destination that leads out refuses every member
// of its set, one error each; the sets around it are written. A link at a
// set's archive name is a name of the user's: the set's archive replaces the
// link, and what it led to stays as it was.
TEST_F(Rebuild, ALinkLeadingOutOfTheDestinationRefusesEveryMemberOfItsSet) {
    const std::string dat = "<mame><machine name=\"a\"><description>a</description>" + romXml("a1", content("A")) +
                            "</machine><machine name=\"p\"><description>p</description>" + romXml("p1", content("B")) +
                            romXml("p2", content("C")) + "</machine><machine name=\"q\"><description>q</description>" +
                            romXml("q1", content("D")) + "</machine></mame>";
    for (const std::string compress : {"zip", "none"}) {
        SCOPED_TRACE(compress);
        reset();
        fs::remove_all(dir / "elsewhere");
        fs::create_directories(dir / "elsewhere");
        looseFiles("in", "ABCD");
        // The link leads to a folder, or to an archive of other content.
        const bool zip = compress == "zip";
        const std::string set = zip ? "p.zip" : "p";
        if (zip)
            makeZip(dir / "elsewhere" / set, members("E"));
        else
            fs::create_directories(dir / "elsewhere" / set);
        fs::create_symlink(dir / "elsewhere" / set, dir / "out" / set);
        const Tree before = tree("elsewhere");
        Options o;
        o.compress = compress;
        ASSERT_TRUE(rebuild(dat, o));
        EXPECT_EQ(tree("elsewhere"), before);
        Tree written;
        for (const auto& entry : tree())
            if (entry.find('@') == std::string::npos) written.insert(entry);
        if (zip) {
            EXPECT_EQ(written, (Tree{"a.zip/a1=A", "p.zip/E.bin=E", "p.zip/p1=B", "p.zip/p2=C", "q.zip/q1=D"}));
            EXPECT_FALSE(fs::is_symlink(dir / "out" / set));
            EXPECT_EQ(errorLines(), std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(written, (Tree{"a/a1=A", "q/q1=D"}));
        const auto errors = errorLines();
        ASSERT_EQ(errors.size(), 2u);
        for (const auto& text : errors)
            EXPECT_NE(text.find(std::string(kOutsideRootsReason) + " (" + (dir / "out" / set).string() + " leads to "),
                      std::string::npos)
                << text;
    }
}

// A set whose file name the system refuses (over 255 bytes) fails alone,
// with its path and the reason; the other sets are written. The same for a
// long pattern.
TEST_F(Rebuild, ASetNameTheSystemRefusesFailsAlone) {
    const std::string longName(300, 'x');
    const std::string dat = "<mame><machine name=\"p\"><description>p</description>" + romXml("a", content("A")) +
                            "</machine><machine name=\"" + longName + "\"><description>x</description>" +
                            romXml("b", content("B")) + "</machine></mame>";
    struct Case {
        std::string compress, pattern;
        bool zipSource;
        Tree expected;
    };
    const std::vector<Case> cases{
        {"zip", "", false, {"p.zip/a=A"}},
        {"zip", "", true, {"p.zip/a=A"}},
        {"7z", "", false, {"p.7z/a=A"}},
        {"none", "", false, {"p/a=A"}},
        {"zip", std::string(260, 'y'), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.compress + (c.zipSource ? " from a zip" : "") + (c.pattern.empty() ? "" : ", long pattern"));
        reset();
        if (c.zipSource)
            makeZip(dir / "in/src.zip", members("AB"));
        else
            looseFiles("in", "AB");
        Options o;
        o.compress = c.compress;
        o.pattern = c.pattern;
        ASSERT_TRUE(rebuild(dat, o));
        EXPECT_EQ(tree(), c.expected);
        const auto errors = errorLines();
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
            // A set's own name is refused before any write; a long pattern
            // meets the system's refusal.
            return line.find(c.pattern.empty() ? longName : c.pattern) != std::string::npos &&
                   line.find(c.pattern.empty() ? "longer than a file name may be (255 bytes)" : "File name too long") !=
                       std::string::npos;
        })) << testing::PrintToString(errors);
        const auto info = infoLines();
        EXPECT_TRUE(std::any_of(info.begin(), info.end(),
                                [](const std::string& line) { return line.starts_with("rebuild end, took"); }));
    }
}

// The GUI keeps one Rebuilder: a run in another output format builds its
// sets afresh, not after the last run's (folders of a merged set hold the
// clone's roms beside the parent's, archives in a folder of the clone).
TEST_F(Rebuild, OneRebuilderInTurnInSeveralFormats) {
    looseFiles("in", "ABCD");
    Options o;
    o.mode = "full";
    auto& r = makeRebuilder(familyDat(diskImage()), o);
    ASSERT_TRUE(pathsAccepted);
    const Tree zipped{"p.zip/c/c1=C", "p.zip/p1=A", "p.zip/p2=B", "s.zip/s1=D", "s/sd.chd=chd"};
    const Tree folders{"p/c1=C", "p/p1=A", "p/p2=B", "s/s1=D", "s/sd.chd=chd"};
    for (const auto& [compress, expected] : {std::pair{"zip", zipped}, {"none", folders}, {"zip", zipped}}) {
        SCOPED_TRACE(compress);
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
        r.setCompression(compress);
        r.rebuild();
        EXPECT_EQ(tree(), expected);
    }
}

// A set named "..", "." or blanks leaves no file name: each is a warning
// that names it (the datfile's fault, no failed write) and nothing is
// written for it. A rom named ".." is refused alone with one error line, and
// the rest of its set is written, into zip, 7z and folder sets alike.
TEST_F(Rebuild, NamesThatAreNoFileNames) {
    auto machine = [](const std::string& name, const std::string& roms) {
        return "<machine name=\"" + name + "\"><description>d</description>" + roms + "</machine>";
    };
    const std::string dat = "<mame>" + machine("..", romXml("a", content("A"))) +
                            machine(".", romXml("a", content("A"))) + machine("  ", romXml("a", content("A"))) +
                            machine("good", romXml("..", content("B")) + romXml("c", content("C"))) + "</mame>";
    const std::vector<std::string> warnings{"machine name '  ' is no file name; nothing is written for it",
                                            "machine name '.' is no file name; nothing is written for it",
                                            "machine name '..' is no file name; nothing is written for it"};
    for (const std::string compress : {"zip", "7z", "none"}) {
        SCOPED_TRACE(compress);
        reset();
        looseFiles("in", "ABC");
        Options o;
        o.compress = compress;
        ASSERT_TRUE(rebuild(dat, o));
        const std::string set = compress == "none" ? "good" : "good." + compress;
        EXPECT_EQ(tree(), Tree{set + "/c=C"});
        auto logged = log.sink->texts(spdlog::level::warn);
        std::erase_if(logged,
                      [](const std::string& line) { return line.find(" is no file name;") == std::string::npos; });
        std::sort(logged.begin(), logged.end());
        EXPECT_EQ(logged, warnings);
        const auto refused = errorLines();
        ASSERT_EQ(refused.size(), 1u) << testing::PrintToString(refused);
        EXPECT_NE(refused[0].find(" as .. is not written to "), std::string::npos) << refused[0];
        EXPECT_NE(refused[0].find("due to its name is no file name"), std::string::npos) << refused[0];
        EXPECT_TRUE(log.sink->contains(spdlog::level::info, "1 files can be rebuilt to 1 roms"));
    }
}

}  // namespace
}  // namespace kavrin::test
