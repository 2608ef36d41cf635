/*
 * Checks the free helpers for text, paths, durations and hash-file lookup. The pure functions run
 * through tables of input and expected result, and the failing input is printed with the message.
 * Helpers that touch the disk work in a temporary folder of their own, and a capturing logger
 * shows what they report or that they stay silent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/common/absolute_path.h"
#include "foundation/common/strings.h"
#include "support/capture_sink.h"
#include "support/temp_dir.h"

using namespace kavrin;
using kavrin::test::CapturedLogger;
using kavrin::test::TempDir;
using kavrin::test::writeFile;
namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

TEST(Strings, ToLowerChangesOnlyAsciiCapitals) {
    const std::pair<std::string, std::string> cases[] = {
        {"ABC.Zip", "abc.zip"},
        {"", ""},
        {"already lower 123 _-/\\", "already lower 123 _-/\\"},
        {"ÄÖÜ Été ÀB", "ÄÖÜ Été Àb"},  // UTF-8 bytes stay as they are
        {"@[`{", "@[`{"},                // neighbours of the letter ranges
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(toLower(in), out) << in;
        EXPECT_EQ(toLowerPath(in), fs::path(out)) << in;
    }
    EXPECT_TRUE(iequalsAscii("GameList.XML", "gamelist.xml"));
    // The two letters differ in their UTF-8 bytes outside ASCII, which are compared as they are.
    EXPECT_FALSE(iequalsAscii("Ä", "ä"));
    EXPECT_FALSE(iequalsAscii("ab", "abc"));
}

TEST(Strings, SplitAndJoin) {
    struct Case {
        std::string text, separators;
        Texts pieces;
    };
    // Each character of the separators counts by itself, and a run of them cuts once. A run at the
    // start leaves one empty piece and a run at the end leaves none: "/a//b/" gives "", "a", "b",
    // and "///" gives just "". Empty text gives no pieces.
    const Case cases[] = {
        {"", "/", {}},
        {"abc", "/", {"abc"}},
        {"/a//b/", "/", {"", "a", "b"}},
        {"TypeNames/Bios", "/", {"TypeNames", "Bios"}},
        {"list#soft", "#", {"list", "soft"}},
        {"a-b_c", "-_", {"a", "b", "c"}},
        {"///", "/", {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitString(c.text, c.separators), c.pieces) << c.text;

    EXPECT_EQ(joinStrings({}, ";"), "");
    EXPECT_EQ(joinStrings({"one"}, ";"), "one");
    // Joining keeps empty pieces, so it does not undo splitString, which would drop the one in the
    // middle.
    EXPECT_EQ(joinStrings({"a", "", "b"}, ", "), "a, , b");
}

TEST(Strings, CharacterRunsAreReplacedWithoutRecursion) {
    const char* illegal = R"(:*?<>|")";
    struct Case {
        std::string text, expected;
    };
    // A run may mix different characters: "a:*?b" becomes "a-b" with one dash. The very long
    // inputs are there because a method going one call deeper per character could exhaust the
    // stack.
    const Case cases[] = {
        {"", ""},
        {"plain/name", "plain/name"},
        {"a:b", "a-b"},
        {"a:*?b", "a-b"},
        {":a:", "-a-"},
        {"a?b|c", "a-b-c"},
        {"\"\"", "-"},
        {std::string(40'000, '?'), "-"},
        {std::string(20'000, 'x') + "::" + std::string(20'000, 'y'),
         std::string(20'000, 'x') + "-" + std::string(20'000, 'y')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(replaceCharacterRuns(c.text, illegal, "-"), c.expected) << c.text.substr(0, 20);
    // An empty replacement deletes the run.
    EXPECT_EQ(replaceCharacterRuns("a//b", "/", ""), "ab");
}

TEST(Strings, LongPathPrefixes) {
    // Adding is the identity here: no path needs a prefix.
    for (const char* p : {"C:", "/abs/x", "rel/x", "", "\\\\srv\\share"})
        EXPECT_EQ(addLongPathPrefix(p), fs::path(p)) << p;

    // The prefix is removed wherever it stands, not just at the start, so whole messages with
    // several paths can be passed. The UNC form leaves the two backslashes of a share, and a share
    // without the prefix is unchanged.
    const std::pair<std::string, std::string> removals[] = {
        {R"(\\?\UNC\srv\share\x)", R"(\\srv\share\x)"},
        {R"(copy \\?\C:\a to \\?\C:\b failed)", R"(copy C:\a to C:\b failed)"},
        {"/plain/path", "/plain/path"},
        {R"(\\srv\share)", R"(\\srv\share)"},
        {"", ""},
    };
    for (const auto& [in, out] : removals) EXPECT_EQ(removeLongPathPrefix(in), out) << in;
}

TEST(Strings, FormatDuration) {
    // Fractions are cut off, so 1999 ms is still 1 second. Hours and minutes appear when they are
    // not zero, seconds in any case: 3723004 ms is 3600000 + 120000 + 3000 + 4, and the last 4 ms
    // are lost. Hours are the largest unit, so a day and an hour read as 25 hours, and a negative
    // duration gives an empty text.
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "0 seconds"},
        {999, "0 seconds"},
        {1000, "1 second"},
        {1999, "1 second"},
        {2000, "2 seconds"},
        {60000, "1 minute 0 seconds"},
        {61000, "1 minute 1 second"},
        {120000, "2 minutes 0 seconds"},
        {3600000, "1 hour 0 seconds"},
        {3723004, "1 hour 2 minutes 3 seconds"},
        {7200000, "2 hours 0 seconds"},
        {90000000, "25 hours 0 seconds"},
        {-1, ""},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(formatDuration(ms), text) << ms;
}

TEST(Strings, ElapsedTime) {
    // Moving the start back avoids a real wait. The steady clock never runs backwards, so the
    // lower limits hold exactly; the limit of 60 would catch milliseconds returned as seconds.
    auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
    EXPECT_GE(getElapsedMilliseconds(start), 1500);
    EXPECT_GE(getElapsedSeconds(start), 1.5);
    EXPECT_LT(getElapsedSeconds(start), 60.0);
}

TEST(Strings, SortAndRemoveDuplicates) {
    const std::pair<Texts, Texts> cases[] = {
        {{"b", "a", "b"}, {"a", "b"}},
        {{}, {}},
        {{"z"}, {"z"}},
        {{"B", "a", "A", "a"}, {"A", "B", "a"}},  // by code units
    };
    // Taken by copy, because the function sorts in place and the table is const.
    for (auto [in, out] : cases) {
        sortAndRemoveDuplicates(in);
        EXPECT_EQ(in, out);
    }
}

TEST(Strings, ProbeAndFailureReport) {
    TempDir dir;
    CapturedLogger log;
    writeFile(dir / "there", "x");
    std::string reason;
    EXPECT_TRUE(canOpenFile(dir / "there", reason));
    EXPECT_FALSE(canOpenFile(dir / "gone", reason));
    EXPECT_EQ(reason, "No such file or directory");

    const std::runtime_error failure("broken header");
    reportAnalysisFailure(log.logger, fs::directory_entry(dir / "there"), failure);
    reportAnalysisFailure(log.logger, fs::directory_entry(dir / "gone"), failure);
    auto records = log.sink->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, spdlog::level::err);
    // A file that can be opened is blamed for the failure itself, at error level. One that can't
    // be opened is reported at trace level with the reason for that, and the exception's text is
    // left out.
    EXPECT_EQ(records[0].text, "analyzing " + (dir / "there").string() + " failed due to broken header");
    EXPECT_EQ(records[1].level, spdlog::level::trace);
    EXPECT_EQ(records[1].text, "can't access " + (dir / "gone").string() + " due to No such file or directory");
}

TEST(Strings, CollectHashFilesTakesTheFirstFolderWithFiles) {
    TempDir dir;
    CapturedLogger log;
    writeFile(dir / "first/a/gamelist.xml", "<softwarelist/>");
    writeFile(dir / "first/b/GAMELIST.XML", "<softwarelist/>");
    writeFile(dir / "first/nes.xml.bak", "x");
    writeFile(dir / "first/readme.txt", "x");
    writeFile(dir / "second/snes.xml", "<softwarelist/>");
    writeFile(dir / "onlytext/readme.txt", "x");

    std::string signature;
    // The folders are tried in order. The empty, the missing and the one without XML files are
    // passed over without a log entry, and "second" is not used once "first" has given files.
    auto files = collectHashFiles({"", dir / "missing", dir / "onlytext", dir / "first", dir / "second"},
                                  log.logger, signature);
    ASSERT_EQ(files.size(), 2u);
    // Keys are file names without extension, with their case kept, so these two do not collide.
    // Subfolders are searched and the extension matches in either case, but "nes.xml.bak" does not
    // count.
    EXPECT_EQ(files.at("gamelist"), dir / "first/a/gamelist.xml");
    EXPECT_EQ(files.at("GAMELIST"), dir / "first/b/GAMELIST.XML");
    EXPECT_EQ(signature.size(), 40u);
    EXPECT_TRUE(log.sink->records().empty());

    // A relative folder gives absolute paths.
    auto old = fs::current_path();
    // The current folder belongs to the whole process, so it is put back before the result is
    // checked.
    fs::current_path(dir.path());
    files = collectHashFiles({"second"}, log.logger, signature);
    fs::current_path(old);
    EXPECT_EQ(files.at("snes"), dir / "second/snes.xml");

    // Nothing found: the SHA-1 of empty input.
    EXPECT_TRUE(collectHashFiles({dir / "missing", dir / "first/readme.txt"}, log.logger, signature).empty());
    // The signature is set even without files, so the caller does not keep the one from the call
    // before.
    EXPECT_EQ(signature, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Strings, CollectHashFilesSignatureFollowsChanges) {
    TempDir dir;
    CapturedLogger log;
    auto folder = dir / "hash";
    writeFile(folder / "a.xml", "aaaa");
    writeFile(folder / "sub/a.xml", "other a");  // same stem: one map entry, both in the signature
    auto signatureNow = [&] {
        std::string s;
        collectHashFiles({folder}, log.logger, s);
        return s;
    };
    auto base = signatureNow();
    // Without a change the signature must repeat; otherwise the differences checked below would
    // prove nothing.
    EXPECT_EQ(signatureNow(), base);

    auto changed = [&](auto&& change) {
        change();
        auto s = signatureNow();
        EXPECT_NE(s, base);
        // Each step is compared with the state just before it, not with the first one.
        base = s;
    };
    changed([&] { writeFile(folder / "b.xml", "b"); });                                    // added
    changed([&] { writeFile(folder / "b.xml", "bb"); });                                  // resized
    // Size and content stay the same here, so the time of the last change must be part of the
    // signature.
    changed([&] { fs::last_write_time(folder / "b.xml", fs::last_write_time(folder / "b.xml") - std::chrono::hours(1)); });  // rewritten
    changed([&] { fs::rename(folder / "b.xml", folder / "c.xml"); });                     // renamed
    // The map would still have its entry "a" from the other file, but the signature has to notice
    // the loss.
    changed([&] { fs::remove(folder / "sub/a.xml"); });                                   // removed
    EXPECT_TRUE(log.sink->records().empty());
}

// A ".." after a link is the parent of the link's target, as for the
// system; a path without ".." keeps its links as typed; what does not exist
// yet follows as text.
TEST(Strings, MakeAbsoluteTakesParentStepsAsTheSystemDoes) {
    TempDir dir;
    fs::create_directories(dir / "a/b");
    fs::create_directory_symlink("a/b", dir / "lnk");
    // Results with ".." come out with links resolved, and the temporary folder may itself lie
    // behind one.
    const fs::path real = fs::canonical(dir.path());
    // lnk leads to a/b, so "lnk/.." is a, where plain text handling would give the folder that
    // holds lnk. In "lnk/missing/../../x" the first ".." cancels the part that does not exist, and
    // the second steps from a/b to a. Without "..", lnk stays in the result.
    const std::pair<std::string, fs::path> cases[] = {
        {"lnk/../out.xml", real / "a/out.xml"},
        {"lnk/../new/deeper/out.xml", real / "a/new/deeper/out.xml"},
        {"lnk/../../x", real / "x"},
        {"lnk/missing/../../x", real / "a/x"},
        {"lnk/./../b/", real / "a/b"},
        {"lnk/out.xml", dir / "lnk/out.xml"},
        {"a/b/../c", real / "a/c"},
    };
    for (const auto& [typed, meant] : cases) {
        EXPECT_EQ(makeAbsolute(typed, dir.path()), meant) << typed;
        // An absolute path must give the same result with an empty base as the relative one did
        // with the folder as base.
        EXPECT_EQ(makeAbsolute(dir / typed, {}), meant) << typed;
    }
}
