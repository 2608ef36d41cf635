// Texts that XML can't carry, and files that are either old or new, never cut.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <pugixml.hpp>

#include "foundation/common/strings.h"
#include "foundation/settings/settings.h"
#include "foundation/settings/xml_file.h"
#include "foundation/settings/xml_text.h"
#include "support/capture_sink.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace kavrin {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Well-formed as far as texts go: UTF-8 throughout, and no character
// reference to a character XML forbids (the writer turns controls into those).
bool wellFormedTexts(const std::string& content) {
    if (!isXmlText(content)) return false;
    for (std::size_t at = content.find("&#"); at != std::string::npos; at = content.find("&#", at + 2)) {
        auto code = std::stoul(content.substr(at + 2), nullptr, content[at + 2] == 'x' ? 16 : 10);
        if (code < 0x20 && code != 9 && code != 10 && code != 13) return false;
    }
    return true;
}

TEST(XmlText, EscapesWhatXmlCannotCarryAndNothingElse) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain.bin", "plain.bin"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae"},  // UTF-8 stays
        {"tab\tline\ncr\r", "tab\tline\ncr\r"},  // allowed controls stay
        {R"(C:\roms\a.zip)", R"(C:\roms\a.zip)"},    // a backslash that begins no escape stays
        {R"(C:\roms\x.zip)", R"(C:\roms\\x.zip)"},  // one that would is written as the log writes it
        {R"(a\\b)", R"(a\\\b)"},                     // so is one before another backslash
        {"a\\\xe9", R"(a\\\xE9)"},                   // and one before an escaped byte
        {"caf\xe9.bin", R"(caf\xE9.bin)"},             // Latin-1
        {std::string("a.bin\0.txt", 10), R"(a.bin\x00.txt)"},
        {"bell\x07", R"(bell\x07)"},
        {"\x1f\x7f", R"(\x1F)" "\x7f"},                  // DEL is allowed
        {"\xc0\xaf", R"(\xC0\xAF)"},                     // overlong "/"
        {"\xed\xa0\x80", R"(\xED\xA0\x80)"},             // surrogate
        {"\xef\xbf\xbe|\xef\xbf\xbd", R"(\xEF\xBF\xBE|)" "\xef\xbf\xbd"},  // U+FFFE goes, U+FFFD stays
        {"\xe2\x82", R"(\xE2\x82)"},                     // cut sequence
        {"\xe9\\x41\\y", R"(\xE9\\x41\y)"},             // an escaped text reads back exactly
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(toXmlText(in), out) << in;
        EXPECT_TRUE(isXmlText(toXmlText(in))) << in;
        EXPECT_EQ(isPlainXmlText(in), in == out) << in;
    }
}

TEST(XmlText, EscapedTextsReadBackAsTheyWere) {
    const std::string cases[] = {
        "",
        "plain.bin",
        "caf\xe9.bin",                          // Latin-1
        std::string("a.bin\0.txt", 10),         // NUL
        "bell\x07",                             // control
        R"(good\x41.bin)",                      // a literal escape in a good name
        R"(caf\xE9.txt)",                       // the very characters of an escape
        R"(a\\b\)",                             // backslashes before a backslash and at the end
        "a\\\xe9",                               // a backslash before a byte that is escaped
        "\xe9" R"(\x41\x5C\y)",                // a literal escape in an escaped name
        "\xc0\xaf|\xed\xa0\x80|\xe2\x82",        // overlong, surrogate, cut sequence
        "\xef\xbf\xbe\xff",
    };
    for (const auto& text : cases) EXPECT_EQ(fromXmlText(toXmlText(text)), text) << toXmlText(text);
    // Two names never read alike: the Latin-1 name and the one holding the
    // characters of its escape are written apart.
    for (const auto& a : cases) {
        for (const auto& b : cases) {
            if (a == b) continue;
            EXPECT_NE(toXmlText(a), toXmlText(b)) << a << " | " << b;
        }
    }
    // What is no escape stays as it is.
    for (const char* plain : {R"(\x4)", R"(\xZZ)", R"(a\b)", "caf\xc3\xa9", R"(end\)"})
        EXPECT_EQ(fromXmlText(plain), plain);
    EXPECT_EQ(fromXmlText(R"(caf\xe9)"), "caf\xe9");  // either case
    EXPECT_EQ(fromXmlText(R"(\x5Cx41)"), R"(\x41)");  // as earlier versions wrote a backslash before "x"
}

