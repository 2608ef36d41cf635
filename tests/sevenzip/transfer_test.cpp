// Copy, move and link of plain files; copying archive members between
// archives of one kind or of different kinds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/archives/archive_bit7z.h"
#include "foundation/archives/archive_factory.h"
#include "foundation/archives/archive_zip.h"
#include "foundation/files/file_transfer.h"
#include "foundation/files/safe_paths.h"
#include "sevenzip/archive_fixture.h"

using namespace kavrin;
using kavrin::test::readFile;
using kavrin::test::run;
using kavrin::test::writeFile;
namespace fs = std::filesystem;

namespace {

constexpr auto kErr = spdlog::level::err;

// Fixture for transfers and archive copies. GoogleTest builds a new object for each test, so
// settings and known folders start fresh, but calls within one test share them. TearDown removes
// the module's temporary folder, which lies outside the test's own directory handling.
class TransferTest : public kavrin::test::ArchiveTest {
protected:
    void TearDown() override { settings->removeTempFolder(ModuleScanner, log.logger); }

    // A zip whose member a.bin is stored (not deflated): 100 KB of one letter.
    fs::path storedZip() {
        writeFile(dir / "zsrc/a.bin", std::string(100000, 'a'));
        writeFile(dir / "zsrc/b.bin", "hello");
        // zip runs inside the source folder so that the members get bare names, and -0 stores them
        // without compression. The archive lands one level up, in the test directory.
        EXPECT_EQ(run("cd " + (dir / "zsrc").string() + " && zip -q -0 ../src.zip a.bin b.bin"), 0);
        return dir / "src.zip";
    }
    // No unpacked member stays in the module's temporary folder.
    bool noTemporaryFiles() {
        auto base = settings->getTempFolder(ModuleScanner, log.logger);
        // The lock file that keeps the folder this run's is no temporary file.
        for (auto& e : fs::recursive_directory_iterator(base))
            if (!e.is_directory() && e.path() != base / ".kavrin-run.lock") return false;
        return true;
    }

    SettingsPtr settings = makeSettings();
    // Folders already found or created, by path. Each transfer takes it by reference and adds to
    // it, so later calls in the same test can skip the look at the disk.
    KnownFolders known;
};

// Two names on one file system with the same inode number are hard links to one file. The struct
// starts zeroed, so a path that cannot be examined yields 0.
ino_t inodeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
}

}  // namespace

TEST_F(TransferTest, NeitherACopyNorAMoveReplacesAFile) {
    writeFile(dir / "src", "new");
    writeFile(dir / "dst", "old");
    // The flag before the known folders selects a move. The two after them ask for a link and for
    // that link to be symbolic.
    EXPECT_FALSE(transferFile(dir / "src", dir / "dst", false, known, false, false, log.logger));
    EXPECT_TRUE(log.sink->contains(kErr, "can't copy from " + (dir / "src").string() + " to " + (dir / "dst").string() +
                                             " due to File exists"));
    EXPECT_EQ(readFile(dir / "src"), "new");
    EXPECT_EQ(readFile(dir / "dst"), "old");
    // Exactly src and dst remain, so the refused copy has cleaned up whatever it wrote on the way.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);  // no temporary left
    // A file at the name may be another program's: a move leaves it too.
    EXPECT_FALSE(transferFile(dir / "src", dir / "dst", true, known, false, false, log.logger));
    EXPECT_TRUE(log.sink->contains(kErr, "can't move from " + (dir / "src").string() + " to " + (dir / "dst").string() +
                                             " due to File exists"));
    EXPECT_EQ(readFile(dir / "src"), "new");
    EXPECT_EQ(readFile(dir / "dst"), "old");
    // The same source moves once the name is free, which shows that the two refusals left it
    // intact.
    EXPECT_TRUE(transferFile(dir / "src", dir / "free", true, known, false, false, log.logger));
    EXPECT_EQ(readFile(dir / "free"), "new");
    EXPECT_FALSE(fs::exists(dir / "src"));
    EXPECT_TRUE(log.sink->contains(spdlog::level::trace,
                                   (dir / "src").string() + " -> " + (dir / "free").string() + " moved"));
}

