// A machine list read in parts side by side must give what a whole read with
// the unread elements dropped gives, or be read whole.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "foundation/settings/xml_file.h"
#include "model_support.h"
#include "support/capture_sink.h"
#include "support/temp_dir.h"

using namespace kavrin;
using namespace kavrin::test;

namespace {

// The document element with the parts' nodes appended, as one text.
std::string joined(const DocumentPtr& document, const std::vector<DocumentPtr>& parts) {
    // Works on a copy: reset(*document) clones the tree, so the document handed in stays as the
    // loader left it.
    pugi::xml_document whole;
    whole.reset(*document);
    pugi::xml_node root = whole.document_element();
    // A part holds its nodes at top level, without the root element around them, so its direct
    // children go under the root. Parts are taken in vector order, which must be file order for
    // the text to match a whole read. With no parts the result is just the document printed.
    for (const auto& part : parts)
        for (auto node : part->children()) root.append_copy(node);
    // Raw format adds no indentation or line breaks, so a difference in the texts is a difference
    // in the nodes.
    std::ostringstream text;
    whole.print(text, "", pugi::format_raw);
    return text.str();
}

// The reference for the comparison: one parse of the whole file, then the drop on the finished
// tree. It prints with the same flags as joined(), otherwise equal trees would give different
// texts. EXPECT is used because ASSERT needs a function that returns void.
std::string wholeAndDropped(const std::filesystem::path& path) {
    pugi::xml_document document;
    std::string reason;
    EXPECT_TRUE(loadXmlFile(document, path, reason)) << reason;
    dropUnreadElements(document);
    std::ostringstream text;
    document.print(text, "", pugi::format_raw);
    return text.str();
}

// The declarations name machine several times but never as "<machine", the form in which a start
// tag opens.
const std::string doctype = R"(<?xml version="1.0"?>
<!DOCTYPE mame [
<!ELEMENT mame (machine+)>
	<!ATTLIST mame build CDATA #IMPLIED>
	<!ELEMENT machine (description, rom*)>
		<!ATTLIST machine name CDATA #REQUIRED>
]>
)";

}  // namespace