// What the log, the console and the window show of a text: every escape
// spelt as the result file spells it, and each character that would cut a
// line, steer a terminal, turn a row around or show as nothing escaped too.
TEST(ShownText, EscapesWhatDoesNotShowAsItselfAsTheResultSpellsEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain.bin", "plain.bin"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae\xc2\xa0", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae\xc2\xa0"},
        {"nl\nx", R"(nl\x0Ax)"},                       // a newline cuts no line
        {"tab\tcr\r", R"(tab\x09cr\x0D)"},
        {"esc\x1b[2J\x1b]0;t\x07", R"(esc\x1B[2J\x1B]0;t\x07)"},  // spelt as the result spells it
        {"del\x7f", R"(del\x7F)"},
        {"csi\xc2\x9b" "31m nel\xc2\x85", R"(csi\xC2\x9B31m nel\xC2\x85)"},  // C1 in UTF-8
        {"raw\x9b" "31m\x80", R"(raw\x9B31m\x80)"},    // C1 bytes that are no UTF-8
        {"caf\xe9.bin", R"(caf\xE9.bin)"},             // Latin-1
        {"rlo\xe2\x80\xaegpj.exe", R"(rlo\xE2\x80\xAEgpj.exe)"},  // U+202E
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", R"(\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD)"},
        {"\xe2\x81\xa6i\xe2\x81\xa7i\xe2\x81\xa8i\xe2\x81\xa9", R"(\xE2\x81\xA6i\xE2\x81\xA7i\xE2\x81\xA8i\xE2\x81\xA9)"},
        {"caf\xe2\x80\x8b", R"(caf\xE2\x80\x8B)"},     // U+200B
        {"\xef\xbb\xbf" "caf\xe2\x80\x8f", R"(\xEF\xBB\xBFcaf\xE2\x80\x8F)"},  // U+FEFF, U+200F
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9", R"(ls\xE2\x80\xA8ps\xE2\x80\xA9)"},  // line and paragraph separators
        {"soft\xc2\xadhyphen", R"(soft\xC2\xADhyphen)"},
        {R"(a\b.bin)", R"(a\b.bin)"},                  // a backslash that begins no escape stays
        {R"(x\ny.txt)", R"(x\ny.txt)"},                // so a name holding "\n" is told from a newline
        {R"(\x1b)", R"(\\x1b)"},                       // one that would is doubled
        {R"(a\\b)", R"(a\\\b)"},
        {"a\\\n", R"(a\\\x0A)"},                       // and one before an escaped byte
        {"end\\", "end\\"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(escapeControlCharacters(in), out) << in;
        EXPECT_EQ(hasControlCharacters(in), in != out) << in;
        // What is shown reads back as the very bytes.
        EXPECT_EQ(fromXmlText(escapeControlCharacters(in)), in) << in;
        // Where XML needs no more, it reads as the result file writes it.
        if (isPlainXmlText(in) && in == out) {
            EXPECT_EQ(toXmlText(in), out) << in;
        }
    }
    EXPECT_EQ(escapeControlCharacters("caf\xe9\\x41"), toXmlText("caf\xe9\\x41"));
    // No two of them read alike.
    for (const auto& a : cases) {
        for (const auto& b : cases) {
            if (a.first != b.first) {
                EXPECT_NE(escapeControlCharacters(a.first), escapeControlCharacters(b.first));
            }
        }
    }
}

