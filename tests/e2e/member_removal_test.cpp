// The members a fix (--ar) or a rebuild (--delete) used leave their source
// archive, and only the archive the run read loses them: another program
// (support/second_writer.c, preloaded) puts a file of its own at the archive's
// name at an exact moment once the set is written. At the open that lists the
// archive for the removal, the archive listed is the other program's, and it
// stays whole; once the archive was listed as emptied, at the door's first look
// at the name or just before the door takes it aside, the other program's file
// is not removed in its place: the door compares it with the archive listed,
// not with what it finds first. The run says so in an error line naming the
// archive and ends 7. Without the other program the used members go. Each row
// takes a content inventory before the run and after it.
#include <map>

#include "e2e/e2e_support.h"
#include "support/content_inventory.h"

namespace kavrin::test {
namespace {

const std::string A1 = "the first rom of a, in full", A2 = "the second rom of a, in full";
const std::string Junk = "a file no set wants";
const std::string Writer = "bytes another program has just written";

// The calls that put a set's new archive in its place.
const std::string kPutOnto = "rename-to,renameat-to,renameat2-to";

class MemberRemoval : public ProgramTest {
protected:
    struct Row {
        const char* name;
        std::function<void()> make;
        std::string args;
        // The set archive whose placing arms the other program.
        std::string set;
        // The source archive whose members go, and what it holds after a run
        // without the other program ("member" to content; none when it goes).
        std::string source;
        std::map<std::string, std::string> left;
        // What the other program waits for once armed ("" for a run without
        // it): the open of this name, the source archive or its folder.
        std::string watched = "";
        // The file the other program puts at the source's name.
        std::string from = "";
        // The calls on the watched name it waits for.
        std::string calls = "open,openat";
    };

    void reset() {
        for (const auto& folder : {"roms", "add", "in", "out", "backup", "writer", "bin/scans", "bin/fixdats"})
            fs::remove_all(dir / folder);
        for (const auto& folder : {"roms", "add", "in", "out", "backup", "writer"}) fs::create_directories(dir / folder);
        writeFile(dir / "dat.xml", "<?xml version=\"1.0\"?><mame>" +
                                       machineXml("a", romXml("a1.bin", A1) + romXml("a2.bin", A2)) + "</mame>");
    }

    void check(const std::vector<Row>& rows) {
        const std::vector<fs::path> collection{dir / "roms", dir / "add", dir / "in", dir / "out", dir / "backup",
                                               dir / "writer"};
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            reset();
            row.make();
            const bool acts = !row.watched.empty();
            const std::string written = acts ? readFile(dir / row.from) : "";
            const ContentInventory before(collection, false);
            const ProgramResult result =
                runWithSecondWriter(row.args, {.watched = acts ? base + "/" + row.watched : "",
                                               .calls = row.calls,
                                               .action = "replace",
                                               .target = base + "/" + row.source,
                                               .from = base + "/" + row.from,
                                               .keep = base + "/writer/read-" + fs::path(row.source).filename().string(),
                                               .done = base + "/writer/done",
                                               .armedBy = base + "/" + row.set,
                                               .armedCalls = kPutOnto});
            const ContentInventory after(collection, false);
            EXPECT_EQ(before.missingFrom(after), std::vector<std::string>{}) << result.out;
            // The set is written either way.
            EXPECT_EQ(contentTree(dir / fs::path(row.set).parent_path()).count(fs::path(row.set).filename().string() +
                                                                                "/a1.bin"),
                      1u)
                << result.out;
            const auto errors = errorLines(result.out);
            if (!acts) {
                EXPECT_EQ(result.code, 0) << result.out << result.err;
                EXPECT_EQ(errors, std::vector<std::string>{}) << result.out;
                std::map<std::string, std::string> held, wanted;
                const auto name = fs::path(row.source).filename().string();
                for (const auto& [place, sha1] : contentTree(dir / fs::path(row.source).parent_path()))
                    if (place.starts_with(name + "/")) held[place.substr(name.size() + 1)] = sha1;
                for (const auto& [member, content] : row.left) wanted[member] = sha1Text(content);
                EXPECT_EQ(held, wanted) << result.out;
                if (row.left.empty()) {
                    EXPECT_FALSE(fs::exists(dir / row.source)) << result.out;
                }
                continue;
            }
            ASSERT_TRUE(fs::exists(dir / "writer/done")) << "the other program never acted\n" << result.out;
            EXPECT_EQ(result.code, 7) << result.out << result.err;
            // The other program's archive stands at the name, as it put it.
            EXPECT_EQ(readFile(dir / row.source), written) << result.out;
            EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
                return line.find(base + "/" + row.source) != std::string::npos;
            })) << result.out;
        }
    }
};

