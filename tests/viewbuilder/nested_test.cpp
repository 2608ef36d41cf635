/*
 * Runs collectArchiveEntries on real archives, built with the shell's zip, 7z and chdman, to check
 * how archives inside archives are opened. A call fills two results: the entries found at the
 * innermost level and a map of the opened archives, keyed by path. Inner archives are unpacked to
 * a temporary folder that the test class places inside its own test folder, so tests can also see
 * what was extracted. No views are built, because collecting entries does not need them.
 */
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/archives/archive_entry_chd.h"
#include "foundation/archives/sevenzip/library.h"
#include "support/temp_dir.h"
#include "viewbuilder/fixture.h"

namespace kavrin {
namespace {

namespace fs = std::filesystem;

class ViewBuilderNested : public ::testing::Test {
protected:
    // Runs once for the whole suite, before its first test, so the 7-Zip library is ready when the
    // archives are opened.
    static void SetUpTestSuite() { ASSERT_TRUE(loadSevenZipLibrary()); }
    void SetUp() override {
        fs::create_directories(dir / "temp");
        // Extraction is directed into the test's own folder, which lets tests recognise extracted
        // copies by their path.
        f.settings->setValue("TempFolder", (dir / "temp").string(), false, "");
    }
    // gtest calls this after the test body has ended, when the body's entries and archive map have
    // already been destroyed, and before the members below go.
    void TearDown() override { f.settings->removeTempFolder(ModuleScanner, f.captured.logger); }

    // Runs a shell command in the test folder.
    void sh(const std::string& command) {
        // The parentheses make the redirection cover the whole chain of commands. A failing step
        // fails the check, but ASSERT leaves only this helper: the test itself goes on.
        ASSERT_EQ(test::run("cd '" + dir.path().string() + "' && (" + command + ") >/dev/null 2>&1"), 0) << command;
    }
    std::vector<std::string> names(const std::vector<ArchiveEntryPtr>& entries) {
        std::vector<std::string> out;
        for (auto& e : entries) out.push_back(e->getName());
        std::sort(out.begin(), out.end());
        return out;
    }

