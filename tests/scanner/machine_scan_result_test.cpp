/*
 * Checks which findings make a MachineScanResult report issues, how item names act as keys in its
 * maps, and what a copy carries over. Each test fills its results by hand, so no scanner or disk
 * file takes part.
 */
#include <gtest/gtest.h>

#include "scanner/machine_scan_result.h"

namespace kavrin {
namespace {

TEST(MachineScanResult, IssuesCountEveryFindingButTheFixAttempts) {
    MachineScanResult fresh;
    EXPECT_FALSE(fresh.hasIssues());

    // Entries in the two fix attempt maps alone leave hasIssues() false.
    MachineScanResult attempted;
    attempted.fixAttemptedRoms.emplace("a.bin", ItemSource<Rom>{});
    attempted.fixAttemptedDisks.emplace("a.chd", ItemSource<Disk>{});
    EXPECT_FALSE(attempted.hasIssues());

    MachineScanResult whole;
    whole.wholeSetMissing = true;
    EXPECT_TRUE(whole.hasIssues());

    MachineScanResult unneeded;
    unneeded.unneeded.emplace_back("set.zip", "junk.txt");
    EXPECT_TRUE(unneeded.hasIssues());

    MachineScanResult version;
    version.wrongVersionDisks.emplace("a.chd", DiskVersion{nullptr, 4});
    EXPECT_TRUE(version.hasIssues());
}

TEST(MachineScanResult, ItemNamesAreKeysAsPathsAndTheFirstInsertWins) {
    MachineScanResult r;
    // "sub//a.bin" and "sub/a.bin" are equal as paths, so the second emplace answers false and the
    // stored source keeps the name "first".
    r.wrongNamedRoms.emplace("sub/a.bin", ItemSource<Rom>{nullptr, FileInfo("x.zip", "first")});
    EXPECT_FALSE(r.wrongNamedRoms.emplace("sub//a.bin", ItemSource<Rom>{nullptr, FileInfo("x.zip", "second")}).second);
    EXPECT_EQ(r.wrongNamedRoms.size(), 1u);
    // A backslash is part of a name: another key.
    EXPECT_TRUE(r.wrongNamedRoms.emplace("sub\\a.bin", ItemSource<Rom>{nullptr, FileInfo("x.zip", "third")}).second);
    EXPECT_EQ(r.wrongNamedRoms.size(), 2u);
    EXPECT_EQ(r.wrongNamedRoms.at("sub//a.bin").source.name, "first");
    // Letter case counts: "A.bin" and "a.bin" are two keys.
    r.missingRoms.emplace("A.bin", nullptr);
    r.missingRoms.emplace("a.bin", nullptr);
    EXPECT_EQ(r.missingRoms.size(), 2u);
}

TEST(MachineScanResult, CopiesCarryTheFlag) {
    MachineScanResult r;
    r.wholeSetMissing = true;
    r.missingSamples.emplace("shot", nullptr);
    // The copy must take both the flag, which is read through load(), and the map entries.
    MachineScanResult copy(r);
    EXPECT_TRUE(copy.wholeSetMissing.load());
    EXPECT_EQ(copy.missingSamples.count("shot"), 1u);
}

}  // namespace
}  // namespace kavrin