// Escapes are the program's own: they are read only in a file that says it
// holds them, in the comment before its document element. A datfile of
// another tool, or made by hand, holds its names as they stand.
TEST(XmlFile, EscapesAreReadOnlyInAFileThatBearsTheMark) {
    struct Row {
        const char* written;
        std::string escaped;  // read so in a marked file
    };
    const Row rows[] = {
        {R"(x\x41.bin)", "xA.bin"},
        {R"(c\\d.bin)", R"(c\d.bin)"},
        {R"(e.bin\\)", R"(e.bin\)"},  // a trailing backslash stays two
        {R"(caf\xE9.bin)", "caf\xe9.bin"},
    };
    struct Prolog {
        const char* what;
        std::string text;
        bool marked;
    };
    const Prolog prologs[] = {
        {"no mark", "<?xml version=\"1.0\"?>\n", false},
        {"the mark", "<?xml version=\"1.0\"?>\n<!-- names escaped by kavrin -->\n", true},
        {"the mark, spaced otherwise", "<!--names escaped by kavrin\n-->", true},
        {"another comment", "<!-- names escaped by another tool -->", false},
    };
    TempDir dir;
    for (const auto& prolog : prologs) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(prolog.what) + ", " + row.written);
            const auto path = dir / "list.xml";
            writeFile(path, prolog.text + "<mame><machine name=\"m\"><rom name=\"" + row.written +
                                "\"/></machine><machine name=\"n\"/></mame>");
            const std::string expected = prolog.marked ? row.escaped : row.written;
            pugi::xml_document document;
            std::string reason;
            ASSERT_TRUE(loadXmlFile(document, path, reason)) << reason;
            EXPECT_EQ(document.select_node("//rom").node().attribute("name").value(), expected);
            // The program's own settings and caches read escapes in any case.
            ASSERT_TRUE(loadXmlFile(document, path, reason, EscapedNames::Always)) << reason;
            EXPECT_EQ(document.select_node("//rom").node().attribute("name").value(), row.escaped);
            // A machine list read in parts, a part for every machine.
            static constexpr std::string_view tags[] = {"machine"};
            std::string inParts;
            ASSERT_TRUE(loadXmlFileInParts(document, path, tags, 2, 1, [](pugi::xml_document&) {},
                                           [&](std::unique_ptr<pugi::xml_document> part) {
                                               if (auto rom = part->select_node("//rom"))
                                                   inParts = rom.node().attribute("name").value();
                                           }));
            EXPECT_EQ(inParts, expected);
        }
    }
    // A mark within the document element is no mark.
    writeFile(dir / "inner.xml", R"(<mame><!-- names escaped by kavrin --><rom name="x\x41.bin"/></mame>)");
    pugi::xml_document document;
    std::string reason;
    ASSERT_TRUE(loadXmlFile(document, dir / "inner.xml", reason)) << reason;
    EXPECT_STREQ(document.select_node("//rom").node().attribute("name").value(), R"(x\x41.bin)");
}

TEST(XmlFile, EveryTextIsWrittenWellFormed) {
    TempDir dir;
    pugi::xml_document document;
    auto root = document.append_child("root");
    root.append_attribute("name").set_value("caf\xe9\x01.bin");
    root.append_child("text").text().set("ctrl\x02 and \xff");
    root.append_child("good").text().set("caf\xc3\xa9");
    ASSERT_TRUE(saveXmlDocument(document, dir / "new/out.xml", test::CapturedLogger().logger));
    auto content = readFile(dir / "new/out.xml");
    EXPECT_TRUE(wellFormedTexts(content)) << content;
    pugi::xml_document back;
    ASSERT_TRUE(back.load_file((dir / "new/out.xml").c_str()));
    EXPECT_STREQ(back.child("root").attribute("name").value(), R"(caf\xE9\x01.bin)");
    EXPECT_STREQ(back.child("root").child_value("text"), R"(ctrl\x02 and \xFF)");
    EXPECT_STREQ(back.child("root").child_value("good"), "caf\xc3\xa9");
    // The project reads its own texts back as they were.
    std::string reason;
    ASSERT_TRUE(loadXmlFile(back, dir / "new/out.xml", reason)) << reason;
    EXPECT_STREQ(back.child("root").attribute("name").value(), "caf\xe9\x01.bin");
    EXPECT_STREQ(back.child("root").child_value("text"), "ctrl\x02 and \xff");
    EXPECT_STREQ(back.child("root").child_value("good"), "caf\xc3\xa9");
    // A name with a NUL can't be held whole by the document: it stays escaped.
    writeFile(dir / "nul.xml", R"(<!-- names escaped by kavrin --><r name="a\x00.bin" other="\xE9"><t>a\x00</t></r>)");
    ASSERT_TRUE(loadXmlFile(back, dir / "nul.xml", reason)) << reason;
    EXPECT_STREQ(back.child("r").attribute("name").value(), R"(a\x00.bin)");
    EXPECT_STREQ(back.child("r").attribute("other").value(), "\xe9");
    EXPECT_STREQ(back.child("r").child_value("t"), R"(a\x00)");
    // The caller's document is left as it was.
    EXPECT_STREQ(root.attribute("name").value(), "caf\xe9\x01.bin");
    EXPECT_EQ(fs::directory_iterator(dir / "new")->path().filename(), "out.xml");  // no temporary left
}

