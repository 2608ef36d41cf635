// ArchiveZip and ArchiveEntryZip: listing, hashing, extraction and every
// change, which must leave archives that other tools accept.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "foundation/archives/archive_factory.h"
#include "foundation/archives/archive_zip.h"
#include "foundation/archives/zip/zip_reader.h"
#include "foundation/files/user_files.h"
#include "support/capture_sink.h"
#include "support/temp_dir.h"
#include "zip/zip_fixtures.h"

namespace kavrin {
namespace {

namespace fs = std::filesystem;
using test::CapturedLogger;
using test::TempDir;

std::vector<std::string> namesOf(Archive& archive) {
    std::vector<std::string> out;
    for (auto& e : archive.getEntries()) out.push_back(e->getName());
    return out;
}

std::string sha1Of(const std::string& data) { return hashTextOfBytes<HashSHA1>(data); }

// Both other tools accept the archive and find every member intact.
void expectToolsAccept(const fs::path& zip) {
    EXPECT_EQ(test::run("unzip -tqq '" + zip.string() + "' >/dev/null 2>&1"), 0) << "unzip -t " << zip;
    EXPECT_EQ(test::run("7z t '" + zip.string() + "' >/dev/null 2>&1"), 0) << "7z t " << zip;
}

class ZipArchiveTest : public ::testing::Test {
protected:
    fs::path file(const std::string& name, const std::string& content) {
        test::writeFile(dir / "src" / name, content);
        return dir / "src" / name;
    }
    // Through the door, as the engine writes a user's archive.
    std::shared_ptr<ArchiveZip> zip(const std::string& name) {
        auto archive = std::make_shared<ArchiveZip>(dir / name, log.logger);
        handDoorTo(*archive);
        return archive;
    }
    TempDir dir;
    CapturedLogger log;
};

TEST_F(ZipArchiveTest, ListsHashesAndExtracts) {
    const std::string a = test::sampleText(300000, 1), b = "bee";
    auto archive = zip("set.zip");
    ASSERT_TRUE(archive->addFiles({{file("a.bin", a), "a.bin"}, {file("b.bin", b), "sub/b.bin"}, {file("e", ""), "e"}}));
    expectToolsAccept(dir / "set.zip");

    auto reread = zip("set.zip");
    EXPECT_EQ(reread->getEntryCount(), 3u);
    EXPECT_FALSE(reread->getEntry("sub\\b.bin"));  // a backslash is part of a name
    auto entry = reread->getEntry("sub//b.bin");    // looked up as a path
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->getName(), "sub/b.bin");
    EXPECT_EQ(entry->getArchivePath(), (dir / "set.zip").string());
    EXPECT_EQ(entry->getCrcText(), crcToHex(test::crcOf(b)));
    EXPECT_EQ(entry->getSizeText(), "3");
    EXPECT_EQ(entry->getType(), ArchiveType::Zip);
    EXPECT_TRUE(entry->hasCompressionMethod());
    EXPECT_EQ(entry->getSha1(), sha1Of(b));
    EXPECT_EQ(reread->getEntry("a.bin")->getSha1(), sha1Of(a));
    EXPECT_EQ(reread->getEntry("e")->getMd5(), "d41d8cd98f00b204e9800998ecf8427e");

    auto pass = zip("set.zip");
    pass->getHashes({HashType::Crc32, HashType::Sha1});
    auto hashes = pass->getEntry("a.bin")->getHash({});
    EXPECT_EQ(hashes.at(HashType::Crc32).value, test::crcOf(a));
    EXPECT_EQ(hashes.at(HashType::Sha1).text, sha1Of(a));

