// 7z and rar archives through the Archive interface.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "foundation/archives/archive_bit7z.h"
#include "foundation/files/user_files.h"
#include "foundation/archives/damaged_archives.h"
#include "foundation/archives/sevenzip/writer.h"
#include "foundation/archives/zip/zip_writer.h"
#include "sevenzip/archive_fixture.h"
#include "support/rar_fixtures.h"

using namespace kavrin;
using kavrin::test::RarMember;
using kavrin::test::readFile;
using kavrin::test::run;
using kavrin::test::writeFile;
namespace fs = std::filesystem;

namespace {

constexpr auto kErr = spdlog::level::err;
// The SHA-1 of the five bytes "hello". make7z() and the rar fixtures both store that text as
// a.bin, so a match shows that the right bytes were decoded, whatever the archive format.
const std::string kHelloSha1 = "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d";

// Tests that use make7z() or sevenZipAccepts() run the 7z command of the machine through a shell,
// so it has to be on the path. The archives under test are thus made or checked by a program other
// than the code being tested.
class Bit7zTest : public kavrin::test::ArchiveTest {
protected:
    // A 7z made by Debian's 7z: a.bin "hello", d/b.bin 3000 bytes, folder d.
    fs::path make7z(const std::string& name = "set.7z") {
        writeFile(dir / "src/a.bin", "hello");
        writeFile(dir / "src/d/b.bin", std::string(3000, 'b'));
        auto archive = dir / name;
        // The cd makes the stored names relative: a.bin and d/b.bin, without the temporary folder
        // in front. Passing d as a folder also stores an entry for the folder itself, which the
        // tests below count on. EXPECT is used because an ASSERT can only stand in a function that
        // returns void.
        EXPECT_EQ(run("cd " + (dir / "src").string() + " && 7z a -bd " + archive.string() + " a.bin d >/dev/null"), 0);
        return archive;
    }
    // The t command decodes each member and compares its checksum, and 7z exits with 0 only when
    // it found nothing wrong. This catches an archive that our own reader accepts but other
    // programs would not.
    bool sevenZipAccepts(const fs::path& archive) { return run("7z t " + archive.string() + " >/dev/null 2>&1") == 0; }
};

}  // namespace

TEST_F(Bit7zTest, ListsPathSizeCrcAndDirectoryFlag) {
    ArchiveBit7z archive(make7z(), log.logger);
    ASSERT_TRUE(archive.load());
    EXPECT_EQ(names(archive), (std::set<std::string>{"a.bin", "d", "d/b.bin"}));
    auto a = archive.getEntry("a.bin");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->getSize(), 5u);
    EXPECT_EQ(a->getSizeText(), "5");
    // This is the CRC-32 of "hello" as a number. The text form checked next is the same value as
    // eight lower-case hex digits without a prefix.
    EXPECT_EQ(a->getCrc(), 0x3610a686u);
    EXPECT_EQ(a->getCrcText(), "3610a686");
    EXPECT_EQ(a->getType(), ArchiveType::SevenZip);
    // A 7z member offers no method number to compare: -1 and hasCompressionMethod() returning
    // false belong together, so callers should ask the latter before they use the number.
    EXPECT_EQ(a->getCompressionMethod(), -1);
    EXPECT_FALSE(a->hasCompressionMethod());
    EXPECT_EQ(a->getArchivePath(), archive.getPath());
    EXPECT_FALSE(a->isDirectory());
    EXPECT_TRUE(archive.getEntry("d")->isDirectory());
    // Names are compared as paths: a run of "/" counts once, a backslash is
    // a character of the name.
    EXPECT_EQ(archive.getEntry("d\\b.bin"), nullptr);
    EXPECT_NE(archive.getEntry("d//b.bin"), nullptr);
    // The lookup is case-sensitive even though it treats repeated separators as one.
    EXPECT_EQ(archive.getEntry("D/b.bin"), nullptr);
    // The 7z format keeps a CRC for a member but no SHA-1 or MD5, so these two values can only
    // come from decoding the content.
    EXPECT_EQ(a->getSha1(), kHelloSha1);
    EXPECT_EQ(a->getMd5(), "5d41402abc4b2a76b9719d911017c592");
    EXPECT_TRUE(log.sink->texts(kErr).empty());
}

