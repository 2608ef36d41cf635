// The 7-Zip library layer: loading, the format table, listing, extraction
// and writing, checked against Debian's 7z tool.
#include <gtest/gtest.h>

#include <zlib.h>

#include <map>
#include <random>

#include "foundation/archives/sevenzip/libarchive_rar.h"
#include "foundation/archives/sevenzip/library.h"
#include "foundation/archives/sevenzip/reader.h"
#include "foundation/archives/sevenzip/writer.h"
#include "support/rar_fixtures.h"
#include "support/temp_dir.h"
#include "support/writer_door.h"
#include "testdata/rom_like.h"

using namespace kavrin;
using namespace kavrin::sevenzip;
using kavrin::test::RarMember;
using kavrin::test::TempDir;
using kavrin::test::writeFile;
namespace fs = std::filesystem;

namespace {

// Fixture for the tests that need the loaded library. The suite loads it once into the global
// sevenZipLibrary, and lib() dereferences that pointer without a check, so it may be used only
// after the load has succeeded. The encoder settings test further down is a plain TEST because it
// passes no library object.
class LibraryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(loadSevenZipLibrary()); }
    const Library& lib() { return *sevenZipLibrary; }
};

// zlib's CRC-32 continued from 0, the start value for a new checksum. The rar tests use it to
// build the CRC that a target's decoded bytes must match.
std::uint32_t crcOf(const std::string& bytes) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Gathers one item's bytes and its verdict for the expectations. write() appends, so an item may
// arrive in several pieces. finish() counts its calls instead of setting a flag, so a test can
// tell a missing or repeated call from the single one it expects. The undecodable and failure
// fields read later are inherited from ItemSink.
struct CollectSink : ItemSink {
    std::string data;
    int finished = 0;
    bool ok = false;
    bool write(const unsigned char* p, std::size_t n) override {
        data.append(reinterpret_cast<const char*>(p), n);
        return true;
    }
    void finish(bool good) override {
        ++finished;
        ok = good;
    }
};

}  // namespace

TEST_F(LibraryTest, LoadsFromTheSystemFolderAndReadsFormats) {
    // Holds only on a machine with the system's p7zip module and no loadable 7z.so beside the test
    // program, as that place is tried first.
    EXPECT_EQ(lib().path(), "/usr/lib/p7zip/7z.so");
    for (const char* name : {"7z", "Rar", "Rar5", "zip"}) {
        const Format* f = lib().findFormat(name);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_FALSE(f->signatures.empty()) << name;
    }
    // The writer needs a format that can be updated: 7z is one, while Rar can only be read.
    EXPECT_TRUE(lib().findFormat("7z")->canUpdate);
    EXPECT_FALSE(lib().findFormat("Rar")->canUpdate);
    // A second load keeps the one library object.
    auto* before = sevenZipLibrary.get();
    EXPECT_TRUE(loadSevenZipLibrary());
    // The address must stay the same, because references handed out by lib() point into this
    // object and would dangle if a second load replaced it.
    EXPECT_EQ(sevenZipLibrary.get(), before);
}

TEST_F(LibraryTest, CandidatesInOrderBesideTheProgramFirst) {
    auto candidates = defaultLibraryCandidates();
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].filename(), "7z.so");
    // On Linux /proc/self/exe links to the running program, so the expected folder does not depend
    // on the working directory.
    EXPECT_EQ(candidates[0].parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
    EXPECT_EQ(candidates[1], "/usr/lib/p7zip/7z.so");

    TempDir dir;
    writeFile(dir / "7z.so", "not a library");
    std::string error;
    // Two kinds of failure come before the usable path: a file that does not exist and one that
    // exists but cannot be loaded. The search has to go on past both.
    auto lib = Library::load({dir / "missing/7z.so", dir / "7z.so", "/usr/lib/p7zip/7z.so"}, error);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(lib->path(), "/usr/lib/p7zip/7z.so");
    EXPECT_EQ(Library::load({dir / "7z.so", dir / "missing/7z.so"}, error), nullptr);
    // The unloadable file is listed first and the missing one last, so its name must survive in
    // the error after the later candidate fails as well.
    EXPECT_NE(error.find((dir / "7z.so").string()), std::string::npos);
}