    EXPECT_TRUE(pass->decompressFiles({{"a.bin", dir / "out/x/a"}, {"sub/b.bin", dir / "out/b"}, {"sub/b.bin", dir / "out/b2"}}));
    EXPECT_EQ(test::readFile(dir / "out/x/a"), a);
    EXPECT_EQ(test::readFile(dir / "out/b2"), b);
    EXPECT_TRUE(log.sink->texts(spdlog::level::err).empty());
}

// Members that share one name are entries of their own: the first is
// listed under the name, each later one under the name and its CRC. Each
// is read, copied and removed by that name alone, and the archive goes only
// when every member is named.
TEST_F(ZipArchiveTest, RepeatedNamesAreEntriesOfTheirOwn) {
    const auto dup = test::buildZip(
        {{.name = "a.bin", .data = "first"}, {.name = "a.bin", .data = "second"}, {.name = "c.bin", .data = "c"}});
    const std::string second = "a.bin (crc " + crcToHex(test::crcOf("second")) + ")";
    test::writeFile(dir / "dup.zip", dup);
    auto archive = zip("dup.zip");
    EXPECT_EQ(namesOf(*archive), (std::vector<std::string>{"a.bin", second, "c.bin"}));
    EXPECT_EQ(archive->getEntryCount(), 3u);
    EXPECT_EQ(archive->getEntry("a.bin")->getCrc(), test::crcOf("first"));
    EXPECT_EQ(archive->getEntry(second)->getStoredName(), "a.bin");
    archive->getHashes({HashType::Sha1});
    EXPECT_EQ(archive->getEntry(second)->getSha1(), sha1Of("second"));
    EXPECT_EQ(zip("dup.zip")->getEntry(second)->getSha1(), sha1Of("second"));
    EXPECT_TRUE(archive->decompressFile({second, dir / "out/second"}));
    EXPECT_EQ(test::readFile(dir / "out/second"), "second");
    ASSERT_TRUE(archive->copyFile({second, "b.bin"}, dir / "copy.zip", dir / "tmp", true));
    EXPECT_EQ(zip("copy.zip")->getEntry("b.bin")->getCrc(), test::crcOf("second"));

    ASSERT_TRUE(archive->removeFiles({"a.bin", "c.bin"}, true));
    auto rest = zip("dup.zip");
    EXPECT_EQ(namesOf(*rest), std::vector<std::string>{"a.bin"});
    EXPECT_EQ(rest->getEntry("a.bin")->getCrc(), test::crcOf("second"));
    test::writeFile(dir / "dup.zip", dup);
    ASSERT_TRUE(zip("dup.zip")->removeFiles({"a.bin", second, "c.bin"}, true));
    EXPECT_FALSE(fs::exists(dir / "dup.zip"));

    // Replacing the name replaces the member listed under it; the other
    // stays, listed after the new one.
    test::writeFile(dir / "dup.zip", dup);
    ASSERT_TRUE(zip("dup.zip")->addFile({file("n", "new"), "a.bin"}));
    auto replaced = zip("dup.zip");
    EXPECT_EQ(namesOf(*replaced), (std::vector<std::string>{"c.bin", "a.bin", second}));
    EXPECT_EQ(replaced->getEntry("a.bin")->getCrc(), test::crcOf("new"));
    EXPECT_TRUE(log.sink->texts(spdlog::level::err).empty());
}

// Two names that only read alike (a Latin-1 name without the UTF-8 flag from
// a system read through code page 1252, and the same name in UTF-8) stay two
// names through every rewrite: a member that keeps its name keeps its stored
// bytes and flag, so that no unzip writes one over the other.
TEST_F(ZipArchiveTest, NamesThatReadAlikeStayApartWhenRewritten) {
    const std::string latin1 = "caf\xe9.bin", utf8 = "caf\xc3\xa9.bin";
    const auto alike = test::buildZip({{.name = latin1, .data = "latin", .madeBy = 10 << 8},
                                       {.name = utf8, .data = "utf8", .flags = 0x800},
                                       {.name = "c.bin", .data = "c"}});
    const std::string second = utf8 + " (crc " + crcToHex(test::crcOf("utf8")) + ")";
    test::writeFile(dir / "other.zip", test::buildZip({{.name = "x.bin", .data = "x"}}));
    struct Case {
        const char* what;
        std::function<bool(Archive&)> change;
    };
    const Case cases[] = {
        {"a member removed", [](Archive& a) { return a.removeFiles({"c.bin"}, true); }},
        {"a member added", [&](Archive& a) { return a.addFile({file("d", "d"), "d.bin"}); }},
        {"a member renamed", [](Archive& a) { return a.renameFiles({{"c.bin", "e.bin"}}); }},
        {"a member copied in",
         [&](Archive&) { return zip("other.zip")->copyFile({"x.bin", "x.bin"}, dir / "alike.zip", dir / "tmp", true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::writeFile(dir / "alike.zip", alike);
        ASSERT_TRUE(c.change(*zip("alike.zip")));
        const std::string bytes = test::readFile(dir / "alike.zip");
        EXPECT_NE(bytes.find(latin1), std::string::npos);
        EXPECT_NE(bytes.find(utf8), std::string::npos);
        auto rewritten = zip("alike.zip");
        EXPECT_EQ(rewritten->getEntry(utf8)->getCrc(), test::crcOf("latin"));
        EXPECT_EQ(rewritten->getEntry(second)->getCrc(), test::crcOf("utf8"));
        // unzip lists two names.
        EXPECT_EQ(test::run("test \"$(unzip -Z1 '" + (dir / "alike.zip").string() + "' | sort -u | wc -l)\" = " +
                            std::to_string(rewritten->getEntryCount())),
                  0);
        expectToolsAccept(dir / "alike.zip");
    }
    EXPECT_TRUE(log.sink->texts(spdlog::level::err).empty());
}

TEST_F(ZipArchiveTest, EmptyArchiveIsListedAgainEachTime) {
    auto archive = zip("none.zip");
    EXPECT_TRUE(archive->getEntries().empty());
    test::writeFile(dir / "none.zip", test::buildZip({{.name = "late", .data = "x"}}));
    EXPECT_EQ(namesOf(*archive), std::vector<std::string>{"late"});
}

TEST_F(ZipArchiveTest, DamagedArchiveCannotBeAccessed) {
    const std::string good = test::buildZip({{.name = "a", .data = "abc"}});
    test::writeFile(dir / "bad.zip", good.substr(0, good.size() - 3));
    auto archive = zip("bad.zip");
    EXPECT_FALSE(archive->load());
    EXPECT_EQ(log.sink->texts(spdlog::level::err), std::vector<std::string>{"can't access " + (dir / "bad.zip").string() +
                                                                   " due to not a zip archive (no end of central directory)"});
    // Nothing is written into a damaged archive.
    EXPECT_FALSE(archive->addFile({file("x", "x"), "x"}));
    EXPECT_EQ(test::readFile(dir / "bad.zip"), good.substr(0, good.size() - 3));
    // A member whose CRC does not match gives no hashes.
    test::writeFile(dir / "crc.zip", test::buildZip({{.name = "a", .data = "abc", .crc = 7}}));
    auto crc = zip("crc.zip");
    log.sink->clear();
    EXPECT_EQ(crc->getEntry("a")->getSha1(), "");
    EXPECT_EQ(log.sink->texts(spdlog::level::err), std::vector<std::string>{"can't access " + (dir / "crc.zip").string() + " due to CRC mismatch in a"});
    EXPECT_FALSE(crc->decompressFile({"a", dir / "out/a"}));
    EXPECT_FALSE(fs::exists(dir / "out/a"));
}

// Large members are hashed while they are decoded; a damaged one still gives nothing.
TEST_F(ZipArchiveTest, LargeMembersHashTheSameAndFailCleanly) {
    const std::string big = test::sampleText(9 * 1024 * 1024 + 5, 8);
    const std::string deflated = test::deflateRaw(big);
    test::writeFile(dir / "big.zip", test::buildZip({{.name = "big", .data = deflated, .method = 8, .crc = test::crcOf(big), .size = big.size()},
                                                     {.name = "bad", .data = deflated, .method = 8, .crc = 1, .size = big.size()}}));
    auto archive = zip("big.zip");
    auto hashes = archive->getEntry("big")->getHash({HashType::Crc32, HashType::Sha1, HashType::Md5});
    EXPECT_EQ(hashes.at(HashType::Sha1).text, sha1Of(big));
    EXPECT_EQ(hashes.at(HashType::Crc32).value, test::crcOf(big));
    EXPECT_EQ(hashes.at(HashType::Md5).text.size(), 32u);
    EXPECT_TRUE(archive->getEntry("bad")->getHash({HashType::Sha1}).empty());
    EXPECT_EQ(log.sink->texts(spdlog::level::err), std::vector<std::string>{"can't access " + (dir / "big.zip").string() + " due to CRC mismatch in bad"});
}

TEST_F(ZipArchiveTest, HashPassReportsProgressOnLargeArchives) {
    std::vector<test::RawMember> members;
    for (int i = 0; i < 2500; ++i) members.push_back({.name = "f" + std::to_string(i), .data = std::to_string(i)});
    test::writeFile(dir / "many.zip", test::buildZip(members));
    auto archive = zip("many.zip");
    archive->getHashes({HashType::Crc32});
    EXPECT_EQ(log.sink->texts(spdlog::level::info),
              (std::vector<std::string>{"2500 files to go...", "1500 files to go...", "500 files to go..."}));
    // The pass runs once per object, whatever the second call asks for.
    archive->getHashes({HashType::Sha1});
    auto hashes = archive->getEntry("f7")->getHash({});
    EXPECT_EQ(hashes.size(), 1u);
    EXPECT_TRUE(hashes.contains(HashType::Crc32));

    members.resize(100);
    test::writeFile(dir / "few.zip", test::buildZip(members));
    log.sink->clear();
    zip("few.zip")->getHashes({HashType::Crc32});
    EXPECT_TRUE(log.sink->texts(spdlog::level::info).empty());
}

// Every pair must be extracted; a missing member fails the call even after
// an earlier pair succeeded.
TEST_F(ZipArchiveTest, DecompressFailsOnAnyMissingMember) {
    auto archive = zip("set.zip");
    ASSERT_TRUE(archive->addFiles({{file("a", "A"), "a"}}));
    EXPECT_FALSE(archive->decompressFiles({{"a", dir / "out/a"}, {"zz", dir / "out/zz"}}));
    EXPECT_EQ(test::readFile(dir / "out/a"), "A");
    EXPECT_EQ(log.sink->texts(spdlog::level::err),
              std::vector<std::string>{"can't decompress file zz in " + (dir / "set.zip").string() +
                                       " due to zz is not in the archive"});
}

TEST_F(ZipArchiveTest, AddReplacesAndCreatesFolders) {
    auto archive = std::make_shared<ArchiveZip>(dir / "new/dir/x.zip", log.logger);
    handDoorTo(*archive);
    ASSERT_TRUE(archive->addFiles({{file("a", "old a"), "a"}, {file("b", "b"), "b"}}));
    ASSERT_TRUE(archive->addFile({file("a2", "new a"), "a"}));
    EXPECT_EQ(namesOf(*archive), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(archive->getEntry("a")->getSha1(), sha1Of("new a"));
    // Two sources for one name: the first in order wins, one member is written.
    ASSERT_TRUE(archive->addFiles({{file("z1", "one"), "c"}, {file("z2", "two"), "c"}}));
    EXPECT_EQ(archive->getEntryCount(), 3u);
    EXPECT_EQ(zip::ZipReader(dir / "new/dir/x.zip").members().size(), 3u);
    EXPECT_EQ(archive->getEntry("c")->getSha1(), sha1Of("one"));
    expectToolsAccept(dir / "new/dir/x.zip");
}

// A failed add leaves the archive byte for byte as it was, replaced member included.
TEST_F(ZipArchiveTest, FailedAddKeepsTheArchive) {
    auto archive = zip("set.zip");
    ASSERT_TRUE(archive->addFiles({{file("a", "keep me"), "a"}}));
    const std::string before = test::readFile(dir / "set.zip");
    EXPECT_FALSE(archive->addFiles({{file("a2", "replacement"), "a"}, {dir / "src/missing", "b"}}));
    EXPECT_EQ(log.sink->texts(spdlog::level::err),
              std::vector<std::string>{"can't add file " + (dir / "src/missing").string() + " to " + (dir / "set.zip").string() +
                                       " due to can't open " + (dir / "src/missing").string() + ": No such file or directory"});
    EXPECT_EQ(test::readFile(dir / "set.zip"), before);
    EXPECT_EQ(archive->getEntry("a")->getSha1(), sha1Of("keep me"));
    // No temporary file is left behind.
    int files = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 2);  // src/ and set.zip
    EXPECT_FALSE(archive->addFiles({}));
}

// A name no member can bear ("", "..", "a/../b", blanks) is refused: the
// archive is neither made nor changed.
TEST_F(ZipArchiveTest, NamesNoMemberCanBearAreRefused) {
    auto archive = zip("set.zip");
    ASSERT_TRUE(archive->addFiles({{file("a", "keep me"), "a"}}));
    const std::string before = test::readFile(dir / "set.zip");
    auto fresh = zip("fresh.zip");
    for (const std::string name : {"", "..", ".", "a/../b", "  ", "sub/", "/abs"}) {
        SCOPED_TRACE(name);
        log.sink->clear();
        EXPECT_FALSE(archive->addFiles({{file("b", "bb"), name}}));
        EXPECT_FALSE(fresh->addFiles({{file("b", "bb"), name}}));
        EXPECT_FALSE(archive->renameFiles({{"a", name}}));
        EXPECT_EQ(log.sink->texts(spdlog::level::err).size(), 3u);
    }
    EXPECT_EQ(test::readFile(dir / "set.zip"), before);
    EXPECT_FALSE(fs::exists(dir / "fresh.zip"));
}

// Among others, a name no member can bear is refused alone, with one line:
// the others are written. A run of separators inside a name counts once.
TEST_F(ZipArchiveTest, ANameNoMemberCanBearIsRefusedAlone) {
    auto archive = zip("set.zip");
    EXPECT_FALSE(archive->addFiles({{file("b", "bb"), "a/ /b"}, {file("c", "cc"), "c"}, {file("d", "dd"), "e//d"}}));
    EXPECT_EQ(log.sink->texts(spdlog::level::err).size(), 1u);
    EXPECT_EQ(namesOf(*zip("set.zip")), (std::vector<std::string>{"c", "e/d"}));
    expectToolsAccept(dir / "set.zip");

    log.sink->clear();
    EXPECT_FALSE(zip("set.zip")->copyFiles({{"c", ".."}, {"c", "x"}, {"e/d", "y//d"}}, dir / "d.zip", dir / "tmp",
                                           false));
    EXPECT_EQ(log.sink->texts(spdlog::level::err).size(), 1u);
    EXPECT_EQ(namesOf(*zip("d.zip")), (std::vector<std::string>{"x", "y/d"}));
    expectToolsAccept(dir / "d.zip");
}

TEST_F(ZipArchiveTest, CompressionChoices) {
    const std::string text = test::sampleText(100000, 9);
    const std::string noise = [] {
        std::string s(5000, '\0');
        unsigned x = 1;
        for (auto& c : s) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
        return s;
    }();
    struct Case {
        int method;
        const char* level;
        std::uint16_t textMethod;
    };
    for (const Case& c : {Case{CompressionMethod::Deflate, "best", 8}, Case{CompressionMethod::Deflate, "fast", 8},
                          Case{CompressionMethod::Zstd, "best", 93}, Case{CompressionMethod::Zstd, "normal", 93},
                          Case{CompressionMethod::Zstd, "store", 0}}) {
        const std::string name = std::string("c") + std::to_string(c.method) + c.level + ".zip";
        auto archive = zip(name);
        archive->setCompressionMethod(c.method);
        archive->setCompressionLevel(c.level);
        ASSERT_TRUE(archive->addFiles({{file("text", text), "text"}, {file("noise", noise), "noise"}, {file("tiny", "t"), "tiny"}}));
        zip::ZipReader reader(dir / name);
        const auto& m = reader.members();
        EXPECT_EQ(m[reader.find("text")].method, c.textMethod) << name;
        EXPECT_EQ(m[reader.find("noise")].method, 0) << name;  // would not shrink
        EXPECT_EQ(m[reader.find("tiny")].method, 0) << name;
        EXPECT_EQ(archive->getEntry("text")->getCompressionMethod(),
                  c.textMethod == 93 ? CompressionMethod::Zstd : CompressionMethod::Deflate);
        EXPECT_EQ(archive->getEntry("text")->getSha1(), sha1Of(text));
        EXPECT_EQ(test::run("7z t '" + (dir / name).string() + "' >/dev/null 2>&1"), 0) << name;
        if (c.textMethod != 93) expectToolsAccept(dir / name);
    }
    ArchiveZip levels(dir / "l.zip", log.logger);
    for (auto [text, level] : std::vector<std::pair<std::string, int>>{
             {"best", 0x7FFFFFFF}, {"fast", 1}, {"store", 0}, {"normal", 0x7FFFFFFE}, {"Best", 0x7FFFFFFE}}) {
        levels.setCompressionLevel(text);
        EXPECT_EQ(levels.getLevel(), level) << text;
    }
    // bzip2 members read as deflate-like: no Zstandard.
    test::writeFile(dir / "bz.zip", test::buildZip({{.name = "b", .data = test::bzip2Compress(text), .method = 12,
                                                      .crc = test::crcOf(text), .size = text.size()}}));
    EXPECT_EQ(zip("bz.zip")->getEntry("b")->getCompressionMethod(), CompressionMethod::Deflate);
    EXPECT_EQ(zip("bz.zip")->getEntry("b")->getSha1(), sha1Of(text));
}

TEST_F(ZipArchiveTest, RemoveMembersAndEmptyArchives) {
    auto archive = zip("set.zip");
    ASSERT_TRUE(archive->addFiles({{file("a", "a"), "a"}, {file("b", "b"), "b"}, {file("c", "c"), "c"}}));
    EXPECT_TRUE(archive->removeFiles({"b", "not-there"}, true));
    EXPECT_EQ(namesOf(*archive), (std::vector<std::string>{"a", "c"}));
    expectToolsAccept(dir / "set.zip");
    EXPECT_TRUE(archive->removeFiles({"a"}, false));
    EXPECT_TRUE(archive->removeFiles({"c"}, false));  // the last member: an empty archive stays
    EXPECT_TRUE(fs::exists(dir / "set.zip"));
    EXPECT_EQ(zip::ZipReader(dir / "set.zip").members().size(), 0u);

    ASSERT_TRUE(archive->addFiles({{file("a", "a"), "a"}, {file("b", "b"), "b"}}));
    EXPECT_TRUE(archive->removeFiles({"a"}, true));
    EXPECT_TRUE(archive->removeFiles({"b"}, true));  // the last one goes with its archive
    EXPECT_FALSE(fs::exists(dir / "set.zip"));

    ASSERT_TRUE(archive->addFiles({{file("a", "a"), "a"}, {file("b", "b"), "b"}}));
    EXPECT_TRUE(archive->removeFiles({"a", "b"}, true));
    EXPECT_FALSE(fs::exists(dir / "set.zip"));
    // An archive without members goes when asked to remove nothing.
    test::writeFile(dir / "empty.zip", test::buildZip({}));
    EXPECT_TRUE(zip("empty.zip")->removeFiles({}, true));
    EXPECT_FALSE(fs::exists(dir / "empty.zip"));
    // Folder entries hold no file: an archive left with only them goes.
    test::writeFile(dir / "husk.zip", test::buildZip({{.name = "d/"}, {.name = "d/a", .data = "a"}, {.name = "b", .data = "b"}}));
    EXPECT_TRUE(zip("husk.zip")->removeFiles({"b"}, true));
    EXPECT_TRUE(fs::exists(dir / "husk.zip"));
    EXPECT_TRUE(zip("husk.zip")->removeFiles({"d/a"}, true));
    EXPECT_FALSE(fs::exists(dir / "husk.zip"));
    EXPECT_TRUE(log.sink->texts(spdlog::level::err).empty());
}

TEST_F(ZipArchiveTest, RenameBatches) {
    auto archive = zip("set.zip");
    ASSERT_TRUE(archive->addFiles({{file("a", "A"), "a"}, {file("b", "B"), "b"}, {file("c", "C"), "c"}}));
    const std::string before = test::readFile(dir / "set.zip");
    const std::string refused = "can't rename files in " + (dir / "set.zip").string();
    for (const auto& batch : std::vector<std::vector<NamePair>>{
             {{"a", "b"}},                // b stays and is taken
             {{"a", "a"}},                // no change
             {{"x", "y"}},                // no such member
             {{"a", "n"}, {"b", "n"}},    // two members would share one name
             {}}) {
        log.sink->clear();
        EXPECT_FALSE(archive->renameFiles(batch));
        if (!batch.empty()) {
            EXPECT_EQ(log.sink->texts(spdlog::level::err), std::vector<std::string>{refused});
        }
        EXPECT_EQ(test::readFile(dir / "set.zip"), before);
    }
    ASSERT_TRUE(archive->renameFiles({{"a", "b"}, {"b", "a"}, {"c", "dir/c2"}}));
    EXPECT_EQ(archive->getEntry("a")->getSha1(), sha1Of("B"));
    EXPECT_EQ(archive->getEntry("b")->getSha1(), sha1Of("A"));
    EXPECT_EQ(archive->getEntry("dir/c2")->getSha1(), sha1Of("C"));
    expectToolsAccept(dir / "set.zip");
}

TEST_F(ZipArchiveTest, CopyBetweenArchivesWithoutRecompressing) {
    const std::string text = test::sampleText(400000, 5);
    auto source = zip("s.zip");
    source->setCompressionMethod(CompressionMethod::Zstd);
    ASSERT_TRUE(source->addFiles({{file("a", text), "a"}, {file("b", "bbb"), "b"}}));
    auto dest = zip("d.zip");
    ASSERT_TRUE(dest->addFiles({{file("x", "old x"), "x"}, {file("k", "kept"), "k"}}));

    // (a, x) and (b, x): only a is copied, as x, replacing the old x.
    EXPECT_TRUE(source->copyFiles({{"a", "x"}, {"b", "x"}}, dir / "d.zip", dir / "tmp", false));
    auto reread = zip("d.zip");
    EXPECT_EQ(reread->getEntryCount(), 2u);
    EXPECT_EQ(reread->getEntry("x")->getSha1(), sha1Of(text));
    EXPECT_EQ(reread->getEntry("x")->getCompressionMethod(), CompressionMethod::Zstd);
    EXPECT_EQ(reread->getEntry("k")->getSha1(), sha1Of("kept"));
    EXPECT_EQ(test::run("7z t '" + (dir / "d.zip").string() + "' >/dev/null 2>&1"), 0);

    // A missing member fails the call even after another pair was copied.
    EXPECT_FALSE(source->copyFiles({{"b", "b"}, {"nope", "n"}}, dir / "d.zip", dir / "tmp", false));
    EXPECT_EQ(zip("d.zip")->getEntry("b")->getSha1(), sha1Of("bbb"));

    // New destinations: folders only on request; an empty list creates
    // nothing, and nor do names that are all missing: no empty archive.
    EXPECT_FALSE(source->copyFiles({{"a", "a"}}, dir / "no/such/e.zip", dir / "tmp", false));
    EXPECT_FALSE(fs::exists(dir / "no"));
    EXPECT_TRUE(source->copyFiles({{"a", "a"}}, dir / "made/e.zip", dir / "tmp", true));
    EXPECT_FALSE(source->copyFiles({}, dir / "f.zip", dir / "tmp", false));
    EXPECT_FALSE(fs::exists(dir / "f.zip"));
    EXPECT_FALSE(source->copyFiles({{"q", "q"}}, dir / "g.zip", dir / "tmp", false));
    EXPECT_FALSE(fs::exists(dir / "g.zip"));
}

TEST_F(ZipArchiveTest, CopyWithinOneArchiveUsesAWorkingCopy) {
    auto archive = zip("s.zip");
    ASSERT_TRUE(archive->addFiles({{file("a", "A"), "a"}}));
    EXPECT_TRUE(archive->copyFile({"a", "copy/a"}, dir / "s.zip", dir / "tmp", false));
    EXPECT_FALSE(fs::exists(dir / "s.zip_bak.zip"));
    EXPECT_FALSE(fs::exists(dir / "tmp/working-copy.zip"));
    EXPECT_EQ(namesOf(*zip("s.zip")), (std::vector<std::string>{"a", "copy/a"}));

    // The working copy lies in the temporary folder: a user's file of that
    // name beside the archive, and one left there by a killed run, don't block it.
    test::writeFile(dir / "s.zip_bak.zip", "in the way");
    test::writeFile(dir / "tmp/working-copy.zip", "left by a killed run");
    EXPECT_TRUE(archive->copyFile({"a", "b"}, dir / "s.zip", dir / "tmp", false));
    EXPECT_EQ(namesOf(*zip("s.zip")), (std::vector<std::string>{"a", "copy/a", "b"}));
    EXPECT_EQ(test::readFile(dir / "s.zip_bak.zip"), "in the way");

    // Without a temporary folder there is no working copy: nothing is
    // written among the user's files.
    EXPECT_FALSE(archive->copyFile({"a", "c"}, dir / "s.zip", "", false));
    EXPECT_EQ(log.sink->texts(spdlog::level::err),
              std::vector<std::string>{"can't copy file from " + (dir / "s.zip").string() + " to " +
                                       (dir / "s.zip").string() +
                                       " due to there is no temporary folder for its working copy"});
    EXPECT_EQ(test::readFile(dir / "s.zip_bak.zip"), "in the way");
}

TEST_F(ZipArchiveTest, WrittenArchivesKeepTheirPermissions) {
    auto archive = zip("p.zip");
    ASSERT_TRUE(archive->addFile({file("a", "A"), "a"}));
    ASSERT_EQ(::chmod((dir / "p.zip").c_str(), 0640), 0);
    ASSERT_TRUE(archive->addFile({file("b", "B"), "b"}));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "p.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(ArchiveFactory, ByExtension) {
    auto logger = makeNullLogger();
    EXPECT_TRUE(std::dynamic_pointer_cast<ArchiveZip>(createArchive("/sets/game.ZIP", logger)));
    EXPECT_FALSE(createArchive("/sets/game.chd", logger));
    EXPECT_FALSE(createArchive("/sets/game", logger));
    EXPECT_EQ(getArchiveTypeByExtension("a/b.Zip"), ArchiveType::Zip);
    EXPECT_EQ(getArchiveTypeByExtension("a/b.CHD"), ArchiveType::Chd);
    EXPECT_EQ(getArchiveTypeByExtension("x.tar.gz"), ArchiveType::File);
    EXPECT_EQ(getArchiveTypeByExtension(".."), ArchiveType::File);
    // The kind is read from the path's last name as std::filesystem::path
    // splits it: no extension for a name whose only dot leads, nor for a
    // path ending in a separator; an aside name is of the name before it.
    const std::pair<const char*, int> kinds[] = {
        {".zip", ArchiveType::File},
        {"a/.zip", ArchiveType::File},
        {"a/b.zip/", ArchiveType::File},
        {"a.zip/b", ArchiveType::File},
        {"a.zip/.", ArchiveType::File},
        {"a/b.zip.", ArchiveType::File},
        {"/sets/b.7Z", ArchiveType::SevenZip},
        {"a..zip", ArchiveType::Zip},
        {"a/b.zip.kavrin-remove", ArchiveType::Zip},
        {"a/b.ZIP.kavrin-remove7", ArchiveType::Zip},
        {"a/b.zip.kavrin-remove1", ArchiveType::File},
        {"a/.zip.kavrin-remove", ArchiveType::File},
        {"a/b.kavrin-remove", ArchiveType::File},
    };
    for (const auto& [path, kind] : kinds) EXPECT_EQ(getArchiveTypeByExtension(path), kind) << path;
    EXPECT_EQ(getArchiveExtension(ArchiveType::Zip), ".zip");
    EXPECT_EQ(getArchiveExtension(ArchiveType::Chd), ".chd");
    EXPECT_EQ(getArchiveExtension(ArchiveType::File), "");
    EXPECT_EQ(getArchiveExtension(ArchiveType::Uncompressed), "");
}

}  // namespace
}  // namespace kavrin
