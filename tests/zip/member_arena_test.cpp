// Slabs of members compressed ahead: the bytes as copied, a slab filled
// again once its members are written, members that outlive their arena.
// A thread's own buffers: large ones are whole huge pages, small ones and
// members' own bytes stay on the heap.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/archives/zip/member_arena.h"

namespace kavrin::zip {
namespace {

std::string bytesOf(const HeldBytes& held) {
    return {reinterpret_cast<const char*>(held.data()), held.size()};
}

TEST(MemberArena, SlabsHoldTheBytesAndAreFilledAgainOnceEmptied) {
    auto arena = MemberArena::make(1);
    if (!arena) GTEST_SKIP() << "this system gives no huge pages on request";
    // Members of 100 KiB: 40 to a slab.
    auto member = [](int i) {
        std::string bytes(100 * 1024, '\0');
        for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(k * 131 + static_cast<std::size_t>(i));
        return bytes;
    };
    std::optional<MemberArena::Cursor> cursor(arena);
    std::vector<HeldBytes> held;
    auto add = [&](int i) {
        const std::string bytes = member(i);
        HeldBytes into;
        ASSERT_TRUE(cursor->copy(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), into));
        ASSERT_TRUE(into.inSlab());
        held.push_back(std::move(into));
    };
    for (int i = 0; i < 100; ++i) add(i);
    EXPECT_EQ(arena->slabsMade(), 3u);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(bytesOf(held[static_cast<std::size_t>(i)]) == member(i)) << i;

    // Above the largest a slab takes, and empty: nothing done, and an empty one.
    const std::string large(MemberArena::kLargest + 1, 'x');
    HeldBytes left;
    EXPECT_FALSE(cursor->copy(reinterpret_cast<const unsigned char*>(large.data()), large.size(), left));
    EXPECT_FALSE(left.inSlab());
    HeldBytes empty;
    ASSERT_TRUE(cursor->copy(nullptr, 0, empty));
    EXPECT_EQ(empty.size(), 0u);

    // The members of the first two slabs written: one of them waits to be
    // filled again, the other is given back. The third fills up, the next
    // members go into the one kept, and after it a slab is made anew.
    held.erase(held.begin(), held.begin() + 80);
    for (int i = 100; i < 160; ++i) add(i);
    EXPECT_EQ(arena->slabsMade(), 3u);
    add(160);
    EXPECT_EQ(arena->slabsMade(), 4u);

    // The members outlive the cursor and the arena.
    cursor.reset();
    arena.reset();
    for (std::size_t k = 0; k < held.size(); ++k) {
        const int i = k < 20 ? 80 + static_cast<int>(k) : 100 + static_cast<int>(k) - 20;
        ASSERT_TRUE(bytesOf(held[k]) == member(i)) << i;
    }
}

bool onHugePage(const unsigned char* at) { return reinterpret_cast<std::uintptr_t>(at) % kHugePage == 0; }

std::string textOf(const MemberBytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

TEST(MemberBytes, AThreadsLargeBuffersAreHugePagesAndKeepTheirBytesAsTheyGrow) {
    const bool offered = hugePagesOnRequest();
    // A thread's buffer grown from small (heap) to large (huge pages) and on
    // across a huge page, its bytes carried along; a member's own bytes grow
    // alike on the heap.
    MemberBytes kept{true};
    MemberBytes own;
    std::string expected;
    const std::size_t sizes[] = {1000, std::size_t{300} << 10, kHugePage / 2, kHugePage + 5, 3 * kHugePage};
    for (const std::size_t size : sizes) {
        const std::size_t from = kept.size();
        kept.resize(size);
        own.resize(size);
        expected.resize(size);
        for (std::size_t k = from; k < size; ++k) {
            kept[k] = own[k] = static_cast<unsigned char>(k * 7 + 1);
            expected[k] = static_cast<char>(k * 7 + 1);
        }
        if (offered && kept.capacity() >= kHugePage / 2) {
            EXPECT_TRUE(onHugePage(kept.data())) << size;
        }
        ASSERT_EQ(textOf(kept), expected) << size;
        ASSERT_EQ(textOf(own), expected) << size;
    }
    // Shrunk back onto the heap, the bytes kept; a copy is a member's own.
    kept.resize(10);
    kept.shrink_to_fit();
    EXPECT_EQ(textOf(kept), expected.substr(0, 10));
    MemberBytes copy;
    copy.assign(kept.data(), kept.size());
    EXPECT_TRUE(kept.hugePages());
    EXPECT_FALSE(copy.hugePages());
    EXPECT_EQ(textOf(copy), textOf(kept));
}

}  // namespace
}  // namespace kavrin::zip
