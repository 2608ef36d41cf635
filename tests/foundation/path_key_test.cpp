/*
 * Checks that path equality, hashing, key text and ordering share one notion of a path: repeated
 * slashes collapse to one, while backslashes, letter case and a trailing slash still count.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "foundation/common/path_key.h"

using namespace kavrin;

TEST(PathKey, RunsOfSlashesCountOnceAndBackslashesAreCharacters) {
    struct Case { const char* a; const char* b; bool equal; };
    const Case cases[] = {
        {"a//b", "a/b", true},
        // A backslash is part of the name, never a separator.
        {"a/b.bin", "a\\b.bin", false},
        {"a//b", "a\\/\\b", false},
        {"dir/", "dir\\", false},
        {"c\\d.bin", "c\\\\d.bin", false},
        {"\\lead.bin", "lead.bin", false},
        {"trail.bin\\", "trail.bin", false},
        {"A/b", "a/b", false},  // case counts
        {"ab", "a/b", false},
        {"", "", true},
        {"/", "//", true},
        {"a/b/", "a//b//", true},
        {"a//b", "a//c", false},
        {"a/b", "a/b/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pathsEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
        // Equal paths must hash alike; unequal ones may collide, so nothing is asked of their
        // hashes.
        if (c.equal) {
            EXPECT_EQ(pathHash(c.a), pathHash(c.b)) << c.a;
        }
    }
    EXPECT_EQ(pathKey("x\\\\y//z"), "x\\\\y/z");
    // The final slash survives in the key, which keeps "a/b" and "a/b/" unequal.
    EXPECT_EQ(pathKey("a/b/"), "a/b/");
    EXPECT_EQ(pathKey("//a///b//"), "/a/b/");
}

TEST(PathKey, OrderIsPartByPart) {
    // Plain byte order would put "a-b" first, as '-' is 0x2D and '/' is 0x2F.
    EXPECT_LT(comparePaths("a/b", "a-b"), 0);  // separator sorts before any character
    EXPECT_LT(comparePaths("a", "a/b"), 0);
    EXPECT_GT(comparePaths("a\\b", "a/b"), 0);
    EXPECT_GT(comparePaths("b", "a/z"), 0);
}

TEST(PathKey, TransparentSetLookups) {
    std::unordered_set<std::string, PathKeyHash, PathKeyEqual> names{"dir/file.bin"};
    EXPECT_FALSE(names.count(std::string("dir\\file.bin")));
    // Found only if hash and equality both disregard the doubled slash.
    EXPECT_TRUE(names.count(std::string("dir//file.bin")));
    EXPECT_FALSE(names.count(std::string("Dir/file.bin")));
}