TEST_F(Bit7zTest, RepeatedNamesAreEntriesOfTheirOwnAndUnreadableFilesFail) {
    writeFile(dir / "x1", "first");
    writeFile(dir / "x2", "second");
    std::string error;
    // The library is called directly because addFiles() replaces a member of the same name and so
    // could never produce two. No file has the name dup.7z yet, so the writer needs no door here.
    ASSERT_TRUE(sevenzip::writeSevenZip(*sevenZipLibrary, dir / "dup.7z", nullptr,
                                        {{sevenzip::UpdateItem::Kind::Add, 0, "x.bin", dir / "x1"},
                                         {sevenzip::UpdateItem::Kind::Add, 0, "x.bin", dir / "x2"}},
                                        0, error));
    // Members that share one name are entries of their own, and each is
    // removed by its own name.
    ArchiveBit7z dup(dir / "dup.7z", log.logger);
    handDoorTo(dup);
    // The first member keeps its plain name. A later one of the same name is listed under that
    // name with its CRC appended, so both can be addressed, while getStoredName() still gives the
    // name as it is in the archive.
    const std::string second = "x.bin (crc " + crcToHex(0xb61f1169) + ")";  // CRC32 of "second"
    EXPECT_EQ(names(dup), (std::set<std::string>{"x.bin", second}));
    EXPECT_EQ(dup.getEntry("x.bin")->getSize(), 5u);
    EXPECT_EQ(dup.getEntry(second)->getStoredName(), "x.bin");
    EXPECT_EQ(dup.getEntry(second)->getSize(), 6u);
    // Only the 5-byte "first" goes. If removal matched stored names instead of listed ones, both
    // members would be deleted, and with the flag true the archive along with them.
    ASSERT_TRUE(dup.removeFiles({"x.bin"}, true));
    ArchiveBit7z rest(dir / "dup.7z", log.logger);
    // With its namesake gone the second member no longer needs a suffix and is listed as plain
    // x.bin. Listed names therefore depend on what else is in the archive and must be read again
    // after a change; the size of 6 shows which member stayed.
    EXPECT_EQ(names(rest), std::set<std::string>{"x.bin"});
    EXPECT_EQ(rest.getEntry("x.bin")->getSize(), 6u);

    writeFile(dir / "junk.7z", "not an archive at all");
    ArchiveBit7z junk(dir / "junk.7z", log.logger);
    EXPECT_FALSE(junk.load());
    EXPECT_EQ(reasonOf("can't read " + (dir / "junk.7z").string()), "not an archive");
    ArchiveBit7z missing(dir / "missing.7z", log.logger);
    // For a file that does not exist the count is simply 0, also without a call to load() before
    // it.
    EXPECT_EQ(missing.getEntryCount(), 0u);
}

TEST_F(Bit7zTest, HashesEveryMemberInOnePassOnce) {
    ArchiveBit7z archive(make7z(), log.logger);
    archive.getHashes({HashType::Crc32, HashType::Sha1});
    auto a = archive.getEntries();
    auto entry = archive.getEntry("a.bin");
    // The pass handed its values to the entry: the CRC and SHA-1 are cached.
    HashValueMap cached = entry->getHash({});
    // An empty request computes nothing and returns just what the entry already holds, which is
    // how these tests look into the cache without filling it.
    ASSERT_EQ(cached.count(HashType::Sha1), 1u);
    EXPECT_EQ(cached.at(HashType::Sha1).text, kHelloSha1);
    EXPECT_EQ(cached.at(HashType::Crc32).value, 0x3610a686u);
    EXPECT_EQ(archive.getEntry("d/b.bin")->getHash({}).size(), 2u);
    // A folder has no content, so the pass leaves its map empty rather than storing the hash of
    // zero bytes.
    EXPECT_TRUE(archive.getEntry("d")->getHash({}).empty());
    // A second pass, whatever it asks for, does nothing.
    ArchiveBit7z again(dir / "set.7z", log.logger);
    again.getHashes({HashType::Crc32});
    again.getHashes({HashType::Md5});
    // Only the CRC of the first call is there. Had the second call run, MD5 would make it two, so
    // a caller must ask for all the hash types it needs in its first getHashes() call.
    EXPECT_EQ(again.getEntry("a.bin")->getHash({}).size(), 1u);
}

