// A damaged source archive is reported in every rebuild run, once, with
// the reason.
#include "foundation/archive_zip.h"
#include "rebuilder/rebuild_support.h"
#include "support/content_inventory.h"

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

// A source that equals a wanted set is copied as a file only when every
// member decodes to its CRC: a damaged member reaches no set (the members
// of one set are written together, so the set is not written), the failure
// names the source, and the source keeps what could not go, also when
// sources are deleted.
TEST_F(RebuildTest, ADamagedSourceIsNotCopiedWhole) {
    const std::string dat = "<mame><machine name=\"p\"><description>p</description>" + romXml("p1", content("A")) +
                            romXml("p2", content("B")) + "</machine></mame>";
    for (const std::string kind : {"zip", "7z"})
        for (const bool deleteSources : {false, true}) {
            SCOPED_TRACE(kind + (deleteSources ? " delete" : " copy"));
            reset();
            const auto source = dir / "in" / ("p." + kind);
            const auto bytes = makeDamaged(source, {{"p1", content("A")}, {"p2", content("B")}}, content("B"));
            const ContentInventory before({dir / "in", dir / "out", dir / "backup"});
            Options o;
            o.compress = kind;
            o.sha1 = "none";
            o.deleteSources = deleteSources;
            ASSERT_TRUE(rebuild(dat, o));
            EXPECT_EQ(tree(), std::set<std::string>{});
            EXPECT_EQ(before.missingFrom(ContentInventory({dir / "in", dir / "out", dir / "backup"})),
                      std::vector<std::string>{});
            if (deleteSources) {
                auto left = createArchive(source, log.logger);
                ASSERT_TRUE(left && left->load());
                EXPECT_TRUE(left->getEntry("p2"));
            } else {
                EXPECT_EQ(readFile(source), bytes);
            }
            const auto errors = errorLines();
            EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
                return line.find(source.string()) != std::string::npos;
            })) << "no error names the source";
        }
}

}  // namespace
}  // namespace kavrin::test
