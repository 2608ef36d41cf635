// Another program writes to a file of the collection at the very moment a
// run is about to take that file away (support/second_writer.c, preloaded,
// acts just before the run's own rename, link or removal of the name): it
// replaces the file by a new one, or rewrites it in place. The run removes
// only the file it read: the other program's bytes stay under the name, the
// run says so in an error line and ends with code 7. What a set receives is
// what was matched. Without the second writer the source goes.
// Each row takes a content inventory of the collection and the writer's
// folder before the run and after it.
#include <unistd.h>

#include <fstream>
#include <functional>

#include "e2e/e2e_support.h"
#include "support/content_inventory.h"
#include "support/scoped_environment.h"

namespace kavrin::test {
namespace {

const std::string A1 = "the first rom of a, in full", A2 = "the second rom of a, in full";
const std::string Junk = "a file no set wants";
const std::string Writer = "bytes another program has just written";

class SecondWriter : public ProgramTest {
protected:
    enum class Act { None, Replace, Rewrite };
    struct Row {
        const char* name;
        std::function<void()> make;
        std::string args;
        // The file the writer waits for, and the calls on its name it waits for.
        std::string watched;
        std::string calls;
        Act act;
        // A set file that, where it is, must hold the matched bytes.
        std::string setFile = "";
        std::string setContent = "";
    };

    void reset() {
        writeFile(dir / "dat.xml", "<?xml version=\"1.0\"?><mame>" +
                                       machineXml("a", romXml("a1.bin", A1) + romXml("a2.bin", A2)) + "</mame>");
        for (const auto& folder : {"roms", "add", "in", "out", "backup", "writer", "bin/scans", "bin/fixdats"})
            fs::remove_all(dir / folder);
        for (const auto& folder : {"roms", "add", "in", "out", "backup", "writer"}) fs::create_directories(dir / folder);
        if (!other.empty()) {
            fs::remove_all(other);
            fs::create_directories(other);
        }
    }

    void looseSources() {
        writeFile(dir / "in/a1.bin", A1);
        writeFile(dir / "in/a2.bin", A2);
    }

    // A folder on another file system than the test's, or empty.
    fs::path otherFileSystem() {
        const fs::path shm = "/dev/shm";
        struct stat here {}, there {};
        if (::stat(dir.path().c_str(), &here) != 0 || ::stat(shm.c_str(), &there) != 0 ||
            here.st_dev == there.st_dev || ::access(shm.c_str(), W_OK) != 0)
            return {};
        return shm / ("kavrin-second-writer-" + std::to_string(::getpid()));
    }

    ProgramResult runWithWriter(const Row& row) {
        ScopedEnvironment preload("LD_PRELOAD", secondWriterPreload());
        ScopedEnvironment path("KAVRIN_SECOND_WRITER_PATH", row.act == Act::None ? "" : base + "/" + row.watched);
        ScopedEnvironment calls("KAVRIN_SECOND_WRITER_CALLS", row.calls);
        ScopedEnvironment action("KAVRIN_SECOND_WRITER_ACTION", row.act == Act::Rewrite ? "rewrite" : "replace");
        ScopedEnvironment from("KAVRIN_SECOND_WRITER_FROM", base + "/writer/new.bin");
        ScopedEnvironment keep("KAVRIN_SECOND_WRITER_KEEP", base + "/writer/old.bin");
        ScopedEnvironment done("KAVRIN_SECOND_WRITER_DONE", base + "/writer/done");
        return runProgramIn(dir.path(), program, row.args);
    }

    void check(const std::vector<Row>& rows) {
        std::vector<fs::path> collection{dir / "roms", dir / "add", dir / "in", dir / "out", dir / "backup"};
        if (!other.empty()) collection.push_back(other);
        auto withWriter = collection;
        withWriter.push_back(dir / "writer");
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            reset();
            row.make();
            writeFile(dir / "writer/new.bin", Writer);
            const ContentInventory before(withWriter, false);
            const auto result = runWithWriter(row);
            const ContentInventory after(withWriter, false);
            EXPECT_EQ(before.missingFrom(after), std::vector<std::string>{}) << result.out;
            const auto errors = errorLines(result.out);
            if (row.act == Act::None) {
                EXPECT_EQ(result.code, 0) << result.out << result.err;
                EXPECT_EQ(errors, std::vector<std::string>{}) << result.out;
                EXPECT_FALSE(fs::exists(fs::symlink_status(dir / row.watched))) << result.out;
            } else {
                ASSERT_TRUE(fs::exists(dir / "writer/done")) << "the second writer never acted\n" << result.out;
                EXPECT_EQ(result.code, 7) << result.out << result.err;
                // The other program's bytes are in the collection, under the
                // name it wrote them to.
                EXPECT_EQ(readFile(dir / row.watched), Writer) << result.out;
                EXPECT_TRUE(ContentInventory(collection, false).contains(sha1Text(Writer))) << result.out;
                const bool told = std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
                    return line.find("/" + row.watched) != std::string::npos;
                });
                EXPECT_TRUE(told) << result.out;
            }
            if (!row.setFile.empty() && fs::exists(dir / row.setFile)) {
                EXPECT_EQ(readFile(dir / row.setFile), row.setContent) << result.out;
            }
        }
        if (!other.empty()) fs::remove_all(other);
    }

    fs::path other;
};

