#include <gtest/gtest.h>

#include "model/view_items.h"
#include "support/capture_sink.h"

using namespace kavrin;
using namespace kavrin::test;

TEST(SanitizeName, Table) {
    struct Case {
        const char* name;
        bool keepSubfolders;
        const char* result;
    };
    const Case cases[] = {
        {"a:b", false, "a-b"},
        {"a::b", false, "a-b"},
        {"a:*b", false, "a-b"},
        {"a/b", false, "a-b"},
        // A backslash is no separator in a set name: the system holds it.
        {"a\\b", false, "a\\b"},
        {"bs\\x41set", false, "bs\\x41set"},
        {"v1.\\x", false, "v1.\\x"},  // and it takes no dots away
        {"\\..\\", false, "\\..\\"},
        {"dir\\file?.bin", true, "dir\\file-.bin"},
        // Nor in a member name: it stays where it stands, doubled too.
        {"\\lead.bin", true, "\\lead.bin"},
        {"trail.bin\\", true, "trail.bin\\"},
        {"c\\\\d.bin", true, "c\\\\d.bin"},
        {"v1.\\x", true, "v1.\\x"},
        {"dir/sub/file.bin", true, "dir/sub/file.bin"},
        {"  name \t", false, "name"},
        {"in ner", false, "in ner"},
        {"name.", false, "name"},
        {"name..", false, "name."},
        {"sub/./a.bin", true, "sub//abin"},  // once "./" occurs every dot goes
        {"", true, ""},
        {"   ", true, ""},
        {"clean.bin", true, "clean.bin"},
        // Never absolute, rooted or climbing out of the set.
        {"../x.bin", true, "xbin"},
        {"/etc/passwd", true, "etc/passwd"},
        {"\\\\server\\share", true, "\\\\server\\share"},  // one name, rooted nowhere
        {"a/..", true, "a"},
        {"a\\..\\..\\b", true, "a\\..\\..\\b"},  // one name: nothing climbs
        {"..", false, ""},
        {"...", false, ""},
        {".", true, ""},
        {"dir/", true, "dir"},
        {"../x.bin", false, "..-x.bin"},  // no separators left, nothing climbs
    };
    auto logger = makeNullLogger();
    for (const auto& c : cases)
        EXPECT_EQ(sanitizeName(logger, c.name, "m", "rom", c.keepSubfolders, false), c.result)
            << c.name << (c.keepSubfolders ? " (sub-folders kept)" : "");
}

TEST(SanitizeName, ReportsEveryChangeUnlessQuiet) {
    CapturedLogger log;
    sanitizeName(log.logger, "clean", "m", "rom", true, false);
    sanitizeName(log.logger, "a:b", "m", "rom", true, false);
    sanitizeName(log.logger, "a:b", "", "machine", false, false);
    sanitizeName(log.logger, " x", "", "machine", false, false);
    sanitizeName(log.logger, "../up", "m", "disk", true, false);
    sanitizeName(log.logger, "a:b", "m", "sample", true, true);
    EXPECT_EQ(log.sink->texts(spdlog::level::warn), (std::vector<std::string>{
                                                        "changed rom name 'a:b' in machine 'm' to 'a-b'",
                                                        "changed machine name 'a:b' to 'a-b'",
                                                        "changed machine name ' x' to 'x'",
                                                        "changed disk name '../up' in machine 'm' to 'up'",
                                                    }));
    EXPECT_EQ(log.sink->records().size(), 4u);
}
