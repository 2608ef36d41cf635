// Scans over folders that hold what a hostile or careless user may put there:
// special files named like archives, links leading out of the scanned
// folders, damaged members shared by many sets.
#include <sys/stat.h>

#include "findings/findings_support.h"

namespace kavrin::test {
namespace {

const std::string R1 = "first rom of pacman";
const std::string M1 = "rom of mspacman";

class HostileInput : public FindingsTest {
protected:
    std::string datfile() {
        return "<mame><machine name=\"pacman\">" + romXml("r1.bin", R1) + "</machine><machine name=\"mspacman\">" +
               romXml("m1.bin", M1) + "</machine></mame>";
    }
    void makeFifo(const std::string& relative) {
        fs::create_directories((dir / relative).parent_path());
        ASSERT_EQ(::mkfifo((dir / relative).c_str(), 0600), 0) << relative;
    }
    std::string skipped(const std::string& relative) {
        return path(relative) + " is skipped: not a regular file (a FIFO)";
    }
};

// A FIFO is never opened (its open would wait for a writer for ever): at a
// set's place, among the unneeded entries, inside a set folder and in an add
// path it is reported and passed over.
TEST_F(HostileInput, SpecialFilesAreReportedAndSkipped) {
    makeFifo("roms/pacman.zip");
    makeFifo("roms/junk.7z");
    makeFolder(dir / "roms/mspacman", {{"m1.bin", M1}});
    makeFifo("roms/mspacman/pipe.bin");
    makeFifo("add/r1.zip");
    makeScanner(datfile(), "split", {}, {"add"});
    scan();

    for (const auto* relative : {"roms/pacman.zip", "roms/junk.7z", "roms/mspacman/pipe.bin", "add/r1.zip"})
        EXPECT_TRUE(log.sink->contains(spdlog::level::warn, skipped(relative))) << relative;
    EXPECT_TRUE(record("pacman").wholeSetMissing);
    EXPECT_TRUE(record("mspacman").missingRoms.empty());
    EXPECT_TRUE(record("mspacman").unneeded.empty());
    EXPECT_TRUE(scanner->unneededFiles.empty());
}

}  // namespace
}  // namespace kavrin::test

