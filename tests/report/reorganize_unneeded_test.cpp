// Trimming the unneeded lists before they are reported.
#include <filesystem>

#include <gtest/gtest.h>

#include "report_support.h"

namespace kavrin::test {
namespace {

namespace fs = std::filesystem;

// "folderset" and "zipset" carry lists of their own, while "right" is the set that wrongly named
// containers belong to.
const char* kDat = R"(<?xml version="1.0"?>
<mame build="t">
  <machine name="folderset"><description>f</description><rom name="a" size="1" crc="00000001"/></machine>
  <machine name="zipset"><description>z</description><rom name="b" size="1" crc="00000002"/></machine>
  <machine name="right"><description>r</description><rom name="c" size="1" crc="00000003"/></machine>
</mame>)";

// A loose file has its whole path in name, whereas an archive member needs getFullPath, which
// joins both parts, as in "zipset.zip/sub/a.bin".
std::vector<std::string> names(const std::vector<FileInfo>& infos) {
    std::vector<std::string> out;
    for (const auto& info : infos) out.push_back(info.archivePath.empty() ? info.name : info.getFullPath());
    return out;
}

// Of seven loose entries three remain: "extra" swallows the three entries below it, the mask drops
// "notes.nfo", and "gone/x.bin" stays although neither it nor its folder exists on disk.
TEST(ReorganizeUnneeded, FoldersStandForWhatTheyHoldAndTheMaskDropsWholeNames) {
    TempDir dir;
    auto set = dir / "folderset";
    writeFile(set / "extra/inner/deep.bin", "x");
    writeFile(set / "extra/file.bin", "x");
    writeFile(set / "keep.txt", "x");
    writeFile(set / "notes.nfo", "x");
    ScannerFixture f(kDat);
    auto& s = *f.scanner;
    s.unneededMask = ".*\\.nfo";
    // Text and compiled pattern are separate fields and must be set together; the text is what
    // error messages quote.
    s.unneededMaskRegex = UserRegex(s.unneededMask);
    auto p = [&](const std::string& rel) { return (set / rel).string(); };
    f.record("folderset").unneeded = {FileInfo("", p("extra")),       FileInfo("", p("extra/inner")),
                                      FileInfo("", p("extra/inner/deep.bin")), FileInfo("", p("extra/file.bin")),
                                      FileInfo("", p("keep.txt")),    FileInfo("", p("notes.nfo")),
                                      FileInfo("", p("gone/x.bin"))};
    // Members of an archive never hide behind a folder; "nfo" matches only part.
    f.record("zipset").unneeded = {FileInfo((dir / "zipset.zip").string(), "sub/a.bin"),
                                   FileInfo((dir / "zipset.zip").string(), "nfo.txt")};
    s.cleanupUnneeded();
    EXPECT_EQ(names(f.record("folderset").unneeded),
              (std::vector<std::string>{p("extra"), p("keep.txt"), p("gone/x.bin")}));
    // Order is kept as given here, and "sub/a.bin" stays a separate entry. "nfo.txt" survives
    // because the mask has to match the entire name.
    EXPECT_EQ(names(f.record("zipset").unneeded),
              (std::vector<std::string>{(dir / "zipset.zip/sub/a.bin").string(), (dir / "zipset.zip/nfo.txt").string()}));
}

TEST(ReorganizeUnneeded, LongNamesAndRunawayMasksEndCleanly) {
    // 40,000 characters make sure that a long but matching name is handled without exhausting the
    // matcher.
    const std::string longName = "/r1/" + std::string(40'000, 'a') + ".nfo";
    // The "!" makes the match fail, but only after the nested repeats have tried the many ways to
    // split 40 letters, which runs into the match limit.
    const std::string runaway = "/r1/" + std::string(40, 'a') + "!.nfo";
    ScannerFixture f(kDat);
    auto& s = *f.scanner;
    s.unneededMask = "/r1/(a+)+\\.nfo";
    s.unneededMaskRegex = UserRegex(s.unneededMask);
    // "/r1/b.bin" simply doesn't match, which shows that the list is still worked through after
    // the failed name.
    s.unneededFiles = {FileInfo("", longName), FileInfo("", runaway), FileInfo("", "/r1/b.bin")};
    s.cleanupUnneeded();
    // The long name matches; the name the mask runs away on stays reported, with an error.
    EXPECT_EQ(names(s.unneededFiles), (std::vector<std::string>{runaway, "/r1/b.bin"}));
    EXPECT_TRUE(f.log.sink->contains(spdlog::level::err, "can't match " + runaway + " with unneeded mask " + s.unneededMask + ": match limit exceeded"));
}

TEST(ReorganizeUnneeded, RootLevelListsWithoutFix) {
    ScannerFixture f(kDat);
    auto& s = *f.scanner;
    // Six entries become three, sorted. "/r1//z.bin" and "/r1/z.bin" are one path in two
    // spellings, "wrong.zip" is already told as a wrongly named set, and "once.bin" is a source
    // used by one place only. "twice.bin" is used too, but being shared keeps it in the list.
    s.unneededFiles = {FileInfo("", "/r1/z.bin"), FileInfo("", "/r1/wrong.zip"), FileInfo("", "/r1/once.bin"),
                       FileInfo("", "/r1/twice.bin"), FileInfo("", "/r1//z.bin"), FileInfo("", "/r1/a.bin")};
    s.unneededSampleFiles = {FileInfo("", "/s1/wrong"), FileInfo("", "/s1/b.wav")};
    // Each pair holds the path found and the path it should have, the latter without an extension;
    // the unneeded list is compared with the first.
    s.wrongNamedSets["right"] = {{"/r1/wrong.zip", "/r1/right"}};
    s.wrongNamedSampleSets["right"] = {{"/s1/wrong", "/s1/right"}};
    s.usedRomSourceFiles = {"/r1/once.bin", "/r1/twice.bin"};
    s.sharedRomSourceFiles = {"/r1/twice.bin"};
    s.cleanupUnneeded();
    EXPECT_EQ(names(s.unneededFiles), (std::vector<std::string>{"/r1/a.bin", "/r1/twice.bin", "/r1/z.bin"}));
    EXPECT_EQ(names(s.unneededSampleFiles), (std::vector<std::string>{"/s1/b.wav"}));
}

TEST(ReorganizeUnneeded, WithFixOnlyRenamedContainersLeaveTheList) {
    ScannerFixture f(kDat);
    auto& s = *f.scanner;
    s.fix = true;
    s.unneededFiles = {FileInfo("", "/r1/wrong.zip"), FileInfo("", "/r1/moved.zip")};
    s.wrongNamedSets["right"] = {{"/r1/wrong.zip", "/r1/right"}};
    // With fix set, being listed as wrongly named is not enough: "wrong.zip" has no entry in
    // movedSetPaths and stays, "moved.zip" has one and goes.
    s.movedSetPaths = {"/r1/moved.zip"};
    s.cleanupUnneeded();
    EXPECT_EQ(names(s.unneededFiles), (std::vector<std::string>{"/r1/wrong.zip"}));
}

TEST(ReorganizeUnneeded, CancelledBeforeTheStageKeepsTheSetLists) {
    ScannerFixture f(kDat);
    auto& s = *f.scanner;
    auto cancel = std::make_shared<CancelFlag>();
    cancel->cancel();
    s.setCancelHandler(cancel);
    // The mask matches everything, so a surviving entry in the record proves that the set lists
    // were not touched, and the empty root list proves that the mask was applied there.
    s.unneededMask = ".*";
    s.unneededMaskRegex = UserRegex(s.unneededMask);
    f.record("zipset").unneeded = {FileInfo("/r1/zipset.zip", "x.bin")};
    s.unneededFiles = {FileInfo("", "/r1/x.bin")};
    s.cleanupUnneeded();
    EXPECT_EQ(f.record("zipset").unneeded.size(), 1u);
    EXPECT_TRUE(s.unneededFiles.empty());  // the root-level passes still run
}

}  // namespace
}  // namespace kavrin::test
