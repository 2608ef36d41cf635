/*
 * Turns an XML text held in memory into a loaded DatFile and a ViewBuilder over it, with default
 * settings and a logger whose messages a test can read back. BuilderFixture ties these together
 * and picks one of two loaders, either parsing the text directly or writing it to a file and
 * reading that in parts. It stops before any views exist: a test calls buildViews and the later
 * steps itself, and may change the builder's public members in between.
 */
#pragma once
// A small machine list and software-list collection whose views, maps and
// destinations the tests work out by hand.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "foundation/settings/settings.h"
#include "model/datfile_open.h"
#include "model/view_builder.h"
#include "support/capture_sink.h"
#include "support/temp_dir.h"

namespace kavrin::test {

// mybios (bios) <- parent (romof) <- clone (cloneof, sampleof); dev is a
// device of parent and clone; other shares a rom with parent. c1.bin of the
// clone has the CRC of parent's shared.bin with another SHA-1.
inline const char* machineListXml = R"xml(<?xml version="1.0"?>
<mame build="0.250 (test)">
  <machine name="mybios" isbios="yes">
    <description>My Bios</description><year>1990</year><manufacturer>Acme</manufacturer>
    <rom name="bios.bin" size="4" crc="11111111" sha1="1111111111111111111111111111111111111111"/>
  </machine>
  <machine name="dev" isdevice="yes">
    <description>A Device</description><year>1989</year><manufacturer>Parts</manufacturer>
    <rom name="dev.bin" size="2" crc="22222222" sha1="2222222222222222222222222222222222222222"/>
  </machine>
  <machine name="parent" romof="mybios">
    <description>Parent Game</description><year>1991</year><manufacturer>Acme Inc.</manufacturer>
    <rom name="bios.bin" merge="bios.bin" size="4" crc="11111111" sha1="1111111111111111111111111111111111111111"/>
    <rom name="p1.bin" size="8" crc="33333333" sha1="3333333333333333333333333333333333333333"/>
    <rom name="shared.bin" size="16" crc="44444444" sha1="4444444444444444444444444444444444444444"/>
    <disk name="pdisk" sha1="5555555555555555555555555555555555555555"/>
    <device_ref name="dev"/>
    <sample name="shot.wav"/>
  </machine>
  <machine name="clone" cloneof="parent" romof="parent" sampleof="parent">
    <description>Clone Game</description><year>1992</year><manufacturer>Acme/Sub</manufacturer>
    <rom name="bios.bin" merge="bios.bin" size="4" crc="11111111" sha1="1111111111111111111111111111111111111111"/>
    <rom name="p1.bin" merge="p1.bin" size="8" crc="33333333" sha1="3333333333333333333333333333333333333333"/>
    <rom name="c1.bin" size="32" crc="44444444" sha1="6666666666666666666666666666666666666666"/>
    <disk name="pdisk" merge="pdisk" sha1="5555555555555555555555555555555555555555"/>
    <device_ref name="dev"/>
    <sample name="shot.wav"/>
  </machine>
  <machine name="other">
    <description>another game</description>
    <rom name="o.bin" size="16" crc="44444444" sha1="4444444444444444444444444444444444444444"/>
    <rom name="o.bin" size="16" crc="44444444" sha1="4444444444444444444444444444444444444444"/>
    <rom name="nosha.bin" size="1" crc="77777777"/>
    <rom name="withsha.bin" size="1" crc="77777777" sha1="7777777777777777777777777777777777777777"/>
    <sample name="Boom"/>
    <sample name="boom.flac"/>
  </machine>
</mame>
)xml";