TEST_F(LibraryTest, Utf16UnitsRoundTrip) {
    std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
    auto units = utf8ToUtf16Units(text);
    // The 11 bytes of UTF-8 are characters of 1, 2, 3, 4 and 1 bytes. The first three and the z
    // take one unit each and the emoji takes two, which makes 6.
    ASSERT_EQ(units.size(), 6u);  // the emoji is a surrogate pair
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits are 0x3D, and added to 0xD800 they give
    // the high surrogate 0xD83D at index 3; the low one follows at index 4.
    EXPECT_EQ(static_cast<std::uint32_t>(units[3]), 0xD83Du);
    EXPECT_EQ(utf16UnitsToUtf8(units.data(), units.size()), text);
}

TEST_F(LibraryTest, WritesReadsAndExtractsA7zThat7zAccepts) {
    TempDir dir;
    writeFile(dir / "a.bin", "hello");
    writeFile(dir / "b.bin", std::string(100000, 'x'));
    std::string emoji = "\xF0\x9F\x98\x80.bin";
    auto archive = dir / "t.7z";
    std::string error;
    // The name in the archive is independent of the path on disk: b.bin goes into a folder that
    // does not exist there, and the emoji item reads the same file as a.bin.
    std::vector<UpdateItem> items = {
        {UpdateItem::Kind::Add, 0, "a.bin", dir / "a.bin"},
        {UpdateItem::Kind::Add, 0, "sub/b.bin", dir / "b.bin"},
        {UpdateItem::Kind::Add, 0, emoji, dir / "a.bin"},
    };
    // The null reader means there is no earlier archive to take items from, so the list consists
    // of Add items alone.
    ASSERT_TRUE(writeSevenZip(lib(), archive, nullptr, items, 5, error)) << error;
    EXPECT_EQ(test::run("7z t " + archive.string() + " >/dev/null"), 0);
    // A shell pipeline returns the status of its last command, so 0 here means that grep found the
    // name in the listing.
    EXPECT_EQ(test::run("7z l " + archive.string() + " | grep -q 'sub/b.bin'"), 0);
    EXPECT_EQ(test::run("7z l " + archive.string() + " | grep -q '" + emoji + "'"), 0);

    Reader reader(lib());
    ASSERT_TRUE(reader.open(archive, error)) << error;
    EXPECT_EQ(reader.format()->name, "7z");
    ASSERT_EQ(reader.itemCount(), 3u);
    // Items are looked up by name, so the checks do not rely on the archive keeping the order in
    // which they were added.
    std::map<std::string, Item> byName;
    for (std::uint32_t i = 0; i < reader.itemCount(); ++i) {
        Item item;
        ASSERT_TRUE(reader.item(i, item));
        byName[item.path] = item;
    }
    Item bad;
    // Three items have the indexes 0 to 2, so 3 is the first one past the end and must be refused.
    EXPECT_FALSE(reader.item(3, bad));
    ASSERT_TRUE(byName.count("a.bin"));
    ASSERT_TRUE(byName.count(emoji));
    EXPECT_EQ(byName["a.bin"].size, 5u);
    EXPECT_TRUE(byName["a.bin"].hasCrc);
    // The CRC-32 of the five bytes "hello".
    EXPECT_EQ(byName["a.bin"].crc, 0x3610a686u);
    EXPECT_EQ(byName["sub/b.bin"].size, 100000u);

    auto sink = std::make_shared<CollectSink>();
    std::uint32_t wanted = byName["sub/b.bin"].index;
    // The callback maps an item's index to the sink for its data and answers null for an item
    // nobody wants. The index comes from the listing, not from the position in the list of added
    // files.
    ASSERT_TRUE(reader.extract({wanted}, [&](std::uint32_t i) -> std::shared_ptr<ItemSink> {
        return i == wanted ? sink : nullptr;
    }, error)) << error;
    EXPECT_EQ(sink->finished, 1);
    EXPECT_TRUE(sink->ok);
    EXPECT_EQ(sink->data, std::string(100000, 'x'));
    // Index 7 is beyond the three items, so the whole call must fail.
    EXPECT_FALSE(reader.extract({7}, [&](std::uint32_t) { return sink; }, error));
}

