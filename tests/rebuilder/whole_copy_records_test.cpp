// A source zip is copied to the destination as a file only when a copy is
// the archive the rebuild read: records that disagree (a local header naming
// another member than the central directory, an end record counting 65535
// members without Zip64, a local header alone announcing a data descriptor)
// would be read otherwise by other programs. Such a source is copied member by member.
#include <cstdint>

#include "rebuilder/rebuild_support.h"

namespace kavrin::test {
namespace {

void put16(std::string& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

TEST_F(RebuildTest, ASourceWhoseRecordsDisagreeIsCopiedMemberByMember) {
    const std::string dat = "<mame><machine name=\"p\"><description>p</description>" + romXml("p1", content("A")) +
                            romXml("p2", content("B")) + "</machine></mame>";
    struct Case {
        const char* title;
        bool copiedAsFile;
        std::function<void(std::string&)> patch;
    };
    const Case cases[] = {
        {"records that agree", true, [](std::string&) {}},
        {"a local header names another member", false,
         [](std::string& bytes) {
             const auto header = bytes.find("PK\x03\x04");
             ASSERT_EQ(bytes.substr(header + 30, 2), "p1");
             bytes.replace(header + 30, 2, "x1");
         }},
        {"the local header alone sets the data descriptor flag", false,
         [](std::string& bytes) {
             const auto header = bytes.find("PK\x03\x04");
             bytes[header + 6] = static_cast<char>(bytes[header + 6] | 0x08);
         }},
        {"the local header alone sets the strong encryption flag", false,
         [](std::string& bytes) {
             const auto header = bytes.find("PK\x03\x04");
             bytes[header + 6] = static_cast<char>(bytes[header + 6] | 0x40);
         }},
        {"the end record counts 65535 members", false,
         [](std::string& bytes) {
             const auto end = bytes.rfind("PK\x05\x06");
             put16(bytes, end + 8, 0xFFFF);
             put16(bytes, end + 10, 0xFFFF);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        reset();
        const auto source = dir / "in/p.zip";
        {
            ArchiveZip zip(source, log.logger);
            zip.setCompressionLevel("store");
            makeArchive(zip, {{"p1", content("A")}, {"p2", content("B")}});
        }
        auto bytes = readFile(source);
        c.patch(bytes);
        writeFile(source, bytes);
        ASSERT_TRUE(rebuild(dat));
        // Every archive of the destination passes unzip's test (tree() runs it).
        EXPECT_EQ(tree(), (std::set<std::string>{"p.zip/p1=A", "p.zip/p2=B"}));
        EXPECT_EQ(readFile(dir / "out/p.zip") == bytes, c.copiedAsFile);
        EXPECT_EQ(readFile(source), bytes);
        EXPECT_EQ(errorLines(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace kavrin::test
