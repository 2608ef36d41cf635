// The datfile Dir2Dat writes: elements, attributes and their order, the
// header and the software-list form, data taken from a match datfile, and
// what a stopped or failed run leaves behind.
#include "dir2dat/dir2dat_support.h"
#include "foundation/settings/xml_file.h"

namespace kavrin::test {
namespace {

std::string md5Text(const std::string& content) { return hashTextOfBytes<HashMD5>(content); }

// A rom element as written: name, size, crc, md5, sha1 (md5 and sha1 only
// when given), then extra attributes.
std::string rom(const std::string& name, const std::string& content, bool sha1, bool md5,
                const std::string& extra = "") {
    std::string xml = "<rom name=\"" + name + "\" size=\"" + std::to_string(content.size()) + "\" crc=\"" +
                      crcText(content) + "\"";
    if (md5) xml += " md5=\"" + md5Text(content) + "\"";
    if (sha1) xml += " sha1=\"" + sha1Text(content) + "\"";
    return xml + extra + "/>";
}

const std::string EmptyHeader =
    "<header><name/><description/><category/><version/><date/><author/><email/><homepage/><url/><comment/></header>";

class Dir2DatOutput : public Dir2DatTest {
protected:
    std::string written(const std::string& output = "out.xml") { return canonicalFile(dir / output); }
};

TEST_F(Dir2DatOutput, HashesAndAttributeOrderOfRomsAndDisks) {
    makeZip(dir / "in/set/game.zip", {{"b.bin", "bee"}, {"A.bin", "ay"}});
    writeFile(dir / "in/set/loose.bin", "loose");
    const std::string chdSha1 = makeChd(dir / "in/set/hd.chd", std::string(4096, 'h'));

    auto d = make("r as ad");
    runInto(*d);
    EXPECT_EQ(written(), canonicalText("<datafile>"
                                       "<machine name=\"game\"><description>game</description>" +
                                       rom("A.bin", "ay", true, true) + rom("b.bin", "bee", true, true) +
                                       "</machine>"
                                       "<machine name=\"set\"><description>set</description>" +
                                       rom("loose.bin", "loose", true, true) + "<disk name=\"hd\" sha1=\"" + chdSha1 +
                                       "\"/></machine></datafile>"));

    // Without SHA-1 and MD5 only size and CRC; a CHD keeps the SHA-1 of its header.
    d = make("r");
    runInto(*d);
    EXPECT_EQ(written(), canonicalText("<datafile>"
                                       "<machine name=\"game\"><description>game</description>" +
                                       rom("A.bin", "ay", false, false) + rom("b.bin", "bee", false, false) +
                                       "</machine>"
                                       "<machine name=\"set\"><description>set</description>" +
                                       rom("loose.bin", "loose", false, false) + "<disk name=\"hd\" sha1=\"" +
                                       chdSha1 + "\"/></machine></datafile>"));
    EXPECT_TRUE(log.sink->texts(spdlog::level::err).empty());
}

TEST_F(Dir2DatOutput, HeaderAndSoftwareListForm) {
    writeFile(dir / "in/s/r1.bin", "one");
    writeFile(dir / "in/s/r2.bin", "two");
    writeFile(dir / "in/s/r3.bin", "three");
    const std::string chdSha1 = makeChd(dir / "in/s/d.chd", std::string(4096, 'd'));

    // Every header child is written, empty or not, in a fixed order.
    auto d = make("r ah sl ay am");
    d->setHeaderName("N");
    d->setHeaderComment("C");
    d->setHeaderUrl("U");
    runInto(*d);
    auto dataArea = [](const std::string& name, const std::string& content) {
        return "<part name=\"\" interface=\"\"><dataarea name=\"\" size=\"" + std::to_string(content.size()) + "\">" +
               rom(name, content, false, false, " offset=\"0\"") + "</dataarea></part>";
    };
    EXPECT_EQ(written(),
              canonicalText("<softwarelist name=\"-insert name-\" description=\"-insert description-\">"
                            "<header><name>N</name><description/><category/><version/><date/><author/><email/>"
                            "<homepage/><url>U</url><comment>C</comment></header>"
                            "<software name=\"s\"><description>s</description><year/><publisher/>" +
                            dataArea("r1.bin", "one") + dataArea("r2.bin", "two") + dataArea("r3.bin", "three") +
                            "<part name=\"\" interface=\"\"><diskarea name=\"\"><disk name=\"d\" sha1=\"" + chdSha1 +
                            "\"/></diskarea></part></software></softwarelist>"));

    // An empty input gives the root, with the header when asked for.
    fs::create_directories(dir / "void");
    d = make("ah");
    runInto(*d, "void");
    EXPECT_EQ(written(), canonicalText("<datafile>" + EmptyHeader + "</datafile>"));
    d = make("");
    runInto(*d, "void");
    EXPECT_EQ(written(), canonicalText("<datafile/>"));
}

TEST_F(Dir2DatOutput, NamesThatAreNoXmlTextAreEscaped) {
    writeFile(dir / "in/caf\xE9.bin", "c");
    writeFile(dir / "in/bell\x07.bin", "b");
    auto d = make("sf");
    ASSERT_TRUE(d->setPaths("in", "out.xml", dir.path()));
    const pugi::xml_document returned = d->run();
    EXPECT_EQ(summaryOfFile(dir / "out.xml"),
              (std::vector<std::string>{"bell\\x07.bin description=bell\\x07.bin rom:bell\\x07.bin",
                                        "caf\\xE9.bin description=caf\\xE9.bin rom:caf\\xE9.bin"}));
    EXPECT_EQ(canonicalDocument(returned), written());
    // Read back as a datfile, it names the files as they are.
    pugi::xml_document back;
    std::string reason;
    ASSERT_TRUE(loadXmlFile(back, dir / "out.xml", reason)) << reason;
    EXPECT_EQ(setSummary(back.document_element()),
              (std::vector<std::string>{"bell\x07.bin description=bell\x07.bin rom:bell\x07.bin",
                                        "caf\xE9.bin description=caf\xE9.bin rom:caf\xE9.bin"}));
}

TEST_F(Dir2DatOutput, MatchDatfileGivesDescriptionYearAndManufacturer) {
    writeFile(dir / "in/maker/game.bin", "g");
    writeFile(dir / "in/maker/other.bin", "o");
    writeFile(dir / "match.xml",
              "<mame><machine name=\"game.bin\"><description>Game Deluxe</description><year>1999</year>"
              "<manufacturer>Acme</manufacturer></machine>"
              "<machine name=\"bare.bin\"><description>Bare</description></machine></mame>");
    writeFile(dir / "list.xml",
              "<softwarelist name=\"lst\" description=\"L\"><software name=\"game.bin\"><description>Soft</description>"
              "<year>2000</year><publisher>P</publisher></software></softwarelist>");

    // The machine's texts win over the folder's; flags still decide what is written.
    auto d = make("r sf ay af");
    d->setMatchDatFile("match.xml");
    runInto(*d);
    EXPECT_EQ(summaryOfFile(dir / "out.xml"),
              (std::vector<std::string>{"game.bin description=Game Deluxe year=1999 manufacturer=Acme rom:game.bin",
                                        "other.bin description=other.bin year= manufacturer=maker rom:other.bin"}));
    EXPECT_TRUE(log.sink->contains(spdlog::level::info,
                                   "loading " + (fs::canonical(dir.path()) / "match.xml").string() +
                                       " for data matching"));

    // A software list is keyed by list and name: nothing matches a set name.
    d = make("r sf ay af");
    d->setMatchDatFile("list.xml");
    runInto(*d);
    EXPECT_EQ(summaryOfFile(dir / "out.xml")[0],
              "game.bin description=game.bin year= manufacturer=maker rom:game.bin");

    // A match datfile that can't be read is reported with its reason and the run goes on without it.
    d = make("r sf");
    d->setMatchDatFile("missing.xml");
    runInto(*d);
    EXPECT_TRUE(log.sink->contains(spdlog::level::err, "loading " + (fs::canonical(dir.path()) / "missing.xml").string() +
                                                           " for data matching failed due to No such file or "
                                                           "directory"));
    EXPECT_EQ(summaryOfFile(dir / "out.xml")[0], "game.bin description=game.bin rom:game.bin");
}

}  // namespace
}  // namespace kavrin::test