TEST_F(LibraryTest, UpdateKeepsRenamesAndDropsItems) {
    TempDir dir;
    writeFile(dir / "a.bin", "A");
    writeFile(dir / "b.bin", "B");
    writeFile(dir / "c.bin", "C");
    auto archive = dir / "t.7z";
    std::string error;
    ASSERT_TRUE(writeSevenZip(lib(), archive, nullptr,
                              {{UpdateItem::Kind::Add, 0, "a.bin", dir / "a.bin"},
                               {UpdateItem::Kind::Add, 0, "b.bin", dir / "b.bin"}},
                              9, error))
        << error;
    {
        // The scope closes this reader before the rewritten archive is opened again below. Until
        // then it has to stay open, because the renamed item's data comes from it.
        Reader reader(lib());
        ASSERT_TRUE(reader.open(archive, error));
        std::vector<UpdateItem> items;
        for (std::uint32_t i = 0; i < reader.itemCount(); ++i) {
            Item item;
            reader.item(i, item);
            // The list describes the complete new archive, so an old item that is not named in it
            // is dropped. That is how b.bin goes away: only a.bin is carried over, by its old
            // index i, and it needs no path on disk.
            if (item.path == "a.bin") items.push_back({UpdateItem::Kind::Rename, i, "renamed.bin", {}});
        }
        items.push_back({UpdateItem::Kind::Add, 0, "c.bin", dir / "c.bin"});
        // The output path is the very archive the reader has open, so this is a replacement in
        // place. The state the reader recorded on opening is passed along with it.
        ASSERT_TRUE(writeSevenZip(lib(), archive, &reader, items, 0, error, 1, nullptr, test::writerDoor(),
                                  reader.openedState()))
            << error;
    }
    EXPECT_EQ(test::run("7z t " + archive.string() + " >/dev/null"), 0);
    Reader reader(lib());
    ASSERT_TRUE(reader.open(archive, error));
    std::map<std::string, std::string> content;
    // An empty index list asks for every item, which is why both members arrive without being
    // named.
    ASSERT_TRUE(reader.extract({}, [&](std::uint32_t i) -> std::shared_ptr<ItemSink> {
        Item item;
        reader.item(i, item);
        // finish() is not told which item it ends, so each sink carries its own name and a pointer
        // to the shared map.
        struct S : ItemSink {
            std::map<std::string, std::string>* out;
            std::string name, data;
            bool write(const unsigned char* p, std::size_t n) override {
                data.append(reinterpret_cast<const char*>(p), n);
                return true;
            }
            void finish(bool ok) override {
                // Only items that ended well are entered, so a failed one would be missing from
                // the map and break the comparison below.
                if (ok) (*out)[name] = data;
            }
        };
        auto s = std::make_shared<S>();
        s->out = &content;
        s->name = item.path;
        return s;
    }, error));
    // Comparing the whole map also proves that b.bin and the old name a.bin are gone.
    EXPECT_EQ(content, (std::map<std::string, std::string>{{"renamed.bin", "A"}, {"c.bin", "C"}}));
}

