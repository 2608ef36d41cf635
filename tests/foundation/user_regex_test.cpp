// Users' regular expressions: the syntax they type, whole-name matches, and
// hostile names or expressions that must end in an error, never a crash.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/common/user_regex.h"

namespace kavrin {
namespace {

TEST(UserRegex, MatchesWholeNamesInTheUsualSyntax) {
    struct Case {
        const char* expression;
        std::string text;
        bool matches;
    };
    const std::string longName(40'000, 'a');
    const Case cases[] = {
        {"ast", "astro", false},  // a whole-name match, not a search
        {"ast.*", "astro", true},
        {"tro", "astro", false},
        {"(my|de).*", "device", true},
        {R"(^.*\\(CHD|SL)$)", R"(roms\CHD)", true},
        {R"(^.*\\\.DS_Store$)", R"(a\.DS_Store)", true},
        {"abc$", "abc\n", false},  // "$" only at the very end
        {"a.c", "a\nc", false},
        {"a.c", "a\rc", false},
        {R"(\x41\u0042[\d]\w\s)", "AB7_ ", true},
        {"(a)|b\\1", "b", true},  // an unset group matches the empty text
        {"[^]x", "yx", true},
        {"[a-c]+\\.bin", "abc.bin", true},
        {"ABC", "abc", false},  // case-sensitive
        // Names are bytes: not UTF-8 (Latin-1) and NUL still match.
        {R"(.*\.bin)", "caf\xe9.bin", true},
        {R"(a.b)", std::string("a\0b", 3), true},
        // Names as long as a zip name can be, in shapes that recurse per
        // character in other engines.
        {".*", longName, true},
        {"(a|b)*", longName, true},
        {"(a|b)*c", longName, false},
        {"a*", longName + "b", false},
    };
    for (const auto& c : cases) {
        UserRegex regex(c.expression);
        ASSERT_TRUE(regex.valid()) << c.expression << ": " << regex.errorText();
        std::string failure;
        EXPECT_EQ(regex.fullMatch(c.text, &failure), c.matches) << c.expression << " / " << c.text.substr(0, 40);
        EXPECT_EQ(failure, "") << c.expression;
    }
}

TEST(UserRegex, BadExpressionsAndRunawayMatchesSayWhy) {
    for (const char* bad : {"(", "([a-z]", "a)", "[z-a]", "*a", "a{2,1}"}) {
        UserRegex regex(bad);
        EXPECT_FALSE(regex.valid()) << bad;
        EXPECT_NE(regex.errorText(), "") << bad;
        EXPECT_FALSE(regex.fullMatch(bad));
    }
    UserRegex unset;
    EXPECT_FALSE(unset.valid());
    EXPECT_FALSE(unset.fullMatch(""));

    // Exponential backtracking hits the work limit: an error for this name.
    UserRegex runaway("(a+)+b");
    ASSERT_TRUE(runaway.valid());
    std::string failure;
    EXPECT_FALSE(runaway.fullMatch(std::string(40, 'a') + "!b", &failure));
    EXPECT_NE(failure, "");
    EXPECT_TRUE(runaway.fullMatch("aab", &failure));
    EXPECT_EQ(failure, "");

    // A recompile that fails leaves nothing of the former expression.
    UserRegex regex("a");
    EXPECT_FALSE(regex.compile("("));
    EXPECT_FALSE(regex.fullMatch("a"));
    EXPECT_EQ(regex.expression(), "(");
}

TEST(UserRegex, CopiesMatchOnManyThreads) {
    const UserRegex regex(R"(.*\.(nfo|txt))");
    std::vector<std::thread> threads;
    std::vector<int> counts(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([copy = regex, &count = counts[t]] {
            for (int i = 0; i < 2000; ++i) count += copy.fullMatch(std::to_string(i) + (i % 2 ? ".nfo" : ".bin"));
        });
    for (auto& thread : threads) thread.join();
    for (int count : counts) EXPECT_EQ(count, 1000);
}

}  // namespace
}  // namespace kavrin