TEST(XmlFile, AFailedWriteKeepsTheOldFileAndSaysWhy) {
    TempDir dir;
    pugi::xml_document document;
    document.append_child("new");
    writeFile(dir / "out.xml", "old");
    // The new file can't be written whole: the old file stays whole.
    test::CapturedLogger log;
    {
        const test::FileSizeLimit limit(8);
        EXPECT_FALSE(saveXmlDocument(document, dir / "out.xml", log.logger));
    }
    EXPECT_EQ(readFile(dir / "out.xml"), "old");
    EXPECT_TRUE(log.sink->contains(spdlog::level::err,
                                   "can't write " + (dir / "out.xml").string() + " due to File too large"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no temporary left
    // A folder in the target's place can't be replaced by a file.
    fs::create_directories(dir / "folder.xml/inside");
    std::string reason;
    EXPECT_FALSE(writeXmlFile(document, dir / "folder.xml", reason));
    EXPECT_NE(reason, "");
    EXPECT_TRUE(fs::is_directory(dir / "folder.xml/inside"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// A datfile read from a stream is held until the stream ends, at most the
// caller's cap (1 GiB in the program): a stream that goes on past it is
// refused as soon as it does, whether its writer ended or never ends.
TEST(XmlFile, AStreamIsReadUpToItsCapAndRefusedPastIt) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    struct Row {
        const char* name;
        std::size_t length;  // of the document the writer writes
        std::size_t limit;
        bool writerEnds;  // or it goes on with white space until the reader closes its end
        const char* refusal;  // nullptr: read
    };
    const Row rows[] = {
        {"as long as the cap", 4096, 4096, true, nullptr},
        {"a byte past the cap", 4097, 4096, true, "past 4096 bytes"},
        {"past the cap, its writer never ends", 8192, 4096, false, "past 4096 bytes"},
        {"blocks of memory under the cap", 3 * kMiB + 17, 4 * kMiB, true, nullptr},
        {"a byte past a cap of blocks, its writer never ends", 3 * kMiB + 1, 3 * kMiB, false, "past 3 MiB"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string head = "<list n=\"1\">";
        const std::string tail = "</list>";
        const std::string text = head + std::string(row.length - head.size() - tail.size(), ' ') + tail;
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        std::thread writer([&] {
            // The reader's refusal closes its end: the write fails rather
            // than ending the test.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            const std::string more(4096, ' ');
            for (std::size_t at = 0; at < text.size() || !row.writerEnds;) {
                const bool whole = at >= text.size();
                const ssize_t n = whole ? ::write(ends[1], more.data(), more.size())
                                        : ::write(ends[1], text.data() + at, text.size() - at);
                if (n <= 0) break;
                if (!whole) at += static_cast<std::size_t>(n);
            }
            ::close(ends[1]);
        });
        pugi::xml_document document;
        std::string reason;
        const bool read = loadXmlStream(document, ends[0], reason, EscapedNames::WhenMarked, row.limit);
        ::close(ends[0]);
        writer.join();
        if (row.refusal) {
            EXPECT_FALSE(read);
            EXPECT_EQ(reason, std::string("the stream goes on ") + row.refusal +
                                  ", the most a datfile is read from a stream: save the datfile to a file and give that");
        } else {
            EXPECT_TRUE(read) << reason;
            EXPECT_EQ(document.child("list").attribute("n").as_int(), 1);
        }
    }
}

TEST(XmlFile, SettingsAreReplacedWholeOrNotAtAll) {
    TempDir dir;
    const auto path = dir / "settings.xml";
    Settings settings;
    settings.load(path);
    settings.setValue("TempFolder", "/tmp/caf\xe9", false, "");
    ASSERT_TRUE(settings.save(path));
    auto content = readFile(path);
    EXPECT_TRUE(wellFormedTexts(content));
    EXPECT_NE(content.find(R"(/tmp/caf\xE9)"), std::string::npos);

    // A save that can't complete leaves the former file, not an empty one.
    settings.setValue("TempFolder", "/other", false, "");
    std::string reason;
    {
        const test::FileSizeLimit limit(16);
        EXPECT_FALSE(settings.save(path, reason));
    }
    EXPECT_EQ(reason, "File too large");
    EXPECT_EQ(readFile(path), content);
    Settings reloaded;
    reloaded.load(path);
    EXPECT_EQ(reloaded.getValue("TempFolder"), "/tmp/caf\xe9");
}

}  // namespace
}  // namespace kavrin