TEST_F(Bit7zTest, ExtractsOneMemberToSeveralDestinations) {
    ArchiveBit7z archive(make7z(), log.logger);
    auto d1 = dir / "out/one/a.bin";
    auto d2 = dir / "out/two/deeper/a.copy";
    auto d3 = dir / "out/b.bin";
    // The same source may appear more than once in a batch, and none of the folders under out
    // exist yet: extraction creates the parents of each destination.
    ASSERT_TRUE(archive.decompressFiles({{"a.bin", d1}, {"a.bin", d2}, {"d/b.bin", d3}}));
    EXPECT_EQ(readFile(d1), "hello");
    EXPECT_EQ(readFile(d2), "hello");
    EXPECT_EQ(readFile(d3), std::string(3000, 'b'));
    // Only the destinations appear: no hidden temporary files stay behind.
    std::size_t files = 0;
    // The bool adds 0 or 1 and folders add 0, so a single leftover temporary anywhere below out
    // would make the total 4.
    for (auto& e : fs::recursive_directory_iterator(dir / "out")) files += e.is_regular_file();
    EXPECT_EQ(files, 3u);
}

TEST_F(Bit7zTest, ExtractionOfAMissingNameFailsAndWritesNothing) {
    ArchiveBit7z archive(make7z(), log.logger);
    // One unknown name fails the whole batch. a.bin is in the archive and comes first in the list,
    // yet it is not written either, as the last check shows.
    EXPECT_FALSE(archive.decompressFiles({{"a.bin", dir / "o/a.bin"}, {"nope.bin", dir / "o/nope.bin"}}));
    EXPECT_EQ(reasonOf("can't extract files from " + archive.getPath()), "nope.bin is not in the archive");
    EXPECT_FALSE(fs::exists(dir / "o/nope.bin"));
    EXPECT_FALSE(fs::exists(dir / "o/a.bin"));
}

TEST_F(Bit7zTest, CorruptDataLeavesNoDestinationFile) {
    writeFile(dir / "data.bin", std::string(5000, 'z'));
    auto archive = dir / "bad.7z";
    // With -mx0 the data is stored uncompressed, so a changed byte decodes without complaint and
    // only the CRC check can reveal it.
    ASSERT_EQ(run("cd " + dir.path().string() + " && 7z a -bd -mx0 bad.7z data.bin >/dev/null"), 0);
    // Flip one byte of the stored data (it starts after the 32-byte header).
    std::string bytes = readFile(archive);
    // The 5000 data bytes fill offsets 32 to 5031, so offset 100 is data byte 68: 'z' (0x7A)
    // becomes 0x2F. The headers stay intact, which is why the member can still be listed below.
    bytes[100] ^= 0x55;
    writeFile(archive, bytes);
    writeFile(dir / "existing.bin", "older content");
    ArchiveBit7z bad(archive, log.logger);
    ASSERT_NE(bad.getEntry("data.bin"), nullptr);
    // The two destinations cover both outcomes a failed extraction must avoid: a new file with bad
    // content, and an existing file overwritten before the CRC was known to be wrong.
    EXPECT_FALSE(bad.decompressFiles({{"data.bin", dir / "fresh.bin"}, {"data.bin", dir / "existing.bin"}}));
    EXPECT_EQ(reasonOf("can't extract files from " + archive.string()), "CRC error");
    EXPECT_FALSE(fs::exists(dir / "fresh.bin"));
    EXPECT_EQ(readFile(dir / "existing.bin"), "older content");
    std::size_t files = 0;
    // Temporaries are hidden files beside their destination, so names that begin with a dot are
    // counted in the folder that holds both destinations.
    for (auto& e : fs::directory_iterator(dir.path())) files += e.path().filename().string().front() == '.';
    EXPECT_EQ(files, 0u);
    // Hashing the damaged member stores nothing.
    EXPECT_EQ(bad.getEntry("data.bin")->getSha1(), "");
    EXPECT_EQ(reasonOf("can't calculate hash of data.bin in " + archive.string()), "CRC error");
    // Known damage is not decoded or reported again in this run, also not
    // through another object over the same file; a new run starts afresh.
    log.sink->clear();
    EXPECT_EQ(ArchiveBit7z(archive, log.logger).getEntry("data.bin")->getSha1(), "");
    ArchiveBit7z again(archive, log.logger);
    again.getHashes({HashType::Sha1});
    // records() is checked rather than the error texts, so a repeated report at a lower level
    // would fail the test as well.
    EXPECT_TRUE(log.sink->records().empty());
    forgetDamagedArchives();
    // The same object tries again once the list of known damage is cleared, although its
    // getHashes() pass has already run: the failure was remembered in that list and not in the
    // entry.
    EXPECT_EQ(again.getEntry("data.bin")->getSha1(), "");
    EXPECT_EQ(reasonOf("can't calculate hash of data.bin in " + archive.string()), "CRC error");
}