// A copy is written under a temporary name and renamed into place; a file
// whose name only looks temporary is a user's and stays as it is.
TEST_F(TransferTest, CopiesAreRenamedIntoPlaceAndLeaveOtherFilesAlone) {
    writeFile(dir / "src", "new");
    // This name resembles a temporary one for the destination dst, so the copy may neither write
    // over it nor clear it away.
    writeFile(dir / "dst.kavrin-part", "a user's");
    writeFile(dir / "folder/a/x.bin", "x");
    EXPECT_TRUE(transferFile(dir / "src", dir / "dst", false, known, false, false, log.logger));
    EXPECT_TRUE(transferFile(dir / "folder", dir / "copy", false, known, false, false, log.logger));
    EXPECT_EQ(readFile(dir / "dst"), "new");
    EXPECT_EQ(readFile(dir / "copy/a/x.bin"), "x");
    EXPECT_EQ(readFile(dir / "src"), "new");
    EXPECT_EQ(readFile(dir / "dst.kavrin-part"), "a user's");
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
    // Comparing the complete set of names shows that no temporary file or folder stays behind,
    // whatever it was called.
    EXPECT_EQ(names, (std::set<std::string>{"src", "dst", "dst.kavrin-part", "folder", "copy"}));
}

TEST_F(TransferTest, CreatesTheFolderOnceAndLinks) {
    writeFile(dir / "src", "data");
    auto folder = dir / "new/deep";
    ASSERT_TRUE(transferFile(dir / "src", folder / "copy", false, known, false, false, log.logger));
    EXPECT_EQ(readFile(folder / "copy"), "data");
    // The key is the folder's path as a string, entered by the transfer that created it.
    EXPECT_TRUE(known.count(folder.string()));
    // A known folder is not looked at again: gone behind the cache's back,
    // the next transfer into it fails.
    fs::remove_all(folder);
    // The source still exists, so the failure comes from trusting the remembered folder, which is
    // no longer there and is not created again.
    EXPECT_FALSE(transferFile(dir / "src", folder / "again", false, known, false, false, log.logger));

    ASSERT_TRUE(transferFile(dir / "src", dir / "hard", false, known, true, false, log.logger));
    EXPECT_EQ(inodeOf(dir / "hard"), inodeOf(dir / "src"));
    // A relative source still gives a link that resolves.
    const fs::path before = fs::current_path();
    // The system resolves a relative link from the link's own folder, so a link holding just "src"
    // would look for links/src. Reading data through it proves that the stored target was made to
    // fit.
    fs::current_path(dir.path());
    bool linked = transferFile("src", dir / "links/soft", false, known, true, true, log.logger);
    // The working directory belongs to the whole process, so it is put back before the assertion,
    // which would leave the test on failure.
    fs::current_path(before);
    ASSERT_TRUE(linked);
    EXPECT_TRUE(fs::is_symlink(dir / "links/soft"));
    EXPECT_EQ(readFile(dir / "links/soft"), "data");
    EXPECT_TRUE(log.sink->contains(spdlog::level::trace, "src -> " + (dir / "links/soft").string() + " linked"));

    // The names hard and src share one file, so moving hard takes away that name only and the data
    // stays reachable through the new one.
    ASSERT_TRUE(transferFile(dir / "hard", dir / "moved-link", true, known, true, false, log.logger));
    EXPECT_FALSE(fs::exists(dir / "hard"));
    EXPECT_EQ(readFile(dir / "moved-link"), "data");
    // Move with a symbolic link keeps the data: the file moves.
    ASSERT_TRUE(transferFile(dir / "moved-link", dir / "moved-sym", true, known, true, true, log.logger));
    // A symbolic link would point at a name the move has just removed, so the result must be a
    // regular file.
    EXPECT_FALSE(fs::is_symlink(dir / "moved-sym"));
    EXPECT_EQ(readFile(dir / "moved-sym"), "data");
    EXPECT_FALSE(fs::exists(dir / "moved-link"));
}

