// "kavrin scan --fix" over a collection of sets kept as plain folders with
// every kind of issue a fix can mend: one run completes every set the
// inputs can complete, and a new scan reports what the fix run reported.
#include "e2e/e2e_support.h"
#include "report/report_support.h"
#include "support/content_inventory.h"

namespace kavrin::test {
namespace {

// Lays out small sets with a different defect in nearly every one, runs one fix over them, then
// scans again and expects the same outcome. Two views of a run are compared: the result file,
// through result(), and the summary lines in the program's output, through counts(). Both runs
// write the same result file, so the fix's text must be read before the second scan starts.
class FixFolderSets : public ProgramTest {
protected:
    std::vector<fs::path> roots() const { return {dir / "roms", dir / "add", dir / "backup"}; }
    std::string result() const {
        auto text = canonicalFile(dir / "bin/scans/dat.xml");
        // The search resumes at the same place because "@" now stands there; each pass removes one
        // occurrence of the folder's path, so the loop ends.
        for (auto at = text.find(base); at != std::string::npos; at = text.find(base, at))
            text.replace(at, base.size(), "@");
        return text;
    }
    // The count lines of a scan's summary.
    static std::vector<std::string> counts(const ProgramResult& r) {
        std::vector<std::string> out;
        // The comma in "missing," picks the count line and passes over lines that merely speak of
        // something missing.
        for (const auto& line : logLines(r.out))
            if (line.find("complete") != std::string::npos || line.find("missing,") != std::string::npos)
                out.push_back(line);
        return out;
    }
};

const std::string W = "rom under a wrong name in its folder";
const std::string WN2 = "wn2's own rom";
const std::string WD2 = "wd2's own rom";
const std::string M1 = "mp1's rom";
const std::string M2 = "mp2's rom, lying in mp1's folder";
const std::string BA = "bf's a.bin";
const std::string BB = "bf's b.bin, in its archive as b.old";
const std::string BF2 = "bf2's own rom";
const std::string AD1 = "ad's first rom";
const std::string AD2 = "ad's second rom, in the add path";
const std::string GB = "g1's right b.bin, in the add path";
const std::string GC = "c.bin content, in g1's folder as b.bin";
const std::string H1 = "h1's own rom";
const std::string NC = "a rom nothing supplies";

TEST_F(FixFolderSets, OneFixCompletesWhatTheInputsCan) {
    makeFolder(dir / "roms/wn", {{"old_41-3m.5a", W}});
    makeFolder(dir / "roms/wn2", {{"wn2.bin", WN2}});
    // The image lies under a name the dat doesn't know; the SHA-1 returned here is what ties it to
    // "hd" in wd and wd2.
    const auto hd = makeChd(dir / "roms/wd/22.14j.bak", std::string(4096, 'w'));
    makeFolder(dir / "roms/wd2", {{"wd2.bin", WD2}});
    makeFolder(dir / "roms/mp1", {{"mp1.bin", M1}, {"mp2.bin", M2}});
    makeFolder(dir / "roms/bf", {{"a.bin", BA}});
    // bf is split over a folder and a zip, and b.old must become b.bin in both bf and bf2.
    makeZip(dir / "roms/bf.zip", {{"b.old", BB}});
    makeFolder(dir / "roms/bf2", {{"bf2.bin", BF2}});
    makeFolder(dir / "roms/ad", {{"ad1.bin", AD1}, {"readme.txt", "of no use"}});
    // The name b.bin is right but the content is c.bin's, so it has to make way for the b.bin from
    // the add path and still supply c.bin to g1 and h1.
    makeFolder(dir / "roms/g1", {{"b.bin", GC}});
    makeFolder(dir / "roms/h1", {{"h1.bin", H1}});
    makeFolder(dir / "add", {{"ad2.dat", AD2}, {"g1b.dat", GB}});
    // W, the disk image, BB and GC each lie in one place but are listed by two machines, so a
    // single source has to fill both sets.
    writeFile(dir / "dat.xml",
              "<mame>" + machineXml("wn", romXml("41-3m.5a", W)) +
                  machineXml("wn2", romXml("41-3m.5a", W) + romXml("wn2.bin", WN2)) +
                  machineXml("wd", diskXml("hd", hd)) + machineXml("wd2", romXml("wd2.bin", WD2) + diskXml("hd", hd)) +
                  machineXml("mp1", romXml("mp1.bin", M1)) + machineXml("mp2", romXml("mp2.bin", M2)) +
                  machineXml("bf", romXml("a.bin", BA) + romXml("b.bin", BB)) +
                  machineXml("bf2", romXml("b.bin", BB) + romXml("bf2.bin", BF2)) +
                  machineXml("ad", romXml("ad1.bin", AD1) + romXml("ad2.bin", AD2)) +
                  machineXml("g1", romXml("b.bin", GB) + romXml("c.bin", GC)) +
                  machineXml("h1", romXml("c.bin", GC) + romXml("h1.bin", H1)) + machineXml("nc", romXml("nc.bin", NC)) +
                  "</mame>");
    const std::string scan = "scan --xml dat.xml --rp roms --bp backup --ap add";

    // Taken before the fix, over all three paths: content may move between them, but none may
    // vanish.
    ContentInventory before(roots());
    const auto fixed = kavrin(scan + " --fix");
    EXPECT_EQ(before.missingFrom(ContentInventory(roots())), std::vector<std::string>{});
    const auto fixResult = result();

    const auto fresh = kavrin(scan + " -n");
    EXPECT_EQ(result(), fixResult);
    EXPECT_EQ(counts(fresh), counts(fixed));
    // Twelve machines are listed; nc's rom is in no input, which leaves 11 complete and 1 missing.
    EXPECT_EQ(counts(fresh), (std::vector<std::string>{"warning: 1 missing, 0 partly wrong machines",
                                                       "info: 11 complete, 0 empty machines"}));
}

}  // namespace
}  // namespace kavrin::test
