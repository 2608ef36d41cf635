// Scans over folders that hold what a hostile or careless user may put there:
// special files named like archives, links leading out of the scanned
// folders, damaged members shared by many sets.
#include <sys/stat.h>

#include "findings/findings_support.h"

namespace kavrin::test {
namespace {

const std::string R1 = "first rom of pacman";
const std::string M1 = "rom of mspacman";

class HostileInput : public FindingsTest {
protected:
    std::string datfile() {
        return "<mame><machine name=\"pacman\">" + romXml("r1.bin", R1) + "</machine><machine name=\"mspacman\">" +
               romXml("m1.bin", M1) + "</machine></mame>";
    }
    void makeFifo(const std::string& relative) {
        fs::create_directories((dir / relative).parent_path());
        ASSERT_EQ(::mkfifo((dir / relative).c_str(), 0600), 0) << relative;
    }
    std::string skipped(const std::string& relative) {
        return path(relative) + " is skipped: not a regular file (a FIFO)";
    }
};

// A FIFO is never opened (its open would wait for a writer for ever): at a
// set's place, among the unneeded entries, inside a set folder and in an add
// path it is reported and passed over.
TEST_F(HostileInput, SpecialFilesAreReportedAndSkipped) {
    makeFifo("roms/pacman.zip");
    makeFifo("roms/junk.7z");
    makeFolder(dir / "roms/mspacman", {{"m1.bin", M1}});
    makeFifo("roms/mspacman/pipe.bin");
    makeFifo("add/r1.zip");
    makeScanner(datfile(), "split", {}, {"add"});
    scan();

    for (const auto* relative : {"roms/pacman.zip", "roms/junk.7z", "roms/mspacman/pipe.bin", "add/r1.zip"})
        EXPECT_TRUE(log.sink->contains(spdlog::level::warn, skipped(relative))) << relative;
    EXPECT_TRUE(record("pacman").wholeSetMissing);
    EXPECT_TRUE(record("mspacman").missingRoms.empty());
    EXPECT_TRUE(record("mspacman").unneeded.empty());
    EXPECT_TRUE(scanner->unneededFiles.empty());
}

}  // namespace
}  // namespace kavrin::test
