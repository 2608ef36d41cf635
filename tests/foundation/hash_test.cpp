/*
 * Checks CRC32, SHA-1 and MD5 hashers against fixed digests. A helper takes them through create,
 * init, update and finalize, so the digest tests vary only data and piece sizes. The remaining
 * tests cover which hashers the factory makes and what one reports before finalizing.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "foundation/common/hash.h"

using namespace kavrin;

namespace {

HashValueMap hashAll(const std::string& data, const std::vector<std::size_t>& pieces) {
    auto hashes = createHashes({0, 1, 2}, {});
    initHashes(hashes);
    std::size_t pos = 0;
    // The pieces must not add up to more than the data, or update reads past its end; an empty
    // list finalizes without any update.
    for (auto n : pieces) {
        for (auto& h : hashes) h->update(reinterpret_cast<const unsigned char*>(data.data()) + pos, static_cast<std::uint32_t>(n));
        pos += n;
    }
    HashValueMap out;
    finalizeHashes(hashes, out);
    return out;
}

}  // namespace

TEST(Hash, KnownVectors) {
    auto empty = hashAll("", {});
    EXPECT_EQ(empty[HashType::Crc32].text, "00000000");
    EXPECT_EQ(empty[HashType::Crc32].value, 0u);
    EXPECT_EQ(empty[HashType::Sha1].text, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(empty[HashType::Md5].text, "d41d8cd98f00b204e9800998ecf8427e");

    auto abc = hashAll("abc", {3});
    EXPECT_EQ(abc[HashType::Crc32].text, "352441c2");
    EXPECT_EQ(abc[HashType::Crc32].value, 0x352441c2u);
    EXPECT_EQ(abc[HashType::Sha1].text, "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(abc[HashType::Sha1].value, 0u);
    EXPECT_EQ(abc[HashType::Md5].text, "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Hash, ChunkedEqualsOnePiece) {
    std::string data(200, '\0');
    std::iota(data.begin(), data.end(), 0);
    // With 64-byte blocks, 1 + 63 fills one block across two calls, 64 is a whole block, and 72
    // leaves 8 bytes for finalize.
    EXPECT_EQ(hashAll(data, {200}), hashAll(data, {1, 63, 64, 72}));
}

TEST(Hash, FactoryMakesOnlyMissing) {
    // The entry's presence is enough to skip SHA-1, even though "x" is no digest.
    HashValueMap known{{HashType::Sha1, {"x", 0}}};
    auto hashes = createHashes({0, 1, 2}, known);
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_EQ(hashes[0]->getType(), HashType::Crc32);
    EXPECT_EQ(hashes[1]->getType(), HashType::Md5);
    EXPECT_TRUE(createHashes({7}, {}).empty());
    EXPECT_TRUE(createHashes({1}, known).empty());
}

TEST(Hash, ResultsBeforeFinalize) {
    HashMD5 md5;
    md5.init();
    md5.update(reinterpret_cast<const unsigned char*>("abc"), 3);
    EXPECT_EQ(md5.getResult().text, "");
    md5.finalize();
    auto first = md5.getResult();
    // A second finalize must not pad and hash again, which would change the digest.
    md5.finalize();
    EXPECT_EQ(md5.getResult(), first);

    HashSHA1 sha1;
    sha1.init();
    EXPECT_EQ(sha1.getResult().text, std::string(40, '0'));

    HashCRC32 crc;
    crc.init();
    EXPECT_EQ(crc.getResult().text, "00000000");
}