TEST_F(Bit7zTest, AddReplaceRemoveAndSwapNames) {
    writeFile(dir / "f/a", "AAAA");
    writeFile(dir / "f/b", "BBBB");
    writeFile(dir / "f/c", "CCCC");
    auto path = dir / "new/folder/set.7z";
    ArchiveBit7z archive(path, log.logger);
    handDoorTo(archive);
    // Neither the archive nor its folders exist yet; adding the first files creates them. No entry
    // is made for the folder sub, as the listing below shows.
    ASSERT_TRUE(archive.addFiles({{dir / "f/a", "a.bin"}, {dir / "f/b", "sub/b.bin"}}));
    EXPECT_TRUE(sevenZipAccepts(path));
    EXPECT_EQ(names(archive), (std::set<std::string>{"a.bin", "sub/b.bin"}));
    // A member of the same name is replaced.
    ASSERT_TRUE(archive.addFiles({{dir / "f/c", "a.bin"}}));
    EXPECT_EQ(archive.getEntryCount(), 2u);
    // Key 0 in the hash map is the CRC-32, so this holds the map's value against the one listed
    // for the member that has just been replaced.
    EXPECT_EQ(archive.getEntry("a.bin")->getCrc(), archive.getEntry("a.bin")->getHash({0}).at(0).value);
    ASSERT_TRUE(archive.decompressFile({"a.bin", dir / "check"}));
    EXPECT_EQ(readFile(dir / "check"), "CCCC");
    // A swap in one batch.
    ASSERT_TRUE(archive.renameFiles({{"a.bin", "sub/b.bin"}, {"sub/b.bin", "a.bin"}}));
    ASSERT_TRUE(archive.decompressFiles({{"a.bin", dir / "a2"}, {"sub/b.bin", dir / "b2"}}));
    EXPECT_EQ(readFile(dir / "a2"), "BBBB");
    EXPECT_EQ(readFile(dir / "b2"), "CCCC");
    EXPECT_TRUE(sevenZipAccepts(path));
    ASSERT_TRUE(archive.removeFiles({"a.bin"}, false));
    EXPECT_EQ(names(archive), (std::set<std::string>{"sub/b.bin"}));
    EXPECT_TRUE(sevenZipAccepts(path));
    EXPECT_TRUE(log.sink->texts(kErr).empty());
}

TEST_F(Bit7zTest, InvalidRenameBatchesChangeNothing) {
    auto path = make7z();
    std::string before = readFile(path);
    ArchiveBit7z archive(path, log.logger);
    // Each batch breaks one rule. The second differs from the valid swap in that d/b.bin is not
    // renamed away in the same batch, so its name stays taken.
    const std::vector<std::vector<NamePair>> batches = {
        {{"a.bin", "a.bin"}},                          // same name
        {{"a.bin", "d/b.bin"}},                        // onto a member that stays
        {{"missing", "x"}},                            // not listed
        {{"a.bin", "x"}, {"d/b.bin", "x"}},            // two members onto one name
    };
    for (const auto& batch : batches) {
        // Clearing the log ties the reason read below to this batch; a line left by an earlier one
        // would satisfy the check too.
        log.sink->clear();
        EXPECT_FALSE(archive.renameFiles(batch));
        EXPECT_EQ(reasonOf("can't rename files in " + path.string()), "names missing or clashing");
    }
    EXPECT_EQ(readFile(path), before);
}

// A name no member can bear ("", "..", "a/../b", blanks) is refused: the
// archive is neither made nor changed.
TEST_F(Bit7zTest, NamesNoMemberCanBearAreRefused) {
    writeFile(dir / "f/a", "AAAA");
    auto path = make7z();
    const std::string before = readFile(path);
    ArchiveBit7z archive(path, log.logger);
    ArchiveBit7z fresh(dir / "fresh.7z", log.logger);
    // Besides empty, dot and blank names the list has one that ends in a separator and one that
    // starts with it: a member name must be relative and must end in a file name.
    for (const std::string name : {"", "..", ".", "a/../b", "  ", "sub/", "/abs"}) {
        SCOPED_TRACE(name);
        log.sink->clear();
        EXPECT_FALSE(archive.addFiles({{dir / "f/a", name}}));
        EXPECT_FALSE(fresh.addFiles({{dir / "f/a", name}}));
        EXPECT_FALSE(archive.renameFiles({{"a.bin", name}}));
        // Three calls give three lines, so each refusal is reported once and none is silent.
        EXPECT_EQ(log.sink->texts(kErr).size(), 3u);
    }
    EXPECT_EQ(readFile(path), before);
    EXPECT_FALSE(fs::exists(dir / "fresh.7z"));
}

