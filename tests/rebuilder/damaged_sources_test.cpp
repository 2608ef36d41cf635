// A damaged source archive is reported in every rebuild run, once, with
// the reason.
#include "foundation/archive_zip.h"
#include "rebuilder/rebuild_support.h"

namespace kavrin::test {
namespace {

TEST_F(RebuildTest, DamagedSourceIsReportedOncePerRun) {
    const std::string rom = content("A");
    const auto source = dir / "in/src.zip";
    {
        ArchiveZip zip(source, log.logger);
        zip.setCompressionLevel("store");
        makeArchive(zip, {{"x1", rom}, {"x2", rom}});
    }
    std::string bytes = readFile(source);
    for (auto at = bytes.find(rom); at != std::string::npos; at = bytes.find(rom, at + 1)) bytes[at + 3] ^= 0x20;
    writeFile(source, bytes);
    const std::string dat = "<mame><machine name=\"x\"><description>x</description>" + romXml("x1", rom) +
                            romXml("x2", rom) + "</machine></mame>";
    for (int run = 0; run < 2; ++run) {
        log.sink->clear();
        ASSERT_TRUE(rebuild(dat));
        EXPECT_EQ(errorLines(), std::vector<std::string>{"can't access " + source.string() +
                                                         " due to CRC mismatch in x1"})
            << "run " << run;
    }
}

}  // namespace
}  // namespace kavrin::test
