// A bounded, deterministic mutation run over 7z archives read through the
// 7-Zip library: damaged headers and data must fail cleanly, never crash,
// hang or write outside the destinations asked for. Mutations aim at the
// headers: the end header is edited and its CRCs made right again, so the
// library parses what was changed instead of stopping at the checksum.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <random>

#include "foundation/archives/archive_bit7z.h"
#include "foundation/archives/damaged_archives.h"
#include "sevenzip/archive_fixture.h"
#include "support/mutation.h"

namespace kavrin::test {
namespace {

namespace fs = std::filesystem;

// Start header: signature (6), version (2), its own CRC (4), then the next
// header's offset after these 32 bytes (8), size (8) and CRC (4).
constexpr std::size_t kStartHeader = 32;

std::uint64_t u64At(const std::string& s, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}
void put64At(std::string& s, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
void put32At(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
std::uint32_t crcOf(const std::string& s, std::size_t from, std::size_t length) {
    return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data() + from), length));
}

// Where the end header lies, when the start header points inside the file.
bool endHeader(const std::string& s, std::size_t& from, std::size_t& to) {
    if (s.size() < kStartHeader) return false;
    const std::uint64_t offset = u64At(s, 12);
    const std::uint64_t size = u64At(s, 20);
    if (offset > s.size() - kStartHeader || size > s.size() - kStartHeader - offset) return false;
    from = kStartHeader + static_cast<std::size_t>(offset);
    to = from + static_cast<std::size_t>(size);
    return true;
}

// Edits the end header (two times in three) or any byte of the file; after
// an edit of the end header, which ends the file, its size and both CRCs are
// set to match again.
std::string mutate7z(const std::string& seed, std::mt19937& gen) {
    std::size_t from = 0, to = 0;
    if (gen() % 3 == 0 || !endHeader(seed, from, to) || to != seed.size()) return mutate(seed, gen);
    std::string s = mutateWithin(seed, from, to, gen);
    if (s.size() < from) return s;
    put64At(s, 20, s.size() - from);
    put32At(s, 28, crcOf(s, from, s.size() - from));
    put32At(s, 8, crcOf(s, 12, 20));
    return s;
}

class SevenZipFuzz : public ArchiveTest {
protected:
    // Seeds written by the project's own writer (compressed and stored) and
    // by Debian's 7z (plain headers; solid with compressed headers).
    std::vector<std::string> seeds() {
        std::string text;
        std::mt19937 words(7);
        while (text.size() < 3000) text += "word" + std::to_string(words() % 97) + (words() % 5 ? " " : "\n");
        const std::vector<std::pair<std::string, std::string>> members = {
            {"text.txt", text}, {"zeros.bin", std::string(4096, '\0')}, {"empty", ""}, {"dir/inner.bin", "inner"}};
        std::vector<AddPair> add;
        for (const auto& [name, content] : members) {
            writeFile(dir / "src" / name, content);
            add.emplace_back(dir / "src" / name, name);
        }
        std::vector<std::string> out;
        for (const char* level : {"best", "store"}) {
            const auto path = dir / (std::string("own-") + level + ".7z");
            ArchiveBit7z archive(path, log.logger);
            archive.setCompressionLevel(level);
            EXPECT_TRUE(archive.addFiles(add));
            out.push_back(readFile(path));
        }
        for (const char* options : {"-mhc=off -ms=off", "-mhc=on -ms=on"}) {
            const auto path = dir / (std::string("debian") + std::to_string(out.size()) + ".7z");
            EXPECT_EQ(run("cd " + (dir / "src").string() + " && 7z a -bd " + options + " " + path.string() +
                          " text.txt zeros.bin empty dir >/dev/null"),
                      0);
            out.push_back(readFile(path));
        }
        return out;
    }
};

// Far more than the sanitizer build reached in the six seconds it was once
// given (a few: some cases have the library zero buffers of gigabytes),
// at about the cost that took.
constexpr int kSevenZipCases = 300;

// Lists, hashes (one pass and member by member) and extracts what opens.
TEST_F(SevenZipFuzz, MutatedArchivesFailCleanly) {
    const auto all = seeds();
    ScratchFolder scratch;
    const auto input = scratch / "in.7z";
    const auto output = scratch / "out";
    const auto quiet = makeNullLogger();
    // A fixed number of cases from a fixed seed: every machine checks the
    // same ones, however fast it is.
    std::mt19937 gen(20261213);
    int listed = 0, refused = 0, iterations = 0;
    for (; iterations < kSevenZipCases; ++iterations) {
        forgetDamagedArchives();
        writeFile(input, mutate7z(all[gen() % all.size()], gen));
        // By content, as the add paths and nested archives are read.
        std::vector<ArchiveEntryPtr> detected;
        detectArchiveType(input, detected, quiet);
        ArchiveBit7z archive(input, quiet);
        if (!archive.load()) {
            ++refused;
            continue;
        }
        ++listed;
        auto entries = archive.getEntries();
        if (!entries.empty()) ArchiveBit7z(input, quiet).getEntries().front()->getHash({HashType::Sha1});
        archive.getHashes({HashType::Sha1, HashType::Md5});
        std::vector<ExtractPair> extract;
        for (const auto& entry : entries)
            if (!entry->isDirectory() && entry->getSize() < (1u << 20) && extract.size() < 8)
                extract.emplace_back(entry->getName(), output / std::to_string(extract.size()));
        archive.decompressFiles(extract);
        // Nothing lands beside the destinations asked for.
        std::error_code ec;
        for (const auto& file : fs::directory_iterator(scratch.path)) {
            ASSERT_TRUE(file.path() == input || file.path() == output) << file.path();
        }
        fs::remove_all(output, ec);
        // A hang shows as the test running into its time-out.
    }
    EXPECT_GT(listed, 0);
    EXPECT_GT(refused, 0);
    std::printf("%d iterations: %d listed, %d refused\n", iterations, listed, refused);
}

// Every seed lists, hashes and extracts in full; the header edit keeps an
// untouched end header as it was.
TEST_F(SevenZipFuzz, SeedsAreValid) {
    for (const auto& seed : seeds()) {
        writeFile(dir / "s.7z", seed);
        ArchiveBit7z archive(dir / "s.7z", log.logger);
        ASSERT_TRUE(archive.load());
        EXPECT_GE(archive.getEntryCount(), 4u);  // Debian's 7z lists the folder too
        archive.getHashes({HashType::Sha1});
        for (const auto& entry : archive.getEntries()) {
            if (!entry->isDirectory()) {
                EXPECT_EQ(entry->getSha1().size(), 40u) << entry->getName();
            }
        }
        std::size_t from = 0, to = 0;
        EXPECT_TRUE(endHeader(seed, from, to));
        EXPECT_EQ(to, seed.size());
    }
    EXPECT_TRUE(log.sink->texts(spdlog::level::err).empty());
}

}  // namespace
}  // namespace kavrin::test