// Among others, a name no member can bear is refused alone, with one line:
// the others are written. A run of separators inside a name counts once.
TEST_F(Bit7zTest, ANameNoMemberCanBearIsRefusedAlone) {
    writeFile(dir / "f/b", "BB");
    writeFile(dir / "f/c", "CC");
    writeFile(dir / "f/d", "DD");
    ArchiveBit7z archive(dir / "set.7z", log.logger);
    handDoorTo(archive);
    // The middle part of "a/ /b" is blank, which makes that name unusable. The result is false
    // although c and e/d are written: false means that not everything was added, not that the
    // archive is unchanged.
    EXPECT_FALSE(archive.addFiles({{dir / "f/b", "a/ /b"}, {dir / "f/c", "c"}, {dir / "f/d", "e//d"}}));
    EXPECT_EQ(log.sink->texts(kErr).size(), 1u);
    // A second object reads the file from disk, so the check does not rest on what the writing
    // object keeps in memory.
    ArchiveBit7z reread(dir / "set.7z", log.logger);
    EXPECT_EQ(names(reread), (std::set<std::string>{"c", "e/d"}));
    EXPECT_TRUE(sevenZipAccepts(dir / "set.7z"));
}

TEST_F(Bit7zTest, RemovingEverythingDeletesTheArchive) {
    ArchiveBit7z whole(make7z("whole.7z"), log.logger);
    handDoorTo(whole);
    EXPECT_TRUE(whole.removeFiles({"a.bin", "d", "d/b.bin"}, true));
    EXPECT_FALSE(fs::exists(dir / "whole.7z"));

    ArchiveBit7z part(make7z("part.7z"), log.logger);
    handDoorTo(part);
    EXPECT_TRUE(part.removeFiles({"d/b.bin", "d"}, true));
    EXPECT_TRUE(fs::exists(dir / "part.7z"));
    EXPECT_EQ(names(part), (std::set<std::string>{"a.bin"}));
    EXPECT_TRUE(sevenZipAccepts(dir / "part.7z"));
    // Removing the last member with removeEmptyArchive deletes the file too.
    EXPECT_TRUE(part.removeFiles({"a.bin", "not-there"}, true));
    EXPECT_FALSE(fs::exists(dir / "part.7z"));

    // Only the folder entry would be left: the archive holds no file and goes.
    ArchiveBit7z husk(make7z("husk.7z"), log.logger);
    handDoorTo(husk);
    EXPECT_TRUE(husk.removeFiles({"a.bin", "d/b.bin"}, true));
    EXPECT_FALSE(fs::exists(dir / "husk.7z"));
    // Unless it is to be kept.
    ArchiveBit7z kept(make7z("kept.7z"), log.logger);
    handDoorTo(kept);
    // The flag alone makes the difference to the case above: with false the archive stays, holding
    // nothing but the entry for folder d.
    EXPECT_TRUE(kept.removeFiles({"a.bin", "d/b.bin"}, false));
    EXPECT_EQ(names(kept), (std::set<std::string>{"d"}));
}

TEST_F(Bit7zTest, CompressionLevels) {
    ArchiveBit7z archive(dir / "x.7z", log.logger);
    EXPECT_EQ(archive.getCompressionLevel(), 9);
    // The names are compared with their case: "Best" is not "best" and gets 5, the same level as
    // "normal", instead of an error.
    const std::vector<std::pair<std::string, int>> levels = {
        {"best", 9}, {"fast", 1}, {"store", 0}, {"normal", 5}, {"Best", 5}};
    std::string data;
    // Each round of 50 lines has 10 of 7 bytes and 40 of 8, which is 390 bytes; 400 rounds make
    // 156000 bytes of very repetitive text.
    for (int i = 0; i < 20000; ++i) data += "line " + std::to_string(i % 50) + "\n";
    writeFile(dir / "text", data);
    for (auto& [text, level] : levels) {
        archive.setCompressionLevel(text);
        EXPECT_EQ(archive.getCompressionLevel(), level) << text;
        // best.7z and Best.7z are two files only where file names are case-sensitive. Elsewhere
        // the last round would meet the archive made by the first.
        auto path = dir / (text + ".7z");
        ArchiveBit7z out(path, log.logger);
        out.setCompressionLevel(text);
        ASSERT_TRUE(out.addFiles({{dir / "text", "text"}})) << text;
        EXPECT_TRUE(sevenZipAccepts(path));
        // Stored data plus the headers must exceed the 156000 bytes of the source. Any compressing
        // level has to get below 15600, which shows that the level reached the writer.
        if (level == 0) EXPECT_GT(fs::file_size(path), data.size());
        else EXPECT_LT(fs::file_size(path), data.size() / 10);
    }
}

