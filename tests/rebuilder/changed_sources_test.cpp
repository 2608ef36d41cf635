// A source that changes between its match and its write is not written: the
// write compares what it compresses or copies with what was matched, leaves
// the destination as it was for that source, names it in an error line and
// counts a failed change; in delete mode the changed source stays.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/archives/zip/zip_reader.h"
#include "rebuilder/rebuild_support.h"
#include "support/file_size_limit.h"

namespace kavrin::test {
namespace {

using Tree = std::set<std::string>;

class ChangedSources : public RebuildTest {
protected:
    // Runs with `change` called between the matching and the first write.
    // `largestHeld` (when not 0): zip members from larger files go through
    // temporary files.
    void rebuildChanging(const std::string& datXml, const RebuildChoices& o, const std::string& threads,
                         const std::function<void()>& change, std::uint64_t largestHeld = 0) {
        auto& r = makeRebuilder(datXml, o);
        ASSERT_TRUE(pathsAccepted);
        r.setThreads(threads);
        r.afterMatching = change;
        if (largestHeld != 0) r.largestHeldMember = largestHeld;
        r.rebuild();
        std::error_code ec;
        fs::current_path(previous, ec);
    }

    // The same bytes with the first letters in capitals: same size, other CRC.
    static std::string altered(std::string text) {
        for (std::size_t i = 0; i < 5 && i < text.size(); ++i) text[i] = static_cast<char>(std::toupper(text[i]));
        return text;
    }