namespace kavrin::test {
namespace {

// Many sets share one rom and each holds a damaged copy of it (the data does
// not match the CRC the directory gives). Each damaged member is decoded once
// and each archive gets one warning with the reason, not one per set that
// looks the rom up: the damage is a finding, no failed read.
TEST_F(HostileInput, DamagedMembersAreReadAndReportedOncePerRun) {
    const std::string rom = "the rom that every set shares";
    std::string dat = "<mame>";
    std::vector<std::string> sets;
    for (int i = 0; i < 12; ++i) {
        sets.push_back("set" + std::to_string(i));
        dat += "<machine name=\"" + sets.back() + "\">" + romXml("a.bin", rom) + "</machine>";
    }
    dat += "</mame>";
    // Also a damaged copy under a wrong name, which the scan reads as a
    // source: a finding as well.
    std::vector<std::string> zips;
    for (const auto& set : sets) zips.push_back(set);
    zips.push_back("set0_old");
    for (const auto& set : zips) {
        auto path = dir / "roms" / (set + ".zip");
        ArchiveZip zip(path, log.logger);
        zip.setCompressionLevel("store");
        makeArchive(zip, {{"a.bin", rom}});
        std::string bytes = readFile(path);
        bytes[bytes.find(rom) + 3] ^= 0x20;
        writeFile(path, bytes);
    }
    makeScanner(dat + "");
    scanner->sha1Mode = true;
    log.sink->clear();
    scan();

    std::vector<std::string> expected;
    for (const auto& set : zips)
        expected.push_back("can't access " + path("roms/" + set + ".zip") + " due to CRC mismatch in a.bin");
    EXPECT_EQ(log.sink->texts(spdlog::level::err), std::vector<std::string>{});
    auto warnings = log.sink->texts(spdlog::level::warn);
    std::sort(warnings.begin(), warnings.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(warnings, expected);
    for (const auto& set : sets) EXPECT_EQ(keys(record(set).missingRoms), std::set<std::string>{"a.bin"}) << set;
}

}  // namespace
}  // namespace kavrin::test

namespace kavrin::test {
namespace {

// Links that leave the rom, sample, add and backup paths: what they lead to
// is read (a set linked in from elsewhere is found). A link is a name of the
// user's: one of no use is listed as unneeded like any file (a fix backs up
// what it shows and removes the link), but what lies in a folder a link leads
// to outside is reported and never listed, so no fix changes it.
TEST_F(HostileInput, LinksLeavingTheScannedPathsAreReadButLeftAlone) {
    makeFolder(dir / "outside/stuff", {{"notes.txt", "keep me"}, {"more/other.bin", "and me"}});
    makeFolder(dir / "outside/msp", {{"m1.bin", M1}, {"extra.txt", "mine"}});
    writeFile(dir / "outside/lone.bin", "outside file");
    makeFolder(dir / "roms/pacman", {{"r1.bin", R1}});
    makeFolder(dir / "roms/realjunk", {{"junk.txt", "junk"}});
    fs::create_directory_symlink(dir / "outside/stuff", dir / "roms/away");
    fs::create_directory_symlink(dir / "outside/msp", dir / "roms/mspacman");
    fs::create_symlink(dir / "outside/lone.bin", dir / "roms/lone.bin");
    fs::create_symlink(dir / "outside/lone.bin", dir / "roms/pacman/elsewhere.bin");
    fs::create_directory_symlink(dir / "roms/realjunk", dir / "roms/inner-link");
    makeScanner(datfile());
    scan();

    EXPECT_TRUE(record("pacman").missingRoms.empty());
    EXPECT_TRUE(record("mspacman").missingRoms.empty());
    EXPECT_EQ(names(record("pacman").unneeded), std::set<std::string>{path("roms/pacman/elsewhere.bin")});
    EXPECT_TRUE(record("mspacman").unneeded.empty());
    // Links within the scanned paths are as good as what they lead to.
    EXPECT_EQ(names(scanner->unneededFiles), (std::set<std::string>{path("roms/realjunk"), path("roms/inner-link"),
                                                                    path("roms/away"), path("roms/lone.bin")}));
    EXPECT_TRUE(log.sink->contains(spdlog::level::warn, path("roms/mspacman/extra.txt") +
                                                            " is reached through a link that leaves the given folders (" +
                                                            path("roms/mspacman") + " leads to " +
                                                            path("outside/msp") + "); it is left alone"));
}

}  // namespace
}  // namespace kavrin::test

namespace kavrin::test {
namespace {

// An add-path link to a file outside is used as a source, and with
// "--addpathremove" its name may go as a file that lies there may: a link is
// a name of its own, and what it leads to is never touched.
TEST_F(HostileInput, AddPathLinksAreNamesOfTheirOwn) {
    writeFile(dir / "outside/r1.bin", R1);
    fs::create_directories(dir / "add");
    fs::create_symlink(dir / "outside/r1.bin", dir / "add/r1-link.bin");
    writeFile(dir / "add/m1.bin", M1);
    makeScanner(datfile(), "split", {}, {"add"});
    scanner->addPathRemove = true;
    scan();

    auto sourceOf = [&](const std::string& set, const std::string& rom) {
        const auto& sources = scanner->fixSourcesByItem.at(makeItemKey(set, rom));
        EXPECT_EQ(sources.size(), 1u) << set;
        return *sources.front();
    };
    EXPECT_EQ(sourceOf("pacman", "r1.bin").name, path("add/r1-link.bin"));
    EXPECT_FALSE(sourceOf("pacman", "r1.bin").keep);
    EXPECT_EQ(sourceOf("mspacman", "m1.bin").name, path("add/m1.bin"));
    EXPECT_FALSE(sourceOf("mspacman", "m1.bin").keep);
}

}  // namespace
}  // namespace kavrin::test