TEST_F(Bit7zTest, StoredRarMembersListAndExtract) {
    // The last two fields mark a member as packed and as a folder. All data is stored here, so
    // this test does not depend on a rar decompressor.
    const std::vector<RarMember> members = {
        {"a.bin", "hello", false, false}, {"dir", "", false, true}, {"dir/c.bin", "0123456789", false, false}};
    // The two generations of the rar format have different headers, so each is built and read in
    // its own round.
    for (bool five : {false, true}) {
        auto path = dir / (five ? "set5.rar" : "set4.rar");
        writeFile(path, five ? test::makeRar5(members) : test::makeRar4(members));
        ArchiveBit7z archive(path, log.logger);
        ASSERT_TRUE(archive.load()) << path;
        EXPECT_EQ(names(archive), (std::set<std::string>{"a.bin", "dir", "dir/c.bin"}));
        for (auto& e : archive.getEntries()) EXPECT_EQ(e->getType(), ArchiveType::Rar);
        EXPECT_EQ(archive.getEntry("a.bin")->getCrcText(), "3610a686");
        EXPECT_TRUE(archive.getEntry("dir")->isDirectory());
        auto out = dir / (five ? "o5" : "o4");
        ASSERT_TRUE(archive.decompressFiles({{"a.bin", out / "a"}, {"dir/c.bin", out / "c"}}));
        EXPECT_EQ(readFile(out / "a"), "hello");
        EXPECT_EQ(readFile(out / "c"), "0123456789");
        EXPECT_EQ(archive.getEntry("a.bin")->getSha1(), kHelloSha1);
    }
    EXPECT_TRUE(log.sink->texts(kErr).empty());
}

TEST_F(Bit7zTest, CompressedRarMemberFailsCleanly) {
    for (bool five : {false, true}) {
        auto path = dir / (five ? "c5.rar" : "c4.rar");
        std::vector<RarMember> members = {{"packed.bin", std::string(64, '\x5A'), true, false},
                                          {"plain.bin", "hello", false, false}};
        writeFile(path, five ? test::makeRar5(members) : test::makeRar4(members));
        ArchiveBit7z archive(path, log.logger);
        // Listing needs only the headers, so both members are counted even though the data of one
        // cannot be decoded.
        ASSERT_EQ(archive.getEntryCount(), 2u);
        log.sink->clear();
        EXPECT_FALSE(archive.decompressFile({"packed.bin", dir / "packed.out"}));
        // Neither the 7-Zip library nor libarchive decodes it; the reason says both.
        const std::string neither = "unsupported method, and libarchive: ";
        // rfind with position 0 can match only at the very start, which makes this a "starts with"
        // test. The text libarchive adds after the prefix is left open, since it is that library's
        // own wording.
        EXPECT_EQ(reasonOf("can't extract files from " + path.string()).rfind(neither, 0), 0u);
        EXPECT_FALSE(fs::exists(dir / "packed.out"));
        // The pass over the whole archive still hashes the stored member.
        archive.getHashes({HashType::Sha1});
        EXPECT_EQ(archive.getEntry("plain.bin")->getHash({}).at(HashType::Sha1).text, kHelloSha1);
        EXPECT_TRUE(archive.getEntry("packed.bin")->getHash({}).empty());
        EXPECT_EQ(reasonOf("can't calculate hash of packed.bin in " + path.string()).rfind(neither, 0), 0u);
    }
}