TEST(DatFileParts, ReadAsTheWholeFileWithUnreadElementsDropped) {
    // Read in parts; read whole when split at every machine; read whole.
    enum Reading { Parts, WholeWhenSplit, Whole };
    // The reading tells whether parts must come back: Parts at both part sizes, Whole at neither,
    // WholeWhenSplit only at the large size, where no cut falls between two machines.
    struct Case {
        const char* what;
        std::string text;
        Reading reading;
    };
    // Neighbouring machines are separated in different ways: by a CRLF with a comment, by a line
    // feed with a tab, and by nothing at all between c and d. An entity and a two-byte UTF-8
    // character must come through unchanged as well.
    const std::string machines =
        "<machine name=\"a\"><description>A</description><chip type=\"cpu\"/>"
        "<rom name=\"a.bin\" size=\"1\" crc=\"01\"/></machine>\r\n"
        "\t<!-- between -->\n\t<machine name=\"b\" cloneof=\"a\"><description>B &amp; \xC3\xA9</description>"
        "<input players=\"1\"/></machine>\n"
        "\t<machine name=\"c\"/><machine name=\"d\"><description>D\\x01</description></machine>\n";
    // Several cases put "<machine" where it starts no child of the root: nested, in a comment, in
    // a CDATA section. A cut there would leave a piece that is not well-formed by itself, so the
    // split read has to give way to a whole one with the same result.
    const Case cases[] = {
        {"a full listing", doctype + "<mame build=\"0.1\">\n\t" + machines + "</mame>\n", Parts},
        {"games after a header, byte-order mark, declared UTF-8",
         "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><datafile><header><name>h</name></header>"
         "<game name=\"g\"><rom name=\"g.bin\" size=\"2\"/><sample name=\"s\"/></game>text"
         "<game name=\"h\" romof=\"g\"/></datafile>",
         WholeWhenSplit},  // the text would end a part
        {"one machine", "<mame><machine name=\"only\"><description>O</description></machine></mame>", Parts},
        // Read whole, with the same result.
        {"a machine inside a machine",
         "<mame><machine name=\"a\"><machine name=\"n\"/></machine><machine name=\"b\"/></mame>", WholeWhenSplit},
        {"a comment holding a machine",
         "<mame><machine name=\"a\"/><!-- <machine name=\"x\"/> --><machine name=\"b\"/></mame>", WholeWhenSplit},
        {"a CDATA section holding one",
         "<mame><machine name=\"a\"><description><![CDATA[<machine x>]]></description></machine>"
         "<machine name=\"b\"/></mame>",
         WholeWhenSplit},
        {"another encoding",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><mame><machine name=\"\xE9\"/><machine name=\"b\"/></mame>",
         Whole},
        {"a comment ending a part", "<mame><machine name=\"a\"/><!-- c --><machine name=\"b\"/></mame>", Parts},
        {"a processing instruction ending a part", "<mame><machine name=\"a\"/><?pi x?><machine name=\"b\"/></mame>",
         Parts},
        {"a CDATA section ending a part", "<mame><machine name=\"a\"/><![CDATA[x]]><machine name=\"b\"/></mame>",
         Parts},
        {"text before the end", "<mame><machine name=\"a\"/><machine name=\"b\"/>end</mame>", Whole},
        {"a comment after the end", "<mame><machine name=\"a\"/><machine name=\"b\"/></mame><!-- end -->", Whole},
        {"no machines", "<mame build=\"x\"><header/></mame>", Whole},
        {"a software list",
         "<softwarelist name=\"l\"><software name=\"s\"><part name=\"p\" interface=\"i\"/></software></softwarelist>",
         Whole},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const auto path = dir / "list.xml";
        writeFile(path, c.text);
        // Parts of a byte: a part for every machine.
        for (std::size_t partBytes : {std::size_t{1}, std::size_t{4} << 20}) {
            // Fresh for each read, so nothing from the previous part size can pass for a result of
            // this one. The large size, 4 << 20 = 4194304 bytes, exceeds every text here, so a
            // read in parts then needs only one.
            DocumentPtr document;
            std::vector<DocumentPtr> parts;
            std::string reason;
            ASSERT_TRUE(loadLeanDatFile(document, parts, path, 3, reason, partBytes)) << c.what << ": " << reason;
            // For WholeWhenSplit, a part size of 1 makes the right side false and parts must be
            // empty; at 4194304 it is true and there must be at least one.
            EXPECT_EQ(!parts.empty(), c.reading == Parts || (c.reading == WholeWhenSplit && partBytes > 1))
                << c.what << ", parts of " << partBytes;
            // Checked whichever way the file was read: falling back to a whole read must not
            // change the content.
            EXPECT_EQ(joined(document, parts), wholeAndDropped(path)) << c.what << ", parts of " << partBytes;
        }
    }
}

TEST(DatFileParts, AFileThatDoesNotParseGivesTheReasonOfAWholeRead) {
    TempDir dir;
    // In order: an end tag that does not match the open machine, a root that is never closed, a
    // start tag cut off by the next one, and an empty file. In the second, each machine is
    // well-formed by itself, so only the document as a whole shows the error.
    const std::string broken[] = {
        "<mame><machine name=\"a\"></mame>",
        "<mame><machine name=\"a\"/><machine name=\"b\"></machine>",
        "<mame><machine name=\"a\"/><machine name=\"b\" <machine name=\"c\"/></mame>",
        "",
    };
    for (const auto& text : broken) {
        const auto path = dir / "broken.xml";
        writeFile(path, text);
        // The whole read supplies the expected reason and must fail itself, or there would be
        // nothing to compare with.
        pugi::xml_document whole;
        std::string expected;
        ASSERT_FALSE(loadXmlFile(whole, path, expected)) << text;
        DocumentPtr document;
        std::vector<DocumentPtr> parts;
        std::string reason;
        EXPECT_FALSE(loadLeanDatFile(document, parts, path, 3, reason, 1)) << text;
        EXPECT_EQ(reason, expected) << text;
    }
    // For a file that does not exist only some reason is asked for, not a particular wording.
    DocumentPtr document;
    std::vector<DocumentPtr> parts;
    std::string reason;
    EXPECT_FALSE(loadLeanDatFile(document, parts, dir / "missing.xml", 3, reason, 1));
    EXPECT_NE(reason, "");
}