    const std::string dat = "<mame><machine name=\"p\"><description>p</description>" + romXml("p1", content("A")) +
                            romXml("p2", content("B")) +
                            "</machine><machine name=\"s\"><description>s</description>" +
                            romXml("s1", content("D")) + "</machine></mame>";
};

// The ways a loose file changes under a running rebuild.
struct Change {
    const char* title;
    std::function<void(const fs::path&, const fs::path& stage)> apply;
};

const Change kChanges[] = {
    {"truncated to half",
     [](const fs::path& file, const fs::path&) { fs::resize_file(file, fs::file_size(file) / 2); }},
    {"rewritten in place with size and time kept",
     [](const fs::path& file, const fs::path&) {
         const auto time = fs::last_write_time(file);
         const int fd = ::open(file.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "ALPHA", 5, 0), 5);
         ::close(fd);
         fs::last_write_time(file, time);
     }},
    {"replaced by the rename of a new file",
     [](const fs::path& file, const fs::path& stage) {
         fs::create_directories(stage);
         const auto fresh = stage / "fresh";
         std::string text = readFile(file);
         text[0] = static_cast<char>(std::toupper(text[0]));
         writeFile(fresh, text);
         fs::rename(fresh, file);
     }},
};

TEST_F(ChangedSources, ALooseFileChangedAfterItsMatchIsNotWritten) {
    struct Form {
        const char* title;
        std::string compress;
        std::string links;
        std::string threads;
        Tree expected;
        std::uint64_t largestHeld = 0;
    };
    const Tree zips{"p.zip/p2=B", "s.zip/s1=D"};
    const Form forms[] = {
        {"zip compressed ahead", "zip", "none", "auto", zips},
        {"zip compressed ahead through temporary files", "zip", "none", "auto", zips, 1},
        {"zip on one thread", "zip", "none", "1", zips},
        {"7z", "7z", "none", "auto", {"p.7z/p2=B", "s.7z/s1=D"}},
        {"folders, copied", "none", "none", "auto", {"p/p2=B", "s/s1=D"}},
        {"folders, hard links", "none", "hard", "auto", {"p/p2=B", "s/s1=D"}},
    };
    for (const auto& form : forms) {
        for (const bool deleting : {false, true}) {
            for (const auto& change : kChanges) {
                SCOPED_TRACE(std::string(form.title) + (deleting ? ", deleting, " : ", ") + change.title);
                reset();
                looseFiles("in", "ABD");
                const auto changed = dir / "in/A.bin";
                RebuildChoices o;
                o.compress = form.compress;
                o.links = form.links;
                o.deleteSources = deleting;
                rebuildChanging(dat, o, form.threads, [&] { change.apply(changed, dir / "stage"); },
                                form.largestHeld);
                EXPECT_EQ(tree(), form.expected);
                const auto errors = errorLines();
                ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
                EXPECT_NE(errors[0].find(changed.string()), std::string::npos) << errors[0];
                EXPECT_NE(errors[0].find("is not written"), std::string::npos) << errors[0];
                EXPECT_EQ(rebuilder->failedChanges.count(), 1u);
                // The changed file stays as it is now; in delete mode the others went.
                EXPECT_TRUE(fs::exists(changed));
                EXPECT_EQ(fs::exists(dir / "in/B.bin"), !deleting);
            }
        }
    }
}

TEST_F(ChangedSources, AnArchiveMemberChangedAfterItsMatchIsNotWritten) {
    struct Form {
        const char* title;
        std::string source;
        std::string compress;
        Tree expected;
    };
    const Form forms[] = {
        {"zip member copied raw", "src.zip", "zip", {"p.zip/p2=B", "s.zip/s1=D"}},
        {"zip member unpacked", "src.zip", "none", {"p/p2=B", "s/s1=D"}},
        {"7z member recompressed", "src.7z", "zip", {"p.zip/p2=B", "s.zip/s1=D"}},
        {"7z member unpacked", "src.7z", "none", {"p/p2=B", "s/s1=D"}},
    };
    for (const auto& form : forms) {
        for (const bool deleting : {false, true}) {
            SCOPED_TRACE(std::string(form.title) + (deleting ? ", deleting" : ""));
            reset();
            const auto source = dir / "in" / form.source;
            auto write = [&](const std::string& a) {
                fs::remove(source);
                auto archive = createArchive(source, log.logger);
                ASSERT_TRUE(archive);
                makeArchive(*archive, {{"A.bin", a}, {"B.bin", content("B")}, {"D.bin", content("D")}});
            };
            write(content("A"));
            RebuildChoices o;
            o.compress = form.compress;
            o.deleteSources = deleting;
            // The archive is made anew with another A.bin of the same size.
            rebuildChanging(dat, o, "auto", [&] { write(altered(content("A"))); });
            EXPECT_EQ(tree(), form.expected);
            const auto errors = errorLines();
            // Deleting, the archive made anew since the match keeps every
            // member: it is not the file matched.
            ASSERT_EQ(errors.size(), deleting ? 2u : 1u) << ::testing::PrintToString(errors);
            EXPECT_NE(errors[0].find(source.string() + " A.bin is not written"), std::string::npos) << errors[0];
            if (deleting) {
                EXPECT_TRUE(errors[1].starts_with("can't remove files from " + source.string() + " due to "))
                    << errors[1];
            }
            EXPECT_EQ(rebuilder->failedChanges.count(), deleting ? 2u : 1u);
            // The member that was not written stays in its source.
            auto archive = createArchive(source, log.logger);
            ASSERT_TRUE(archive && archive->load());
            EXPECT_TRUE(archive->getEntry("A.bin"));
        }
    }
}

// A source zip that is exactly a set goes to the destination whole, copied,
// moved or linked: only as the file that was matched. Replaced in place
// (its time put back), grown by a member or removed after the match, it is
// not written; the error names it, the change counts as failed, and it
// stays where it is.
TEST_F(ChangedSources, AWholeArchiveSourceNotAsMatchedIsNotWritten) {
    struct Form {
        const char* title;
        bool deleting;
        std::string links;
    };
    const Form forms[] = {{"copied", false, "none"}, {"moved", true, "none"}, {"hard link", false, "hard"}};
    struct Change {
        const char* title;
        std::function<void(const fs::path&)> apply;
        bool gone = false;
    };
    const Change changes[] = {
        {"replaced in place, time kept",
         [&](const fs::path& source) {
             const auto time = fs::last_write_time(source);
             const auto fresh = makeZip(dir / "stage/fresh.zip",
                                          {{"p1", altered(content("A"))}, {"p2", content("B")}});
             writeFile(source, readFile(fresh));
             fs::last_write_time(source, time);
         }},
        {"grown by a member",
         [&](const fs::path& source) { makeZip(source, {{"extra", content("E")}}); }},
        {"removed", [](const fs::path& source) { fs::remove(source); }, true},
    };
    for (const auto& form : forms) {
        for (const auto& change : changes) {
            SCOPED_TRACE(std::string(form.title) + ", " + change.title);
            reset();
            const auto source = makeZip(dir / "in/p.zip", {{"p1", content("A")}, {"p2", content("B")}});
            makeZip(dir / "in/s.zip", {{"s1", content("D")}});
            RebuildChoices o;
            o.deleteSources = form.deleting;
            o.links = form.links;
            std::string after;
            rebuildChanging(dat, o, "auto", [&] {
                change.apply(source);
                if (!change.gone) after = readFile(source);
            });
            EXPECT_EQ(rebuilder->failedChanges.count(), 1u);
            EXPECT_EQ(tree(), (Tree{"s.zip/s1=D"}));
            const auto errors = errorLines();
            ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
            EXPECT_NE(errors[0].find(source.string() + " is not written"), std::string::npos) << errors[0];
            // The source stays as it is now.
            EXPECT_EQ(fs::exists(source), !change.gone);
            if (!change.gone) {
                EXPECT_EQ(readFile(source), after);
            }
        }
    }
}

// A zip member copied as it is stored, whose data is damaged in place after
// the match (records untouched, time put back), reaches no set: the rest of
// the set is written, the failure is counted, and the source keeps it (and,
// written since the match, every other member).
TEST_F(ChangedSources, AZipMemberDamagedInPlaceIsNotCopiedRaw) {
    for (const bool deleting : {false, true}) {
        SCOPED_TRACE(deleting ? "deleting" : "keeping");
        reset();
        const auto source = makeZip(dir / "in/src.zip",
                                    {{"A.bin", content("A")}, {"B.bin", content("B")}, {"D.bin", content("D")}});
        RebuildChoices o;
        o.deleteSources = deleting;
        auto& r = makeRebuilder(dat, o);
        ASSERT_TRUE(pathsAccepted);
        r.afterMatching = [&] {
            zip::ZipReader reader(source);
            const auto& members = reader.members();
            const auto at = std::find_if(members.begin(), members.end(),
                                         [](const auto& member) { return member.name == "A.bin"; });
            ASSERT_NE(at, members.end());
            // The data follows the local header, its name and its extra field.
            const auto bytes = readFile(source);
            const auto header = at->localHeaderOffset;
            const auto nameLength = static_cast<unsigned char>(bytes[header + 26]) |
                                    static_cast<unsigned char>(bytes[header + 27]) << 8;
            const auto extraLength = static_cast<unsigned char>(bytes[header + 28]) |
                                     static_cast<unsigned char>(bytes[header + 29]) << 8;
            const auto data = header + 30 + nameLength + extraLength;
            const auto time = fs::last_write_time(source);
            const int fd = ::open(source.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            const char flipped = static_cast<char>(bytes[data + at->compressedSize / 2] ^ 0x55);
            ASSERT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(data + at->compressedSize / 2)), 1);
            ::close(fd);
            fs::last_write_time(source, time);
        };
        EXPECT_EQ(r.rebuild(), RunOutcome::ChangesFailed);
        std::error_code ec;
        fs::current_path(previous, ec);
        EXPECT_EQ(tree(), (Tree{"p.zip/p2=B", "s.zip/s1=D"}));
        // Deleting, the zip written in place since the match keeps every
        // member: it is not the file matched.
        const auto errors = errorLines();
        EXPECT_EQ(rebuilder->failedChanges.count(), deleting ? 2u : 1u) << testing::PrintToString(errors);
        ASSERT_FALSE(errors.empty());
        for (const auto& line : errors) EXPECT_NE(line.find(source.string()), std::string::npos) << line;
        auto archive = createArchive(source, log.logger);
        ASSERT_TRUE(archive && archive->load());
        EXPECT_TRUE(archive->getEntry("A.bin"));
        EXPECT_EQ(archive->getEntryCount(), 3u);
    }
}