TEST_F(MemberRemoval, OnlyTheArchiveReadLosesItsUsedMembers) {
    const std::string fix = "scan -x dat.xml --rp roms --ap add --bp backup -n --fix --ar";
    const std::string zip = "rebuild -x dat.xml -i in -o out -c zip --delete --bp backup";
    // The set's archive lacks a1.bin, which an add-path archive holds beside
    // a member no set wants; the other program's archive holds a1.bin (its
    // own bytes) and that member too.
    auto addPart = [this](const std::string& kind) {
        return [this, kind] {
            makeZip(dir / "roms/a.zip", {{"a2.bin", A2}});
            const Members source{{"a1.bin", A1}, {"keep.txt", Junk}}, other{{"a1.bin", Writer}, {"keep.txt", Junk}};
            if (kind == "zip") {
                makeZip(dir / "add/x.zip", source);
                makeZip(dir / "writer/new.zip", other);
            } else {
                make7z(dir / "add/x.7z", source);
                make7z(dir / "writer/new.7z", other);
            }
        };
    };
    // The add-path archive holds a1.bin only: its removal empties it.
    auto addWhole = [this](const std::string& kind) {
        return [this, kind] {
            makeZip(dir / "roms/a.zip", {{"a2.bin", A2}});
            if (kind == "zip") makeZip(dir / "add/x.zip", {{"a1.bin", A1}});
            else make7z(dir / "add/x.7z", {{"a1.bin", A1}});
            writeFile(dir / "writer/new.bin", Writer);
        };
    };
    auto inPart = [this] {
        makeZip(dir / "in/src.zip", {{"a1.bin", A1}, {"a2.bin", A2}, {"junk.txt", Junk}});
        makeZip(dir / "writer/new.zip", {{"a1.bin", Writer}, {"a2.bin", A2}, {"junk.txt", Junk}});
    };
    auto in7z = [this] {
        make7z(dir / "in/src.7z", {{"a1.bin", A1}, {"a2.bin", A2}, {"junk.txt", Junk}});
        make7z(dir / "writer/new.7z", {{"a1.bin", Writer}, {"a2.bin", A2}, {"junk.txt", Junk}});
    };
    const std::map<std::string, std::string> keep{{"keep.txt", Junk}}, junk{{"junk.txt", Junk}};
    const std::vector<Row> rows{
        {"--ar, the used member leaves an add-path zip", addPart("zip"), fix, "roms/a.zip", "add/x.zip", keep},
        {"--ar, another zip put at its name as it is opened", addPart("zip"), fix, "roms/a.zip", "add/x.zip", keep,
         "add/x.zip", "writer/new.zip"},
        {"--ar, the used member leaves an add-path 7z", addPart("7z"), fix, "roms/a.zip", "add/x.7z", keep},
        {"--ar, another 7z put at its name as it is opened", addPart("7z"), fix, "roms/a.zip", "add/x.7z", keep,
         "add/x.7z", "writer/new.7z"},
        {"--ar, an add-path zip emptied goes", addWhole("zip"), fix, "roms/a.zip", "add/x.zip", {}},
        {"--ar, a file put at an emptied zip's name once it was listed", addWhole("zip"), fix, "roms/a.zip",
         "add/x.zip", {}, "add/x.zip", "writer/new.bin", "renameat2"},
        {"--ar, a file put at an emptied zip's name as the door first looks at it", addWhole("zip"), fix,
         "roms/a.zip", "add/x.zip", {}, "add/x.zip", "writer/new.bin", "fstatat"},
        {"--ar, an add-path 7z emptied goes", addWhole("7z"), fix, "roms/a.zip", "add/x.7z", {}},
        {"--ar, a file put at an emptied 7z's name once it was listed", addWhole("7z"), fix, "roms/a.zip",
         "add/x.7z", {}, "add/x.7z", "writer/new.bin", "renameat2"},
        {"--ar, a file put at an emptied 7z's name as the door first looks at it", addWhole("7z"), fix,
         "roms/a.zip", "add/x.7z", {}, "add/x.7z", "writer/new.bin", "fstatat"},
        {"--delete, the used members leave a source zip", inPart, zip, "out/a.zip", "in/src.zip", junk},
        {"--delete, another zip put at its name as it is opened", inPart, zip, "out/a.zip", "in/src.zip", junk,
         "in/src.zip", "writer/new.zip"},
        {"--delete, the used members leave a source 7z", in7z, zip, "out/a.zip", "in/src.7z", junk},
        {"--delete, another 7z put at its name as it is opened", in7z, zip, "out/a.zip", "in/src.7z", junk,
         "in/src.7z", "writer/new.7z"},
    };
    check(rows);
}

}  // namespace
}  // namespace kavrin::test