    // The folder is declared before the fixture and so outlives it, as the fixture's temporary
    // folder lies inside it.
    test::TempDir dir;
    test::BuilderFixture f{test::machineListXml};
};

TEST_F(ViewBuilderNested, AZipInA7zInAZip) {
    test::writeFile(dir / "a.bin", "first rom");
    test::writeFile(dir / "b.bin", "second rom");
    test::writeFile(dir / "readme.txt", "words");
    // The intermediate inner.zip and mid.7z also stay in the test folder. That is why the checks
    // below compare the folder of the archive and not just its file name.
    sh("zip -q inner.zip a.bin b.bin && 7z a -bd mid.7z inner.zip && zip -q outer.zip mid.7z readme.txt");
    std::vector<ArchiveEntryPtr> entries;
    ArchiveMap archives;
    f.builder->collectArchiveEntries(dir / "outer.zip", entries, archives);
    EXPECT_EQ(names(entries), (std::vector<std::string>{"a.bin", "b.bin", "readme.txt"}));
    // The three are outer.zip, mid.7z and inner.zip. The nested two count as archives and do not
    // appear among the entries.
    ASSERT_EQ(archives.size(), 3u);
    for (auto& e : entries) {
        if (e->getName() == "readme.txt") {
            EXPECT_EQ(e->getArchivePath(), (dir / "outer.zip").string());
        } else {
            // The roms come from the copy of inner.zip in the temporary folder.
            EXPECT_EQ(fs::path(e->getArchivePath()).filename(), "inner.zip");
            // Searching backwards from position 0 can match only at the start, so this tests
            // whether the path begins with the temporary folder.
            EXPECT_EQ(fs::path(e->getArchivePath()).string().rfind((dir / "temp").string(), 0), 0u);
            EXPECT_TRUE(archives.count(e->getArchivePath()));
        }
    }
}

TEST_F(ViewBuilderNested, MembersThatAreNoArchivesAreDropped) {
    test::writeFile(dir / "data.zip", "this is no zip at all");
    test::writeFile(dir / "EMPTY.ZIP", "PK");
    test::writeFile(dir / "rom.bin", "rom");
    sh("zip -q outer.dat data.zip EMPTY.ZIP rom.bin");
    std::vector<ArchiveEntryPtr> entries;
    ArchiveMap archives;
    // Opened by its content; its members are extracted through the open archive.
    f.builder->collectArchiveEntries(dir / "outer.dat", entries, archives);
    EXPECT_EQ(names(entries), (std::vector<std::string>{"rom.bin"}));
    // Neither member opened in spite of its name, so only outer.dat itself is in the map.
    EXPECT_EQ(archives.size(), 1u);

    // A file on disk is never extracted, whatever its name.
    entries.clear();
    f.builder->collectArchiveEntries(dir / "data.zip", entries, archives);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->getType(), ArchiveType::File);
}

// Members named like disk images are told by their first bytes: an image by
// the SHA-1 its header records, without unpacking it; an archive under that
// name is opened like any other; anything else is passed over.
TEST_F(ViewBuilderNested, DiskImageMembersAreToldByTheirHeader) {
    test::writeFile(dir / "raw.bin", std::string(4096, 'h'));
    sh("chdman createraw -i raw.bin -o hd.chd -hs 4096 -us 512 -f");
    // The SHA-1 read from the image on disk is the reference for the same image read later as a
    // zip member.
    const auto sha1 = ArchiveEntryChd(dir / "hd.chd", f.captured.logger).getSha1();
    ASSERT_EQ(sha1.size(), 40u);
    test::writeFile(dir / "zeros.chd", std::string(1 << 20, '\0'));
    test::writeFile(dir / "a.bin", "a rom");
    // The three members cover the three outcomes: hd.chd is a real image, zeros.chd is one
    // mebibyte of zero bytes with no valid header, and packed.chd is a zip that yields a.bin.
    sh("zip -q inner.zip a.bin && cp inner.zip packed.chd && zip -q outer.zip hd.chd zeros.chd packed.chd");
    std::vector<ArchiveEntryPtr> entries;
    ArchiveMap archives;
    f.builder->collectArchiveEntries(dir / "outer.zip", entries, archives);
    EXPECT_EQ(names(entries), (std::vector<std::string>{"a.bin", "hd.chd"}));
    for (auto& e : entries) {
        if (e->getName() != "hd.chd") continue;
        EXPECT_EQ(e->getType(), ArchiveType::Chd);
        EXPECT_EQ(e->getSha1(), sha1);
        EXPECT_EQ(e->getArchivePath(), (dir / "outer.zip").string());
    }
    // Only the archive under a disk image's name went to the temporary folder.
    std::vector<std::string> unpacked;
    // If the image or the zeros had been unpacked to be examined, they would be listed here too.
    for (const auto& file : fs::recursive_directory_iterator(dir / "temp"))
        if (file.path().extension() == ".chd") unpacked.push_back(file.path().filename().string());
    EXPECT_EQ(unpacked, std::vector<std::string>{"packed.chd"});
    EXPECT_EQ(f.captured.sink->texts(spdlog::level::err), std::vector<std::string>{});
}

TEST_F(ViewBuilderNested, ATowerOfArchivesStopsAtTheLimit) {
    test::writeFile(dir / "deep.bin", "the innermost rom");
    sh("zip -q level0.zip deep.bin");
    // Each round wraps the previous archive as inner.zip, so levelN.zip has N archives inside it
    // and deep.bin sits in the innermost.
    for (int i = 1; i <= 10; ++i)
        sh("cp level" + std::to_string(i - 1) + ".zip inner.zip && zip -q level" + std::to_string(i) +
           ".zip inner.zip && rm inner.zip");
    std::vector<ArchiveEntryPtr> entries;
    ArchiveMap archives;
    f.builder->collectArchiveEntries(dir / "level10.zip", entries, archives);
    EXPECT_TRUE(entries.empty());
    // From level10.zip the eight levels inside are level9 down to level2. The next one, level1, is
    // refused, so deep.bin is never reached and one warning is logged.
    EXPECT_EQ(archives.size(), 9u);  // the file itself and eight levels inside it
    auto warnings = f.captured.sink->texts(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("inner.zip in " + (dir / "temp").string(), 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find(" is not opened: archives nested too deep"), std::string::npos);

    entries.clear();
    archives.clear();
    // level7.zip has seven archives inside it, which is within the limit, so the rom is found.
    f.builder->collectArchiveEntries(dir / "level7.zip", entries, archives);
    EXPECT_EQ(names(entries), (std::vector<std::string>{"deep.bin"}));
}

TEST_F(ViewBuilderNested, AStopEndsTheCollection) {
    test::writeFile(dir / "a.bin", "a");
    sh("zip -q one.zip a.bin");
    auto stop = std::make_shared<CancelFlag>();
    // The stop is set before collecting starts. The outer archive is still entered in the map, but
    // none of its members are.
    stop->cancel();
    f.builder->cancelHandler = stop;
    std::vector<ArchiveEntryPtr> entries;
    ArchiveMap archives;
    f.builder->collectArchiveEntries(dir / "one.zip", entries, archives);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(archives.size(), 1u);
}

}  // namespace
}  // namespace kavrin
