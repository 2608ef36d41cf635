// What a rebuild with --delete does with the sources it used when it can't
// complete their sets, or can't remove them: a source whose set was not
// written keeps every name, whatever other name of it (a hard link, a
// symbolic link, a copy) the rebuild chose to write from; a used source it
// leaves for a reason is said, one error line each, and the run ends 7.
#include <map>

#include "e2e/e2e_support.h"
#include "support/content_inventory.h"

namespace kavrin::test {
namespace {

const std::string A1 = "the first rom of a, in full", A2 = "the second rom of a, in full";

class UsedSources : public ProgramTest {
protected:
    void datfile() {
        writeFile(dir / "dat.xml", "<?xml version=\"1.0\"?><mame>" +
                                       machineXml("a", romXml("a1.bin", A1) + romXml("a2.bin", A2)) + "</mame>");
    }

    // Every name below `folder`: a file by its content, a link by where it
    // leads.
    static std::map<std::string, std::string> names(const fs::path& folder) {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const auto name = fs::relative(entry.path(), folder).string();
            if (entry.is_symlink()) out[name] = "-> " + fs::read_symlink(entry.path()).string();
            else if (entry.is_regular_file()) out[name] = readFile(entry.path());
        }
        return out;
    }

    // A folder on another file system than the test's (removed with the
    // test), or empty where there is none to write to.
    fs::path otherFileSystem() { return otherFileSystemThan(dir.path(), "kavrin-used-sources"); }
};

// The input lies on another file system: no hard link of -u hard can be
// made, so no set is written. The sources the run chose fail their links,
// one error line each; every other name of what they hold stays too, and
// is no error.
TEST_F(UsedSources, EveryNameStaysWhenEveryLinkFails) {
    const fs::path other = otherFileSystem();
    if (other.empty()) GTEST_SKIP() << "no writable folder on another file system (/dev/shm)";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        // On the test's own file system the links are made and every name
        // goes (not tried here where two names of one file or a symbolic
        // link are the sources).
        bool goesWhenLinked = true;
    };
    const std::vector<Case> cases{
        {"hard-linked names of a source",
         [](const fs::path& in) {
             writeFile(in / "a1.bin", A1);
             writeFile(in / "a2.bin", A2);
             fs::create_hard_link(in / "a1.bin", in / "a1-other.bin");
         },
         false},
        {"a symbolic link beside the file it leads to",
         [](const fs::path& in) {
             writeFile(in / "a1.bin", A1);
             writeFile(in / "a2.bin", A2);
             fs::create_symlink("a1.bin", in / "a1-link.bin");
             fs::create_symlink(in / "a2.bin", in / "a2-link.bin");
         },
         false},
        {"two copies of a source",
         [](const fs::path& in) {
             writeFile(in / "a1.bin", A1);
             writeFile(in / "a2.bin", A2);
             writeFile(in / "copy/a1.bin", A1);
         }},
    };
    datfile();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(other);
        fs::remove_all(dir / "out");
        fs::remove_all(dir / "backup");
        fs::create_directories(other / "in");
        fs::create_directories(dir / "out");
        fs::create_directories(dir / "backup");
        c.make(other / "in");
        const auto before = names(other / "in");
        const ContentInventory inventoryBefore({other}, false);
        const auto r = runProgramIn(dir.path(), program,
                                    "rebuild -x dat.xml -i " + (other / "in").string() +
                                        " -o out -c none -u hard --delete --bp backup -r");
        EXPECT_EQ(names(other / "in"), before) << r.out;
        EXPECT_EQ(inventoryBefore.missingFrom(ContentInventory({other}, false)), std::vector<std::string>{})
            << r.out;
        EXPECT_EQ(r.code, 6) << r.out << r.err;
        // Only the links that failed are errors.
        for (const auto& line : errorLines(r.out))
            EXPECT_TRUE(line.starts_with("error: can't link from ")) << line << "\n" << r.out;
        EXPECT_EQ(errorLines(r.out).size(), 2u) << r.out;
        if (!c.goesWhenLinked) continue;
        // Where the links can be made, the set is written and every name goes.
        fs::remove_all(dir / "in");
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "in");
        c.make(dir / "in");
        const auto linked = runProgramIn(dir.path(), program,
                                         "rebuild -x dat.xml -i in -o out -c none -u hard --delete --bp backup -r");
        EXPECT_EQ(linked.code, 0) << linked.out << linked.err;
        EXPECT_EQ(errorLines(linked.out), std::vector<std::string>{}) << linked.out;
        EXPECT_EQ(names(dir / "out"), (std::map<std::string, std::string>{{"a/a1.bin", A1}, {"a/a2.bin", A2}}))
            << linked.out;
        EXPECT_EQ(names(dir / "in"), (std::map<std::string, std::string>{})) << linked.out;
    }
    fs::remove_all(other);
}