// The lists sort one way by name and the other way by description: "alist" comes before "zlist",
// but "Zulu Disks" after "Alpha Cartridges". Both hold an "astro", so the name alone does not
// identify an item and tests use "zlist#astro" or "alist#astro".
inline const char* softwareListsXml = R"xml(<?xml version="1.0"?>
<softwarelists>
  <softwarelist name="zlist" description="Alpha Cartridges">
    <software name="astro">
      <description>Astro</description><year>1983</year><publisher>Zeta</publisher>
      <part name="cart" interface="c"><dataarea name="rom" size="4">
        <rom name="astro.bin" size="4" crc="aaaaaaaa" sha1="aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"/>
      </dataarea></part>
    </software>
  </softwarelist>
  <softwarelist name="alist" description="Zulu Disks">
    <software name="astro">
      <description>Astro Disk</description><year>1984</year><publisher>Yoyo</publisher>
      <part name="flop" interface="f"><dataarea name="rom" size="4">
        <rom name="astro.dsk" size="4" crc="bbbbbbbb" sha1="bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"/>
      </dataarea></part>
    </software>
    <software name="bravo">
      <description>Bravo</description><year>1985</year><publisher>Yoyo</publisher>
      <part name="flop" interface="f"><dataarea name="rom" size="4">
        <rom name="bravo.dsk" size="4" crc="cccccccc" sha1="cccccccccccccccccccccccccccccccccccccccc"/>
      </dataarea></part>
    </software>
  </softwarelist>
</softwarelists>
)xml";

// pugixml nodes are handles into their document, which has to outlive them. The document is
// therefore created as a shared pointer that can be handed on, not as a local object that would
// end with this function.
inline std::shared_ptr<DatFile> loadDatFile(const char* xml, const Logger& logger) {
    auto document = std::make_shared<pugi::xml_document>();
    document->load_string(xml);
    auto datFile = makeDatFile(document);
    datFile->load(true, logger);
    return datFile;
}

// As the console program reads it: in parts (one per machine here) with
// what no machine reads dropped.
inline std::shared_ptr<DatFile> loadDatFileInParts(const char* xml, const Logger& logger) {
    // loadLeanDatFile takes a path, so the text has to go through a real file first.
    TempDir dir;
    writeFile(dir / "list.xml", xml);
    DocumentPtr document;
    std::vector<DocumentPtr> parts;
    std::string reason;
    // gtest's ASSERT macros return without a value and would not compile in a function that
    // returns one. A failed load is therefore recorded with its reason, and the function carries
    // on.
    EXPECT_TRUE(loadLeanDatFile(document, parts, dir / "list.xml", 2, reason, 1)) << reason;
    auto datFile = makeDatFile(document, {}, parts);
    datFile->load(true, logger);
    return datFile;
}

// The path names no existing file, so tests do not depend on settings stored on the machine that
// runs them.
inline std::shared_ptr<Settings> defaultSettings() {
    auto settings = std::make_shared<Settings>();
    settings->load("/nonexistent/settings.xml");
    return settings;
}

// Members are initialised in the order they are declared, whatever the initialiser list says. The
// logger and settings must stay above datFile and builder, which use them, and datFile above
// builder. Destruction runs backwards, so the builder goes first.
struct BuilderFixture {
    CapturedLogger captured;
    std::shared_ptr<Settings> settings = defaultSettings();
    std::shared_ptr<DatFile> datFile;
    std::unique_ptr<ViewBuilder> builder;

    // The merge modes are 0 for split merged, 1 for fully merged, 2 for standalone and 3 for
    // nonmerged. With the XML alone, a test gets split merged, an empty destination pattern and
    // the direct loader. The pattern is taken by value and moved into the builder.
    explicit BuilderFixture(const char* xml, int mergeMode = 0, std::string pattern = {}, bool inParts = false)
        : datFile(inParts ? loadDatFileInParts(xml, captured.logger) : loadDatFile(xml, captured.logger)),
          builder(std::make_unique<ViewBuilder>(datFile, captured.logger, settings,
                                                std::make_shared<CancelHandlerNIL>(), mergeMode, std::move(pattern),
                                                "scanner")) {}
};

}  // namespace kavrin::test
