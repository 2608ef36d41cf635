#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "cli/console_sink.h"

using namespace kavrin;

namespace {

struct ConsoleCapture {
    std::ostringstream stream;
    Logger logger = makeConsoleLogger(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream));
    // Text of the lines after the "[date time] [level] " part.
    std::string messages() const {
        static const std::regex prefix(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[[a-z]+\] )");
        return std::regex_replace(stream.str(), prefix, "");
    }
};

}  // namespace

TEST(ConsoleSink, LinesCarryDateTimeAndTheLevelNames) {
    ConsoleCapture capture;
    capture.logger->set_level(spdlog::level::trace);
    capture.logger->trace("t");
    capture.logger->info("i");
    capture.logger->warn("w");
    capture.logger->error("e");
    const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[(trace|info|warning|error)\] [tiwe]\n)");
    std::istringstream lines(capture.stream.str());
    std::string l;
    std::vector<std::string> levels;
    while (std::getline(lines, l)) {
        std::smatch m;
        l += "\n";
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        levels.push_back(m[1]);
    }
    EXPECT_EQ(levels, (std::vector<std::string>{"trace", "info", "warning", "error"}));
}

TEST(ConsoleSink, StripsLongPathPrefixesOnly) {
    ConsoleCapture capture;
    capture.logger->set_level(spdlog::level::info);
    capture.logger->error("can't copy file {} from {} to {}", "\\\\?\\C:\\a.zip", "\\\\?\\C:\\b",
                          "\\\\?\\UNC\\srv\\share\\c");
    capture.logger->info("plain \\\\ text \\?\\ with ünïcödé and {}", "/roms/ä.zip");
    // What stays of a path is then escaped: a backslash before another doubled.
    EXPECT_EQ(capture.messages(),
              "can't copy file C:\\a.zip from C:\\b to \\\\\\srv\\share\\c\n"
              "plain \\\\\\ text \\?\\ with ünïcödé and /roms/ä.zip\n");
}

// A file name may hold any byte but "/": one with a newline must not forge a
// line, one with an escape sequence must not reach the terminal as such, one
// with a bidi control must not turn the line around. Every escape is spelt
// as the result file spells it.
TEST(ConsoleSink, ControlCharactersInNamesAreEscaped) {
    struct Case {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"a\n999 complete", "a\\x0A999 complete"},
        {"b\r\tc", "b\\x0D\\x09c"},
        {"\x1b[2Jcleared\x1b]0;title\x07", "\\x1B[2Jcleared\\x1B]0;title\\x07"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7F"},
        // C1 in UTF-8 (CSI, NEL) is escaped; other characters stay as they are.
        {"csi\xC2\x9B" "31m nel\xC2\x85", "csi\\xC2\\x9B31m nel\\xC2\\x85"},
        {"ünïcödé\xC2\xA0\\?", "ünïcödé\xC2\xA0\\?"},
        {"\\\\?\\C:\\x\ny", "C:\\\\x\\x0Ay"},
        // The first and the last C1 character; U+00A0 beyond them stays.
        {"c1\xC2\x80 \xC2\x9F", "c1\\xC2\\x80 \\xC2\\x9F"},
        {"nbsp\xC2\xA0" "end", "nbsp\xC2\xA0" "end"},
        // C1 as raw bytes (0x9B is CSI on an 8-bit terminal), and any byte
        // that is no UTF-8.
        {"raw\x9B" "31m\x85\x80\x9F", "raw\\x9B31m\\x85\\x80\\x9F"},
        {"caf\xE9.bin", "caf\\xE9.bin"},
        // The bidi controls, and characters that show as nothing.
        {"rlo\xE2\x80\xAEgpj.exe", "rlo\\xE2\\x80\\xAEgpj.exe"},
        {"\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9", "\\xE2\\x80\\xAA\\xE2\\x81\\xA6\\xE2\\x81\\xA9"},
        {"caf\xE2\x80\x8B\xEF\xBB\xBF\xE2\x80\x8F", "caf\\xE2\\x80\\x8B\\xEF\\xBB\\xBF\\xE2\\x80\\x8F"},
        // One line per name: a backslash that would begin an escape is
        // doubled, so that a name holding "\x1B" is not shown as ESC.
        {"x\ny.txt", "x\\x0Ay.txt"},
        {"x\\ny.txt", "x\\ny.txt"},
        {"\\x1b", "\\\\x1b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        ConsoleCapture capture;
        capture.logger->set_level(spdlog::level::info);
        capture.logger->info("backed up {} to {}", c.name, "/backup");
        EXPECT_EQ(capture.messages(), "backed up " + c.shown + " to /backup\n");
    }
}

TEST(ConsoleSink, SilentUntilALevelIsChosen) {
    ConsoleCapture capture;
    capture.logger->error("before");
    setLogLevel(capture.logger, "verbose");  // not a level: stays off
    capture.logger->error("still silent");
    setLogLevel(capture.logger, "warn");
    capture.logger->info("dropped");
    capture.logger->warn("shown");
    setLogLevel(capture.logger, "err");
    capture.logger->warn("dropped too");
    capture.logger->error("shown too");
    EXPECT_EQ(capture.messages(), "shown\nshown too\n");
    EXPECT_EQ(spdlog::default_logger(), capture.logger);
    EXPECT_EQ(capture.logger->name(), "ConsoleLogger");
}