// The calls that take a name away, the first rename of a move excepted: a
// move that falls back to a copy removes the source after it.
const std::string kTakesAway = "renameat2,unlink,unlinkat,remove";

TEST_F(SecondWriter, AFixRemovesOnlyTheFileItRead) {
    const std::string fix = "scan -x dat.xml --rp roms --ap add --bp backup -n --fix --ar";
    auto addSource = [this] {
        makeZip(dir / "roms/a.zip", {{"a2.bin", A2}});
        writeFile(dir / "add/a1.bin", A1);
    };
    auto unneeded = [this] {
        makeZip(dir / "roms/a.zip", {{"a1.bin", A1}, {"a2.bin", A2}});
        writeFile(dir / "roms/junk.bin", Junk);
    };
    const std::vector<Row> rows{
        {"--ar, the add-path file goes", addSource, fix, "add/a1.bin", kTakesAway, Act::None},
        {"--ar, the add-path file replaced", addSource, fix, "add/a1.bin", kTakesAway, Act::Replace},
        {"--ar, the add-path file rewritten", addSource, fix, "add/a1.bin", kTakesAway, Act::Rewrite},
        {"an unneeded file goes", unneeded, fix, "roms/junk.bin", kTakesAway, Act::None},
        {"an unneeded file replaced after its backup", unneeded, fix, "roms/junk.bin", kTakesAway, Act::Replace},
        {"an unneeded file rewritten after its backup", unneeded, fix, "roms/junk.bin", kTakesAway, Act::Rewrite},
    };
    check(rows);
}

TEST_F(SecondWriter, ARebuildWithDeleteRemovesOnlyTheFileItRead) {
    const std::string zip = "rebuild -x dat.xml -i in -o out -c zip --delete --bp backup";
    const std::string hard = "rebuild -x dat.xml -i in -o out -c none -u hard --delete --bp backup";
    const std::string move = "rebuild -x dat.xml -i in -o out -c none --delete --bp backup";
    auto loose = [this] { looseSources(); };
    const std::vector<Row> rows{
        {"packed, the source goes", loose, zip, "in/a1.bin", kTakesAway, Act::None},
        {"packed, the source replaced", loose, zip, "in/a1.bin", kTakesAway, Act::Replace},
        {"packed, the source rewritten", loose, zip, "in/a1.bin", kTakesAway, Act::Rewrite},
        {"-u hard, the source goes", loose, hard, "in/a1.bin", "link,linkat", Act::None, "out/a/a1.bin", A1},
        {"-u hard, the source replaced before its link", loose, hard, "in/a1.bin", "link,linkat", Act::Replace,
         "out/a/a1.bin", A1},
        {"moved, the source goes", loose, move, "in/a1.bin", "rename", Act::None, "out/a/a1.bin", A1},
        {"moved, the source replaced before its rename", loose, move, "in/a1.bin", "rename", Act::Replace,
         "out/a/a1.bin", A1},
    };
    check(rows);
}

TEST_F(SecondWriter, AMoveAcrossFileSystemsRemovesOnlyTheFileItCopied) {
    other = otherFileSystem();
    if (other.empty()) GTEST_SKIP() << "no writable folder on another file system (/dev/shm)";
    const std::string move = "rebuild -x dat.xml -i in -o " + other.string() + " -c none --delete --bp backup";
    auto loose = [this] { looseSources(); };
    const std::vector<Row> rows{
        {"the source goes", loose, move, "in/a1.bin", kTakesAway, Act::None},
        {"the source replaced after its copy", loose, move, "in/a1.bin", kTakesAway, Act::Replace},
        {"the source rewritten after its copy", loose, move, "in/a1.bin", kTakesAway, Act::Rewrite},
    };
    check(rows);
}

}  // namespace
}  // namespace kavrin::test
