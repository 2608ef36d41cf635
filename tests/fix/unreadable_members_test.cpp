// Rar members that no decoder at hand reads: the 7-Zip library of Debian has
// no RAR decoder, and libarchive makes nothing of bytes that only claim to be
// compressed.
#include "fix/fix_support.h"
#include "support/rar_fixtures.h"

namespace kavrin::test {
namespace {

const std::string R1 = "stored rom of r";
const std::string S1 = "stored rom of s";
// What the fixtures' "compressed" members claim to hold: twice their bytes in
// size, CRC 12345678.
const std::string Packed = "bytes that only claim to be compressed";

std::string claimedRomXml(const std::string& name) {
    return "<rom name=\"" + name + "\" size=\"" + std::to_string(2 * Packed.size()) +
           "\" crc=\"12345678\" sha1=\"" + sha1Text(name) + "\"/>";
}

class UnreadableMembers : public FixTest {};

// In SHA-1 mode such a member is judged by the CRC and size its archive
// records: the rom it holds is not missing, the member is not unneeded, the
// archive stays as it was, and each archive is named once with the reason.
TEST_F(UnreadableMembers, AreNeitherMissingNorUnneededAndStay) {
    writeFile(dir / "roms/r.rar", makeRar4({{"r1.bin", R1}, {"r2.bin", Packed, true}, {"r3.bin", Packed, true}}));
    writeFile(dir / "roms/s.rar", makeRar5({{"s1.bin", S1}, {"s2.bin", Packed, true}}));
    const auto rBefore = readFile(dir / "roms/r.rar");
    const auto sBefore = readFile(dir / "roms/s.rar");
    makeScanner("<mame>" +
                machineXml("r", romXml("r1.bin", R1) + claimedRomXml("r2.bin") + claimedRomXml("r3.bin")) +
                machineXml("s", romXml("s1.bin", S1) + claimedRomXml("s2.bin")) + "</mame>");
    scanner->sha1Mode = true;
    fixRun();
    EXPECT_EQ(readFile(dir / "roms/r.rar"), rBefore);
    EXPECT_EQ(readFile(dir / "roms/s.rar"), sBefore);
    EXPECT_EQ(tree("backup"), Tree{});
    const auto errors = log.sink->texts(spdlog::level::err);
    for (const auto* archive : {"r.rar", "s.rar"}) {
        std::vector<std::string> named;
        for (const auto& text : errors)
            if (text.find(path(std::string("roms/") + archive)) != std::string::npos) named.push_back(text);
        EXPECT_EQ(named.size(), 1u) << archive << testing::PrintToString(errors);
        if (!named.empty()) {
            EXPECT_NE(named[0].find(" due to unsupported method, and libarchive: "), std::string::npos) << named[0];
        }
    }
    rescan();
    expectComplete("r");
    expectComplete("s");
}

}  // namespace
}  // namespace kavrin::test