TEST_F(Bit7zTest, WritesToAnExistingRarFailAndLeaveItUnchanged) {
    auto path = dir / "ro.rar";
    // There are two members so that removing a.bin would leave an archive to rewrite; the refusal
    // is then about the format and not about an archive that becomes empty.
    writeFile(path, test::makeRar4({{"a.bin", "hello", false, false}, {"b.bin", "world", false, false}}));
    std::string before = readFile(path);
    writeFile(dir / "new.bin", "new");
    ArchiveBit7z archive(path, log.logger);
    EXPECT_FALSE(archive.addFiles({{dir / "new.bin", "new.bin"}}));
    EXPECT_EQ(reasonOf("can't add files to " + path.string()), "only 7z archives can be changed");
    EXPECT_FALSE(archive.removeFiles({"a.bin"}, false));
    EXPECT_EQ(reasonOf("can't remove files in " + path.string()), "only 7z archives can be changed");
    EXPECT_FALSE(archive.renameFiles({{"a.bin", "c.bin"}}));
    EXPECT_EQ(reasonOf("can't rename files in " + path.string()), "only 7z archives can be changed");
    EXPECT_EQ(readFile(path), before);

    // A new archive named .rar is written as 7z.
    ArchiveBit7z fresh(dir / "fresh.rar", log.logger);
    ASSERT_TRUE(fresh.addFiles({{dir / "new.bin", "new.bin"}}));
    // A 7z file begins with the characters "7z", so the content decides here and not the
    // extension. The type reported below agrees with the content.
    EXPECT_EQ(readFile(dir / "fresh.rar").substr(0, 2), "7z");
    EXPECT_EQ(fresh.getEntry("new.bin")->getType(), ArchiveType::SevenZip);
}

TEST_F(Bit7zTest, AZipNamed7zListsAsType5) {
    writeFile(dir / "z/m.bin", "hello");
    // The zip program adds its own extension only to a name that has none, so the file really is
    // called fake.7z.
    ASSERT_EQ(run("cd " + (dir / "z").string() + " && zip -q ../fake.7z m.bin"), 0);
    ArchiveBit7z archive(dir / "fake.7z", log.logger);
    ASSERT_TRUE(archive.load());
    // The zip content is read without trouble, but its members carry the type of a 7z member. The
    // type alone therefore does not tell whether the file can be changed, as the refused removal
    // shows.
    EXPECT_EQ(archive.getEntry("m.bin")->getType(), ArchiveType::SevenZip);
    EXPECT_EQ(archive.getEntry("m.bin")->getCrcText(), "3610a686");
    // Writing would turn it into another format: refused.
    std::string before = readFile(dir / "fake.7z");
    EXPECT_FALSE(archive.removeFiles({"m.bin"}, false));
    EXPECT_EQ(readFile(dir / "fake.7z"), before);
}

TEST_F(Bit7zTest, CopiesMembersIntoAnother7z) {
    ArchiveBit7z source(make7z(), log.logger);
    auto temp = dir / "tmp/copy";
    fs::create_directories(temp);
    // Members may get new names on the way, and the folder of the destination need not exist. The
    // temporary folder is gone afterwards, so a caller must not keep anything of its own in it.
    ASSERT_TRUE(source.copyFiles({{"a.bin", "renamed.bin"}, {"d/b.bin", "x/b.bin"}}, dir / "dest/out.7z", temp, true));
    EXPECT_FALSE(fs::exists(temp));
    ArchiveBit7z dest(dir / "dest/out.7z", log.logger);
    EXPECT_EQ(names(dest), (std::set<std::string>{"renamed.bin", "x/b.bin"}));
    EXPECT_EQ(dest.getEntry("renamed.bin")->getSha1(), kHelloSha1);

    // No archive can be made for the extension: false, and the folder goes.
    fs::create_directories(temp);
    EXPECT_FALSE(source.copyFile({"a.bin", "a.bin"}, dir / "dest/out.tar", temp, true));
    EXPECT_FALSE(fs::exists(temp));
    // A source name that is not listed fails.
    fs::create_directories(temp);
    EXPECT_FALSE(source.copyFile({"nothing", "a.bin"}, dir / "dest/out2.7z", temp, true));
    // The failed copy must not leave an empty or partial archive at the destination, where a later
    // run could take it for a real set.
    EXPECT_FALSE(fs::exists(dir / "dest/out2.7z"));
}