// Writes that can't complete (a full disk: here every file is limited in
// size) in the destination or in the temporary folder: the set that is not
// written has its error line and counts as one failed change, the others
// are written, and the run ends with failed changes, not as if all went well.
TEST_F(ChangedSources, ASetWhoseWriteCantCompleteIsAFailedChange) {
    std::string large;
    for (std::uint32_t x = 1; large.size() < (256u << 10); x = x * 1103515245u + 12345u)
        large += static_cast<char>(x >> 24);
    extraContents = {{"L", large}};
    const std::string withLarge = dat.substr(0, dat.size() - std::string("</mame>").size()) +
                                  "<machine name=\"b\"><description>b</description>" + romXml("b1", large) +
                                  "</machine></mame>";
    struct Form {
        const char* title;
        std::string compress;
        bool largeIn7z;  // the large rom is unpacked from a 7z first
        Tree expected;
    };
    const Form forms[] = {
        {"zip", "zip", false, {"p.zip/p1=A", "p.zip/p2=B", "s.zip/s1=D"}},
        {"7z", "7z", false, {"p.7z/p1=A", "p.7z/p2=B", "s.7z/s1=D"}},
        {"folders", "none", false, {"p/p1=A", "p/p2=B", "s/s1=D"}},
        {"zip, unpacked from a 7z", "zip", true, {"p.zip/p1=A", "p.zip/p2=B", "s.zip/s1=D"}},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.title);
        reset();
        looseFiles("in", "ABD");
        if (form.largeIn7z)
            make7z(dir / "in/large.7z", {{"large.bin", large}});
        else
            writeFile(dir / "in/large.bin", large);
        RebuildChoices o;
        o.compress = form.compress;
        auto& r = makeRebuilder(withLarge, o);
        ASSERT_TRUE(pathsAccepted);
        RunOutcome outcome;
        {
            const FileSizeLimit limit(64u << 10);
            outcome = r.rebuild();
        }
        std::error_code ec;
        fs::current_path(previous, ec);
        EXPECT_EQ(outcome, RunOutcome::ChangesFailed);
        EXPECT_EQ(rebuilder->failedChanges.count(), 1u);
        // The system's words for it, whichever writer met it.
        const auto errors = errorLines();
        ASSERT_FALSE(errors.empty());
        for (const auto& line : errors) EXPECT_NE(line.find("File too large"), std::string::npos) << line;
        EXPECT_EQ(tree(), form.expected);
    }
}

}  // namespace
}  // namespace kavrin::test
