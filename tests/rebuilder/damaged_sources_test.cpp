// A damaged source archive is reported in every rebuild run, once, with
// the reason.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "foundation/archives/archive_zip.h"
#include "foundation/archives/damaged_archives.h"
#include "model/machine.h"
#include "rebuilder/rebuild_support.h"
#include "support/change_time.h"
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

// A member whose data does not match its CRC reaches no set, and only it is
// left out: the rest of its set is written (a partial set, as when a rom is
// missing), the failure names the source and the member, and the source
// keeps the damaged member (its sound members go as usual when sources are
// deleted). Cases: a source that equals the set (a whole copy that its damage
// refuses) and one whose damaged member feeds a second set too; either found
// damaged while copying or while matching.
TEST_F(RebuildTest, ADamagedMemberIsLeftOutOfItsSet) {
    const std::string setP = "<machine name=\"p\"><description>p</description>" + romXml("p1", content("A")) +
                             romXml("p2", content("B")) + romXml("p3", content("C")) + "</machine>";
    const std::string setQ = "<machine name=\"q\"><description>q</description>" + romXml("q1", content("B")) +
                             romXml("q2", content("D")) + "</machine>";
    struct Source {
        std::string label;
        std::string stem;  // of the source archive
        Members members;
        std::string damaged;  // the damaged member's name
        std::string dat;
        std::set<std::string> wanted;  // destination tree, "<ext>" for the archive's extension
    };
    const std::vector<Source> sources{
        {"whole",
         "p",
         {{"p1", content("A")}, {"p2", content("B")}, {"p3", content("C")}},
         "p2",
         "<mame>" + setP + "</mame>",
         {"p<ext>/p1=A", "p<ext>/p3=C"}},
        {"shared",
         "src",
         {{"a.bin", content("A")}, {"b.bin", content("B")}, {"c.bin", content("C")}, {"d.bin", content("D")}},
         "b.bin",
         "<mame>" + setP + setQ + "</mame>",
         {"p<ext>/p1=A", "p<ext>/p3=C", "q<ext>/q2=D"}},
    };
    for (const auto& source : sources)
        for (const std::string kind : {"zip", "7z"})
            for (const std::string format : {"zip", "7z", "none"})
                for (const std::string sha1 : {"none", "input"})
                    for (const bool deleteSources : {false, true}) {
                        SCOPED_TRACE(source.label + " " + kind + " -> " + format + " sha1 " + sha1 +
                                     (deleteSources ? " delete" : " copy"));
                        reset();
                        const auto path = dir / "in" / (source.stem + "." + kind);
                        const auto bytes = makeDamaged(path, source.members, content("B"));
                        const ContentInventory before({dir / "in", dir / "out", dir / "backup"});
                        Options o;
                        o.compress = format;
                        o.sha1 = sha1;
                        o.deleteSources = deleteSources;
                        ASSERT_TRUE(rebuild(source.dat, o));

                        std::set<std::string> wanted;
                        for (auto line : source.wanted) {
                            const auto at = line.find("<ext>");
                            line.replace(at, 5, format == "none" ? std::string() : "." + format);
                            wanted.insert(line);
                        }
                        EXPECT_EQ(tree(), wanted);
                        auto missing = before.missingFrom(ContentInventory({dir / "in", dir / "out", dir / "backup"}));
                        if (deleteSources) {
                            // The sound members may leave the source: the file changes, but the damaged
                            // member stays in it as it was, data and CRC.
                            std::erase(missing, sha1Text(bytes) + " (" + path.string() + ")");
                            auto left = createArchive(path, log.logger);
                            ASSERT_TRUE(left && left->load());
                            std::vector<std::string> names;
                            for (const auto& entry : left->getEntries()) names.push_back(entry->getName());
                            EXPECT_EQ(names, std::vector<std::string>{source.damaged});
                            auto kept = left->getEntry(source.damaged);
                            ASSERT_TRUE(kept);
                            EXPECT_EQ(kept->getCrcText(), crcText(content("B")));
                            std::string data = content("B");
                            data[data.size() / 2] ^= 0x20;
                            EXPECT_NE(readFile(path).find(data), std::string::npos);
                        } else {
                            EXPECT_EQ(readFile(path), bytes);
                        }
                        EXPECT_EQ(missing, std::vector<std::string>{});
                        const auto errors = errorLines();
                        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
                            return line.find(path.string()) != std::string::npos &&
                                   line.find(source.damaged) != std::string::npos;
                        })) << "no error names the source and its damaged member";

                        // The result shows what was written: the damaged rom is not.
                        std::map<std::string, int> flags;
                        for (const auto& set : {"p", "q"}) {
                            auto view = rebuilder->viewBuilder->views.find(set);
                            if (view == rebuilder->viewBuilder->views.end()) continue;
                            for (const auto& rom : view->second->getRoms()) flags[rom->getName()] = rom->getFlag();
                        }
                        std::map<std::string, int> wantedFlags{{"p1", 1}, {"p2", 0}, {"p3", 1}};
                        if (source.label == "shared") wantedFlags.insert({{"q1", 0}, {"q2", 1}});
                        EXPECT_EQ(flags, wantedFlags);
                    }
}

// A batch that fails has its own members checked, not the whole source:
// the named sound member passes without a report, the named damaged one is
// reported, and unnamed members are not read.
TEST_F(RebuildTest, CheckingNamedMembersReadsOnlyThem) {
    for (const std::string kind : {"zip", "7z"}) {
        SCOPED_TRACE(kind);
        reset();
        forgetDamagedArchives();
        const auto path = dir / "in" / ("m." + kind);
        makeDamaged(path, {{"m1", content("A")}, {"m2", content("B")}}, content("B"));
        auto archive = createArchive(path, log.logger);
        ASSERT_TRUE(archive);
        EXPECT_TRUE(archive->checkMembers({"m1"}));
        EXPECT_EQ(errorLines(), std::vector<std::string>{});
        EXPECT_FALSE(knownDamage(path.string(), "m2"));
        EXPECT_FALSE(archive->checkMembers({"m1", "m2"}));
        EXPECT_TRUE(knownDamage(path.string(), "m2"));
        EXPECT_FALSE(knownDamage(path.string(), "m1"));
        EXPECT_EQ(errorLines().size(), 1u);
    }
}

// A damage found in a run holds while the archive stays as it was read; a
// rewrite in place that puts its size and time back is a change all the
// same, and the archive is read afresh.
TEST_F(RebuildTest, KnownDamageEndsWithARewriteThatPutsSizeAndTimeBack) {
    forgetDamagedArchives();
    const auto path = dir / "in" / "m.zip";
    makeDamaged(path, {{"m1", content("A")}, {"m2", content("B")}}, content("B"));
    reportDamage(log.logger, path.string(), "m2", "CRC mismatch", "m.zip: m2 is damaged");
    ASSERT_TRUE(knownDamage(path.string(), "m2"));
    ASSERT_TRUE(knownDamageIn(path.string()));

    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const auto bytes = readFile(path);
    passChangeTimeOf(path);
    {
        std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
        out << bytes;
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);

    EXPECT_FALSE(knownDamage(path.string(), "m2"));
    EXPECT_FALSE(knownDamageIn(path.string()));
}

}  // namespace
}  // namespace kavrin::test