TEST_F(Bit7zTest, EightArchivesOnEightThreads) {
    std::vector<fs::path> paths;
    for (int i = 0; i < 8; ++i) {
        auto src = dir / ("src" + std::to_string(i));
        // Each source has its own length, 200000 to 200007, and its own letter, so data that
        // strayed from one thread's archive into another's would show as a wrong size or CRC.
        writeFile(src, std::string(200000 + i, static_cast<char>('a' + i)));
        auto path = dir / ("t" + std::to_string(i) + ".7z");
        ArchiveBit7z a(path, log.logger);
        a.setCompressionLevel("fast");
        ASSERT_TRUE(a.addFiles({{src, "m.bin"}}));
        paths.push_back(path);
    }
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        // Everything else is captured by reference and outlives them, since they are joined before
        // the test ends.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round) {
                // A fresh object in each round has no cached entries or hashes, so the archive is
                // opened and decoded again while the other threads do the same.
                ArchiveBit7z a(paths[i], log.logger);
                a.getHashes({HashType::Crc32, HashType::Sha1});
                auto e = a.getEntry("m.bin");
                if (e && e->getSize() == 200000u + i && e->getHash({}).size() == 2 &&
                    e->getHash({}).at(0).value == e->getCrc())
                    ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Eight threads with three rounds each give 24. A round that fails is just not counted, so a
    // lower number tells how many went wrong but not which.
    EXPECT_EQ(good.load(), 24);
    EXPECT_TRUE(log.sink->texts(kErr).empty());
}

// Without a door handed in, a writer takes only a free name: the archive it
// was asked to change, or the file at the name of a new one, stays whole.
TEST_F(Bit7zTest, WithoutADoorAWriterReplacesNoFile) {
    writeFile(dir / "add.bin", "added");
    // The expected reason is looked for in every error line, since it may be only part of one. If
    // it is missing, the first line is returned, or a placeholder when there is none, so that a
    // failed comparison shows what was logged instead.
    auto errorReason = [&] {
        const auto errors = log.sink->texts(kErr);
        for (const auto& text : errors)
            if (text.find(NoDoorHanded) != std::string::npos) return std::string(NoDoorHanded);
        return errors.empty() ? std::string("<no error line>") : errors.front();
    };
    struct Case {
        const char* what;
        std::function<fs::path()> make;  // the file that is there
        std::function<std::string(const fs::path&)> write;  // the reason of the refusal, empty when written
    };
    const std::vector<Case> cases{
        {"a zip archive changed",
         [&] {
             EXPECT_EQ(run("cd " + dir.path().string() + " && zip -q set.zip add.bin"), 0);
             return dir / "set.zip";
         },
         [&](const fs::path& target) {
             // createArchive() picks the class for the path, so this case goes through the general
             // interface; the next one uses the zip writer directly.
             auto archive = createArchive(target, log.logger);
             return archive->addFiles({{dir / "add.bin", "new.bin"}}) ? std::string() : errorReason();
         }},
        {"a zip archive begun over a file",
         [&] {
             writeFile(dir / "other.zip", "another program's file");
             return dir / "other.zip";
         },
         [&](const fs::path& target) {
             try {
                 // All three steps are inside the try block, so the test does not fix which of
                 // them refuses. If none throws, the empty string is returned and counts as
                 // written.
                 zip::ZipWriter writer(target);
                 writer.addBuffer("x.bin", "x", 1, zip::Compression{}, 0);
                 writer.commit();
             } catch (const zip::ReplaceRefused& e) {
                 return e.reason();
             }
             return std::string();
         }},
        {"a 7z archive changed",
         [&] { return make7z(); },
         [&](const fs::path& target) {
             ArchiveBit7z archive(target, log.logger);
             return archive.addFiles({{dir / "add.bin", "new.bin"}}) ? std::string() : errorReason();
         }},
        {"a 7z archive begun over a file",
         [&] {
             writeFile(dir / "other.7z", "another program's file");
             return dir / "other.7z";
         },
         [&](const fs::path& target) {
             std::string error;
             // Called directly, the writer hands its reason back in error and not through a
             // logger, so this case has no use for errorReason().
             return sevenzip::writeSevenZip(*sevenZipLibrary, target, nullptr,
                                            {{sevenzip::UpdateItem::Kind::Add, 0, "new.bin", dir / "add.bin"}}, 0,
                                            error)
                        ? std::string()
                        : error;
         }},
    };
    auto listing = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
        return names;
    };
    for (const auto& c : cases) {
        log.sink->clear();
        // The file is made before the content and the folder listing are recorded, so whatever
        // make() leaves behind belongs to the starting state and only the effects of write() are
        // compared.
        const fs::path target = c.make();
        const std::string before = readFile(target);
        const auto names = listing();
        EXPECT_EQ(c.write(target), NoDoorHanded) << c.what;
        EXPECT_EQ(readFile(target), before) << c.what;
        // Comparing the whole set of names catches a leftover under any name, and also a file that
        // disappeared.
        EXPECT_EQ(listing(), names) << c.what << ": no temporary is left";
    }
}