TEST_F(LibraryTest, NonArchivesAndUnreadableFilesDoNotOpen) {
    TempDir dir;
    writeFile(dir / "plain.7z", "just text, not an archive");
    Reader reader(lib());
    std::string error;
    EXPECT_FALSE(reader.open(dir / "plain.7z", error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(reader.open(dir / "missing.7z", error));
    Item item;
    // After two failed opens on the same reader there is no listing, so even index 0 must be
    // refused.
    EXPECT_FALSE(reader.item(0, item));
}

// The encoder's set-up: the dictionary follows the data and stops at 64 MiB;
// the binary-tree levels code on one thread, the fast level codes as many
// blocks side by side as there are blocks, threads and memory for.
TEST(EncoderSettingsTest, DictionaryAndThreadsFollowDataAndMemory) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    struct Case {
        int level;
        std::uint64_t size;
        int threads;
        // The base-2 logarithm of the dictionary size, the smallest power of two that holds the
        // data within a floor and a ceiling per level. At level 9, 100000 bytes give 17 (131072)
        // and 40 MiB gives 26, as 2^25 is too small. Empty data stays at 16. The large inputs show
        // the ceilings: 26 at level 9, 25 at level 5 and 18 at level 1.
        unsigned dictionaryLog;
        // Four times the dictionary but at least 1 MiB: log 22 is 4 MiB and gives 16 MiB, while
        // log 17 would give 512 KiB and is raised to 1 MiB.
        std::uint64_t blockSize;
        // At level 1 the smaller of the block count and the threads offered: 3 MiB in 1 MiB blocks
        // on 8 threads gives 3, and 1024 MiB on 3 threads also gives 3.
        int encoderThreads;
    } cases[] = {
        {9, 1024 * MiB, 8, 26, 256 * MiB, 1},
        {9, 1024 * MiB, 64, 26, 256 * MiB, 1},
        {9, 128 * MiB, 8, 26, 256 * MiB, 1},
        {9, 100000, 8, 17, 1 * MiB, 1},
        {5, 1024 * MiB, 8, 25, 128 * MiB, 1},
        {5, 3 * MiB, 2, 22, 16 * MiB, 1},
        {1, 3 * MiB, 8, 18, 1 * MiB, 3},         // three small blocks at once
        {1, 1024 * MiB, 8, 18, 1 * MiB, 8},
        {1, 1024 * MiB, 3, 18, 1 * MiB, 3},
        {1, 1024 * MiB, 1, 18, 1 * MiB, 1},
        {1, 1000, 8, 16, 1 * MiB, 1},            // one block: nothing to code side by side
        {9, 40 * MiB, 1, 26, 256 * MiB, 1},
        {9, 0, 8, 16, 1 * MiB, 1},
        {0, 1024 * MiB, 8, 0, 0, 1},            // stored: no encoder
    };
    for (const auto& c : cases) {
        auto s = encoderSettings(c.level, c.size, c.threads);
        SCOPED_TRACE(testing::Message() << "level " << c.level << ", " << c.size << " bytes, " << c.threads
                                        << " threads");
        EXPECT_EQ(s.dictionaryLog, c.dictionaryLog);
        EXPECT_EQ(s.blockSize, c.blockSize);
        EXPECT_EQ(s.threads, c.encoderThreads);
    }
}

// The archive's bytes do not depend on the thread count, for sets of one or
// many members of varied sizes (several members make one solid stream whose
// reads end at every member's end) and for data of one block or several.
// The library agrees with its own listing and test of each archive.
TEST_F(LibraryTest, SameBytesOnOneThreadOrMany) {
    TempDir dir;
    // The fixed seed makes each run pack the same data. The standard fixes the output of mt19937,
    // and sizes are taken with a plain remainder because library distributions may differ between
    // implementations.
    std::mt19937 random(20261214);
    struct Set {
        int level;
        std::vector<UpdateItem> items;
    };
    std::vector<Set> sets;
    for (int s = 0; s < 40; ++s) {
        // Of every ten sets, number 9 uses level 1, number 8 level 5 and the rest level 9. Every
        // fourth set has one member, the others 2 to 9.
        Set set{s % 10 == 9 ? 1 : s % 10 == 8 ? 5 : 9, {}};
        const int members = s % 4 == 0 ? 1 : 2 + static_cast<int>(random() % 8);
        for (int m = 0; m < members; ++m) {
            // Mostly small members, some of a few hundred KiB.
            const std::size_t size = random() % 8 == 0 ? 100000 + random() % 200000 : 50 + random() % 20000;
            // The set number is part of the name because the sets share one input folder and are
            // packed only after all of them have been written. A repeated name would replace an
            // earlier set's file.
            const std::string name = "s" + std::to_string(s) + "_" + std::to_string(m) + ".bin";
            writeFile(dir / "in" / name, test::romLikeBytes(random, size));
            set.items.push_back({UpdateItem::Kind::Add, 0, name, dir / "in" / name});
        }
        sets.push_back(std::move(set));
    }
    // Several 1 MiB blocks at the fast level, coded side by side.
    {
        // This set follows the 40 above and so has index 40, the one in the name 40-3.7z checked
        // at the end. Its three members total at least 3.6 million bytes, which is more than three
        // 1 MiB blocks, so three threads all have work.
        Set set{1, {}};
        for (int m = 0; m < 3; ++m) {
            const std::string name = "blocks" + std::to_string(m) + ".bin";
            writeFile(dir / "in" / name, test::romLikeBytes(random, 1200000 + random() % 100000));
            set.items.push_back({UpdateItem::Kind::Add, 0, name, dir / "in" / name});
        }
        sets.push_back(std::move(set));
    }
    std::string differing;
    for (std::size_t s = 0; s < sets.size(); ++s) {
        std::string error, first;
        // One thread must come first, as its bytes are the reference for the run with three.
        // Mismatches are collected by name, so one run reports every differing set.
        for (int threads : {1, 3}) {
            const fs::path out = dir / (std::to_string(s) + "-" + std::to_string(threads) + ".7z");
            ASSERT_TRUE(writeSevenZip(lib(), out, nullptr, sets[s].items, sets[s].level, error, threads)) << error;
            const std::string bytes = test::readFile(out);
            if (threads == 1) first = bytes;
            else if (bytes != first) differing += " " + out.filename().string();
        }
    }
    EXPECT_EQ(differing, "") << "differ from their one-thread twins";
    EXPECT_EQ(test::run("7z t " + (dir / "40-3.7z").string() + " >/dev/null"), 0);
    EXPECT_EQ(test::run("7z t " + (dir / "1-3.7z").string() + " >/dev/null"), 0);
    // The library takes the dictionary it is given.
    EXPECT_EQ(test::run("7z l -slt " + (dir / "40-3.7z").string() + " | grep -q '^Method = LZMA2:18$'"), 0);
}

// libarchive finds each rar item by its name and the number of items of that
// name before it, and gives its data only when size and CRC agree with the
// listing.
TEST_F(LibraryTest, LibarchiveDecodesRarItemsByNameAndPlace) {
    TempDir dir;
    // The name a.bin occurs twice, with other items between, so a name alone does not identify an
    // item. The folder d shows that entries without data do not upset the search, and c.bin cannot
    // be decoded.
    const std::vector<RarMember> members{{"a.bin", "alpha"},
                                         {"d", "", false, true},
                                         {"d/b.bin", "bravo, stored"},
                                         {"a.bin", "alpha again"},
                                         {"c.bin", "bytes that only claim to be compressed", true}};
    auto target = [](const std::string& name, std::uint32_t occurrence, const std::string& content) {
        return RarTarget{name, occurrence, content.size(), crcOf(content), std::make_shared<CollectSink>()};
    };
    for (const auto& [file, bytes] :
         {std::pair{"old.rar", test::makeRar4(members)}, std::pair{"new.rar", test::makeRar5(members)}}) {
        SCOPED_TRACE(file);
        writeFile(dir / file, bytes);
        // Occurrences count from 0, and the targets are deliberately not in archive order: the
        // second a.bin is asked for before the first. The three that can be decoded stand first,
        // since the checks below tell success from failure by i < 3.
        std::vector<RarTarget> targets{target("a.bin", 1, "alpha again"), target("d/b.bin", 0, "bravo, stored"),
                                       target("a.bin", 0, "alpha"), target("missing.bin", 0, "x"),
                                       target("c.bin", 0, std::string(76, 'c'))};
        std::vector<std::shared_ptr<CollectSink>> sinks;
        for (const auto& t : targets) sinks.push_back(std::static_pointer_cast<CollectSink>(t.sink));
        std::string error;
        // The call succeeds although two targets fail. Its result speaks for the archive as a
        // whole, while an item's failure is reported through its sink.
        EXPECT_TRUE(decodeRarItems(dir / file, targets, "why: ", error)) << error;
        EXPECT_EQ(sinks[0]->data, "alpha again");
        EXPECT_EQ(sinks[1]->data, "bravo, stored");
        EXPECT_EQ(sinks[2]->data, "alpha");
        for (std::size_t i = 0; i < sinks.size(); ++i) {
            EXPECT_EQ(sinks[i]->finished, 1) << i;
            EXPECT_EQ(sinks[i]->ok, i < 3) << i;
            EXPECT_EQ(sinks[i]->undecodable, i >= 3) << i;
            if (i >= 3) {
                EXPECT_EQ(sinks[i]->failure.rfind("why: ", 0), 0u) << sinks[i]->failure;
            }
        }
        EXPECT_EQ(sinks[3]->failure, "why: libarchive did not find it");

        // "alphA" has the same length as the stored "alpha", so the size agrees and only the CRC
        // can tell them apart.
        std::vector<RarTarget> other{target("a.bin", 0, "alphA")};
        auto sink = std::static_pointer_cast<CollectSink>(other[0].sink);
        EXPECT_TRUE(decodeRarItems(dir / file, other, "why: ", error)) << error;
        EXPECT_FALSE(sink->ok);
        EXPECT_EQ(sink->failure, "why: CRC error");
    }
    writeFile(dir / "not.rar", "plain text");
    std::vector<RarTarget> none{target("a.bin", 0, "alpha")};
    auto sink = std::static_pointer_cast<CollectSink>(none[0].sink);
    std::string error;
    EXPECT_FALSE(decodeRarItems(dir / "not.rar", none, "", error));
    EXPECT_FALSE(error.empty());
    // Even when the archive itself cannot be read, the sink is finished exactly once, so whoever
    // waits on it gets an answer.
    EXPECT_EQ(sink->finished, 1);
    EXPECT_FALSE(sink->ok);
}

// A rar item whose method the 7-Zip library lacks goes on to libarchive;
// when that fails too, its sink says both.
TEST_F(LibraryTest, RarItemsTheLibraryCannotDecodeGoToLibarchive) {
    TempDir dir;
    for (const auto& [file, bytes] :
         {std::pair{"old.rar", test::makeRar4({{"s.bin", "stored"}, {"c.bin", "claims to be packed", true}})},
          std::pair{"new.rar", test::makeRar5({{"s.bin", "stored"}, {"c.bin", "claims to be packed", true}})}}) {
        SCOPED_TRACE(file);
        writeFile(dir / file, bytes);
        std::string error;
        Reader reader(lib());
        ASSERT_TRUE(reader.open(dir / file, error)) << error;
        std::map<std::uint32_t, std::shared_ptr<CollectSink>> sinks;
        // The result is not checked, because c.bin is expected to fail. The sinks, kept by item
        // index, show what became of each member.
        reader.extract({}, [&](std::uint32_t i) -> std::shared_ptr<ItemSink> {
            return sinks[i] = std::make_shared<CollectSink>();
        }, error);
        ASSERT_EQ(sinks.size(), 2u);
        EXPECT_TRUE(sinks[0]->ok);
        EXPECT_EQ(sinks[0]->data, "stored");
        EXPECT_FALSE(sinks[1]->ok);
        EXPECT_EQ(sinks[1]->finished, 1);
        EXPECT_TRUE(sinks[1]->undecodable);
        // The reason starts with the library's own verdict and continues with what libarchive
        // said.
        EXPECT_EQ(sinks[1]->failure.rfind("unsupported method, and libarchive: ", 0), 0u) << sinks[1]->failure;
    }
}