TEST_F(TransferTest, MoveAcrossFileSystems) {
    fs::path other = "/dev/shm";
    struct stat a {}, b {};
    // A rename cannot cross file systems, so the move has to copy and then delete. Differing
    // device numbers prove that the two places really are separate; where they are not, the test
    // is skipped because it would exercise only the plain rename.
    if (::stat(other.c_str(), &b) != 0 || ::access(other.c_str(), W_OK) != 0 || ::stat(dir.path().c_str(), &a) != 0 ||
        a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second, writable file system at /dev/shm";
    // The process id keeps test runs going on at the same time from sharing a folder in this
    // common place.
    fs::path target = other / ("kavrin-move-" + std::to_string(::getpid()));
    std::string data(3'000'000, 'q');
    writeFile(dir / "big.bin", data);
    writeFile(dir / "tree/x/1", "one");
    bool moved = transferFile(dir / "big.bin", target / "big.bin", true, known, false, false, log.logger);
    bool movedTree = transferFile(dir / "tree", target / "tree", true, known, false, false, log.logger);
    // Results are read into variables and the target is removed before the first expectation,
    // because the test directory's own cleanup does not reach /dev/shm.
    std::string back = readFile(target / "big.bin");
    std::string inTree = readFile(target / "tree/x/1");
    fs::remove_all(target);
    EXPECT_TRUE(moved);
    EXPECT_EQ(back, data);
    EXPECT_FALSE(fs::exists(dir / "big.bin"));
    EXPECT_TRUE(movedTree);
    EXPECT_EQ(inTree, "one");
    EXPECT_FALSE(fs::exists(dir / "tree"));
}

TEST_F(TransferTest, RecompressionOnlyForZipMembersOfAnotherMethod) {
    auto zip = createArchive(storedZip(), log.logger);
    // An empty map stands for all members. They are stored here, and that is accepted when Deflate
    // is asked for, whereas Zstd calls for repacking.
    EXPECT_FALSE(needsRecompression(zip, {}, CompressionMethod::Deflate, log.logger));
    EXPECT_TRUE(needsRecompression(zip, {}, CompressionMethod::Zstd, log.logger));
    EXPECT_FALSE(needsRecompression(zip, {{"missing", "x"}}, CompressionMethod::Zstd, log.logger));
    // Names the archive lacks are passed over, and one existing member of another method is
    // enough: missing alone gives false, and with b.bin beside it the answer is true.
    EXPECT_TRUE(needsRecompression(zip, {{"missing", "x"}, {"b.bin", "b.bin"}}, CompressionMethod::Zstd, log.logger));
    writeFile(dir / "s/m", "m");
    auto sevenZip = createArchive(dir / "s.7z", log.logger);
    ASSERT_TRUE(sevenZip->addFiles({{dir / "s/m", "m"}}));
    // Even with a different method requested, a 7z archive never asks for recompression here; the
    // question concerns zip members.
    EXPECT_FALSE(needsRecompression(sevenZip, {}, CompressionMethod::Zstd, log.logger));
}

TEST_F(TransferTest, CopiesDirectlyWithinOneKind) {
    auto zip = createArchive(storedZip(), log.logger);
    auto dest = dir / "out/new/dest.zip";
    // The map leads from the member's name in the source to its name in the destination. The flag
    // after the known folders forces repacking; without it the stored bytes are taken over,
    // although Deflate is requested.
    ASSERT_TRUE(copyArchiveEntries(ModuleScanner, zip, dest, {{"a.bin", "x/a.bin"}}, known, false, settings, log.logger,
                                   CompressionMethod::Deflate, "best"));
    // Copied still stored: the destination is as large as the member.
    EXPECT_GT(fs::file_size(dest), 100000u);
    EXPECT_EQ(names(dest), (std::set<std::string>{"x/a.bin"}));
    // The copy has created the destination's folder and entered it, just as a file transfer does.
    EXPECT_TRUE(known.count(dest.parent_path().string()));

    // Forced: unpacked and deflated.
    auto forced = dir / "out/forced.zip";
    ASSERT_TRUE(copyArchiveEntries(ModuleScanner, zip, forced, {{"a.bin", "a.bin"}}, known, true, settings, log.logger,
                                   CompressionMethod::Deflate, "best"));
    // 100000 equal letters deflate to far below 10000 bytes, so the size tells a repacked member
    // from one copied as it was.
    EXPECT_LT(fs::file_size(forced), 10000u);
    EXPECT_EQ(run("unzip -tq " + forced.string() + " >/dev/null"), 0);
    EXPECT_TRUE(noTemporaryFiles());

    // 7z to 7z goes through the archive's own copy.
    auto seven = dir / "s.7z";
    // b.bin on disk was written by storedZip() at the top of the test, so that call has to come
    // first.
    ASSERT_TRUE(createArchive(seven, log.logger)->addFiles({{dir / "zsrc/b.bin", "b.bin"}}));
    ASSERT_TRUE(copyArchiveEntries(ModuleScanner, createArchive(seven, log.logger), dir / "out/d.7z",
                                   {{"b.bin", "c.bin"}}, known, false, settings, log.logger, 0, "best"));
    EXPECT_EQ(names(dir / "out/d.7z"), (std::set<std::string>{"c.bin"}));
    EXPECT_TRUE(log.sink->texts(kErr).empty());
}

TEST_F(TransferTest, CopiesBetweenZipAnd7zByRepacking) {
    auto zip = createArchive(storedZip(), log.logger);
    auto seven = dir / "out/set.7z";
    // zip and 7z cannot share packed data, so the members are unpacked to temporary files and
    // packed again. The check below confirms that none of those remain.
    ASSERT_TRUE(copyArchiveEntries(ModuleScanner, zip, seven, {{"a.bin", "a.bin"}, {"b.bin", "sub/b.bin"}}, known,
                                   false, settings, log.logger, CompressionMethod::Deflate, "fast"));
    EXPECT_EQ(run("7z t " + seven.string() + " >/dev/null"), 0);
    EXPECT_EQ(names(seven), (std::set<std::string>{"a.bin", "sub/b.bin"}));
    EXPECT_TRUE(noTemporaryFiles());

    auto back = dir / "out/back.zip";
    ASSERT_TRUE(copyArchiveEntries(ModuleScanner, createArchive(seven, log.logger), back,
                                   {{"sub/b.bin", "b.bin"}, {"a.bin", "a.bin"}}, known, false, settings, log.logger,
                                   CompressionMethod::Zstd, "best"));
    auto entry = createArchive(back, log.logger)->getEntry("a.bin");
    ASSERT_NE(entry, nullptr);
    // The member was stored in the first zip and then packed as 7z, so Zstd here shows that the
    // requested method was applied on the way back.
    EXPECT_EQ(entry->getCompressionMethod(), CompressionMethod::Zstd);
    // The CRC-32 of "hello", so the content has survived both conversions and both renames.
    EXPECT_EQ(createArchive(back, log.logger)->getEntry("b.bin")->getCrcText(), "3610a686");
    EXPECT_TRUE(noTemporaryFiles());

    // No archive for the destination's extension: false, nothing left over.
    EXPECT_FALSE(copyArchiveEntries(ModuleScanner, zip, dir / "out/x.tar", {{"b.bin", "b.bin"}}, known, false,
                                    settings, log.logger, 0, "best"));
    EXPECT_TRUE(noTemporaryFiles());
}

// With the operation's folders given, nothing is moved out of them and
// nothing is written into a place a link inside them leads out to; copying
// from there (reading) stays allowed.
TEST_F(TransferTest, NothingOutsideTheGivenFoldersIsChangedThroughALink) {
    writeFile(dir / "in/a.bin", "a");
    writeFile(dir / "out/x.bin", "x");
    // The link lies inside the permitted folder but leads out of it. A comparison of path text
    // alone would accept in/away/x.bin, so the refusals depend on resolving links.
    fs::create_directory_symlink(dir / "out", dir / "in/away");
    const std::vector<fs::path> roots{dir / "in"};
    struct Case {
        const char* source;
        const char* destination;
        bool move;
        bool done;
    };
    // The cases run in order on the same files. The copy in the fourth row needs x.bin, which is
    // still there only because the move in the first row was refused, and a.bin must survive two
    // refusals to be moved last.
    const Case cases[] = {
        {"in/away/x.bin", "in/x.bin", true, false},   // would remove a file outside
        {"in/a.bin", "in/away/a.bin", false, false},  // would write outside
        {"in/a.bin", "in/away/a.bin", true, false},
        {"in/away/x.bin", "in/copy.bin", false, true},
        {"in/a.bin", "in/sub/a.bin", true, true},
    };
    for (const auto& c : cases) {
        // Clearing the log ensures that the reason read below belongs to this case and not to an
        // earlier one.
        log.sink->clear();
        EXPECT_EQ(transferFile(dir / c.source, dir / c.destination, c.move, known, false, false, log.logger, roots),
                  c.done)
            << c.source << " -> " << c.destination;
        if (!c.done) {
            // The reason names the link and where it leads.
            EXPECT_THAT(reasonOf(std::string("can't ") + (c.move ? "move" : "copy") + " from " +
                                 (dir / c.source).string() + " to " + (dir / c.destination).string()),
                        ::testing::StartsWith(std::string(kOutsideRootsReason) + " ("));
        }
    }
    EXPECT_EQ(readFile(dir / "out/x.bin"), "x");
    EXPECT_FALSE(fs::exists(dir / "out/a.bin"));
    EXPECT_EQ(readFile(dir / "in/copy.bin"), "x");
    EXPECT_EQ(readFile(dir / "in/sub/a.bin"), "a");

    auto zip = storedZip();
    // The source zip itself lies outside the given folders, which is allowed because it is only
    // read. The refusal is due to the destination behind the link.
    EXPECT_FALSE(copyArchiveEntries(ModuleScanner, createArchive(zip, log.logger), dir / "in/away/set.zip",
                                    {{"b.bin", "b.bin"}}, known, false, settings, log.logger, 0, "best", roots));
    EXPECT_FALSE(fs::exists(dir / "out/set.zip"));
    // The same copy to a place truly inside the folder succeeds, which shows that the source was
    // not the reason for the refusal above.
    EXPECT_TRUE(copyArchiveEntries(ModuleScanner, createArchive(zip, log.logger), dir / "in/set.zip",
                                   {{"b.bin", "b.bin"}}, known, false, settings, log.logger, 0, "best", roots));
}