// Another program (support/second_writer.c, preloaded) swaps the source
// folder for a link to where it moved it, outside every given folder, once
// the set is written: the used sources stay there, each said in one error
// line naming it, and the run ends 7. Without it they go.
TEST_F(UsedSources, ASourceLeftOutsideIsSaid) {
    datfile();
    const std::string rebuild = "rebuild -x dat.xml -i in -o out -c zip --delete --bp backup -r";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::vector<std::string> sources;  // below in/sub
        std::set<std::string> left;        // what in/sub holds after a run left alone
    };
    const std::vector<Case> cases{
        {"loose files",
         [this] {
             writeFile(dir / "in/sub/a1.bin", A1);
             writeFile(dir / "in/sub/a2.bin", A2);
         },
         {"a1.bin", "a2.bin"},
         {}},
        {"an archive whose members are used",
         [this] { makeZip(dir / "in/sub/src.zip", {{"a1.bin", A1}, {"a2.bin", A2}, {"junk.txt", "no set's"}}); },
         {"src.zip"},
         {"src.zip/junk.txt"}},
    };
    for (const auto& c : cases) {
        for (const bool swapped : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (swapped ? ", the folder swapped" : ", left alone"));
            for (const auto& folder : {"in", "out", "backup", "elsewhere"}) {
                fs::remove_all(dir / folder);
                fs::create_directories(dir / folder);
            }
            c.make();
            const ContentInventory before({dir / "in", dir / "out", dir / "elsewhere"}, false);
            const ProgramResult r = runWithSecondWriter(rebuild, {.watched = swapped ? base + "/out/a.zip" : "",
                                                                  .calls = "rename-to,renameat-to,renameat2-to",
                                                                  .action = "swap",
                                                                  .target = base + "/in/sub",
                                                                  .keep = base + "/elsewhere/sub",
                                                                  .done = base + "/elsewhere/done"});
            EXPECT_EQ(before.missingFrom(ContentInventory({dir / "in", dir / "out", dir / "elsewhere"}, false)),
                      std::vector<std::string>{})
                << r.out;
            EXPECT_EQ(names(dir / "out").size(), 1u) << r.out;
            const auto errors = errorLines(r.out);
            if (!swapped) {
                EXPECT_EQ(r.code, 0) << r.out << r.err;
                EXPECT_EQ(errors, std::vector<std::string>{}) << r.out;
                std::set<std::string> left;
                if (fs::exists(dir / "in/sub"))
                    for (const auto& [place, sha1] : contentTree(dir / "in/sub")) left.insert(place);
                EXPECT_EQ(left, c.left) << r.out;
                continue;
            }
            ASSERT_TRUE(fs::exists(dir / "elsewhere/done")) << "the other program never acted\n" << r.out;
            EXPECT_EQ(r.code, 7) << r.out << r.err;
            EXPECT_EQ(errors.size(), c.sources.size()) << r.out;
            for (const auto& source : c.sources) {
                EXPECT_TRUE(fs::exists(dir / "elsewhere/sub" / source)) << source << "\n" << r.out;
                EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
                    return line.starts_with("error: can't remove " + base + "/in/sub/" + source + " due to ");
                })) << source << "\n" << r.out;
            }
        }
    }
}

}  // namespace
}  // namespace kavrin::test