// Links, repairs and the order of machines cross the parts.
TEST(DatFileParts, MachinesInPartsLoadAsFromTheWholeDocument) {
    // Game c refers back to p, p refers forward to dev, o names a parent that is not listed, and p
    // occurs twice. With a part size of 1 these references and the duplicate lie in different
    // parts.
    const std::string listing =
        "<datafile><game name=\"p\"><rom name=\"p.bin\" size=\"1\" crc=\"01\"/><device_ref name=\"dev\"/></game>"
        "<game name=\"c\" cloneof=\"p\" romof=\"p\" sampleof=\"snd\"><sample name=\"s1\"/>"
        "<rom name=\"p.bin\" merge=\"p.bin\" size=\"1\" crc=\"01\"/></game>"
        "<game name=\"p\"><description>second p</description></game>"
        "<game name=\"o\" cloneof=\"gone\"/><game name=\"dev\"><rom name=\"d.bin\" size=\"1\" crc=\"02\"/></game>"
        "</datafile>";
    TempDir dir;
    const auto path = dir / "games.xml";
    writeFile(path, listing);
    DocumentPtr document;
    std::vector<DocumentPtr> parts;
    std::string reason;
    ASSERT_TRUE(loadLeanDatFile(document, parts, path, 2, reason, 1)) << reason;
    // With a single part no link would cross a border and the comparisons below would prove
    // nothing.
    ASSERT_GT(parts.size(), 1u);
    CapturedLogger partsLog, wholeLog;
    auto inParts = makeDatFile(document, {}, parts);
    inParts->load(false, partsLog.logger);
    auto whole = loadText(listing, wholeLog.logger);

    // Compares the order too, and catches a surplus machine, which the loop below would miss
    // because it walks only the whole read's list.
    EXPECT_EQ(namesOf(inParts->machineList()), namesOf(whole->machineList()));
    EXPECT_EQ(partsLog.sink->texts(spdlog::level::warn), wholeLog.sink->texts(spdlog::level::warn));
    for (const auto& machine : whole->machineList()) {
        const auto& name = machine->getFullName();
        auto read = machineOf(inParts, name);
        ASSERT_TRUE(read) << name;
        EXPECT_EQ(itemNames(read->getRoms()), itemNames(machine->getRoms())) << name;
        EXPECT_EQ(itemNames(read->getSamples()), itemNames(machine->getSamples())) << name;
        EXPECT_EQ(namesOf(read->getDependencies()), namesOf(machine->getDependencies())) << name;
        EXPECT_EQ(read->getCloneOf(), machine->getCloneOf()) << name;
        // name() returns a C string; without std::string the check would compare pointers into two
        // different documents.
        EXPECT_EQ(std::string(static_cast<const MachineStandard&>(*read).getElement().name()),
                  std::string(static_cast<const MachineStandard&>(*machine).getElement().name()))
            << name;
    }
}

// A read in parts shows its progress: one step per part taken, after an
// init with their number; a read whole shows none.
TEST(DatFileParts, TheProgressCountsThePartsTaken) {
    // Keeps every total given to init, so a second call shows up as well as a missing one. The
    // step count is a plain integer and relies on steps not arriving from two threads at once.
    struct Counter final : ProgressBar {
        void step(const std::string&) override { ++steps; }
        void setText(const std::string&) override {}
        void init(std::uint64_t total) override { totals.push_back(total); }
        void setMarquee(bool, const std::string&) override {}
        std::vector<std::uint64_t> totals;
        std::uint64_t steps = 0;
    };
    TempDir dir;
    const auto path = dir / "list.xml";
    std::string text = "<mame>";
    // Each machine takes 57 or 58 bytes, about 2300 in all, so parts of 200 bytes hold a few
    // machines each, while the large size takes all 40 at once.
    for (int i = 0; i < 40; ++i) text += "<machine name=\"m" + std::to_string(i) + "\"><description>x</description></machine>";
    writeFile(path, text + "</mame>");
    for (std::size_t partBytes : {std::size_t{200}, std::size_t{4} << 20}) {
        Counter progress;
        DocumentPtr document;
        std::vector<DocumentPtr> parts;
        std::string reason;
        ASSERT_TRUE(loadLeanDatFile(document, parts, path, 3, reason, partBytes, &progress)) << reason;
        // Equality with a one-element list demands exactly one init, carrying the number of parts
        // returned.
        ASSERT_EQ(progress.totals, std::vector<std::uint64_t>{parts.size()}) << partBytes;
        EXPECT_EQ(progress.steps, parts.size()) << partBytes;
    }
    // A software list is read whole even at a part size of 1, so init must never be called.
    writeFile(path, "<softwarelist name=\"a\"><software name=\"s\"/></softwarelist>");
    Counter progress;
    DocumentPtr document;
    std::vector<DocumentPtr> parts;
    std::string reason;
    ASSERT_TRUE(loadLeanDatFile(document, parts, path, 3, reason, 1, &progress)) << reason;
    EXPECT_TRUE(progress.totals.empty());
}
