// The console program rebuilds a collection whose split sets were unpacked
// into loose files, and a scan of the destination then finds every set
// complete, in each merge mode.
#include "e2e/e2e_support.h"
#include "support/content_inventory.h"

namespace kavrin::test {
namespace {

class RebuildEndToEnd : public ProgramTest {
protected:
    // The info lines of a run from `first` on, without the timed last lines.
    static std::vector<std::string> linesFrom(const ProgramResult& r, const std::string& first) {
        std::vector<std::string> out;
        bool in = false;
        for (const auto& line : logLines(r.out)) {
            in = in || line == first;
            if (in && !line.starts_with("info: Done, overall time") && !line.starts_with("info: rebuild end, took") &&
                !line.starts_with("info: rebuild summary: "))
                out.push_back(line);
        }
        return out;
    }
};

// Per set the roms it holds in split form, with their contents.
struct GeneratedSet {
    std::string name;
    std::string attributes;
    std::vector<std::pair<std::string, std::string>> ownRoms;  // (name, content)
    std::string inherited;                                     // rom elements of the parent or bios
};

TEST_F(RebuildEndToEnd, LooseSplitSetsBecomeCompleteZipSetsInEveryMergeMode) {
    // A bios, twelve parents on it with two clones each, and a set with a disk.
    std::vector<GeneratedSet> sets;
    auto romOf = [](const std::string& set, int i) {
        std::string data;
        for (int line = 0; line < 20; ++line) data += set + " rom " + std::to_string(i) + " line " + std::to_string(line) + "\n";
        return data;
    };
    const std::string biosRom = romOf("gbios", 0);
    sets.push_back({"gbios", "isbios=\"yes\"", {{"bios.u1", biosRom}}, ""});
    const std::string biosRef = romXml("bios.u1", biosRom, "merge=\"bios.u1\"");
    for (int p = 0; p < 12; ++p) {
        const auto parent = "game" + std::to_string(p);
        GeneratedSet set{parent, "romof=\"gbios\"", {}, biosRef};
        for (int r = 0; r < 3; ++r) set.ownRoms.emplace_back(parent + ".p" + std::to_string(r), romOf(parent, r));
        std::string parentRefs = biosRef;
        for (const auto& [name, data] : set.ownRoms) parentRefs += romXml(name, data, "merge=\"" + name + "\"");
        sets.push_back(set);
        for (int c = 0; c < 2; ++c) {
            const auto clone = parent + "c" + std::to_string(c);
            sets.push_back({clone, "cloneof=\"" + parent + "\" romof=\"" + parent + "\"",
                            {{clone + ".p0", romOf(clone, 0)}}, parentRefs});
        }
    }
    const auto diskSha1 = makeChd(dir / "in/hdgame/disk.chd", std::string(8192, 'h'));
    std::string dat = "<mame build=\"gen\">";
    for (const auto& set : sets) {
        std::string body = set.inherited;
        for (const auto& [name, data] : set.ownRoms) {
            body += romXml(name, data);
            writeFile(dir / "in" / set.name / name, data);
        }
        dat += machineXml(set.name, body, set.attributes);
    }
    dat += machineXml("hdgame", diskXml("disk", diskSha1)) + "</mame>";
    writeFile(dir / "dat.xml", dat);
    const std::size_t romFiles = 1 + 12 * 3 + 12 * 2;

    struct Case {
        std::string mode;
        std::size_t sets;  // sets a scan of that mode judges (clones are in their parent's set when merged)
        std::size_t romTargets;
    };
    const std::vector<Case> cases{{"split", 38, romFiles},
                                  {"full", 14, romFiles},
                                  {"nonmerged", 38, 1 + 12 * 3 + 12 * 2 * 4},
                                  {"standalone", 38, 1 + 12 * 4 + 12 * 2 * 5}};
    for (const auto& c : cases) {
        fs::remove_all(dir / "out");
        auto r = kavrin("rebuild -x dat.xml -i in -o out --bp backup -r -m " + c.mode);
        EXPECT_EQ(linesFrom(r, "info: optimizing"),
                  (std::vector<std::string>{"info: optimizing",
                                            "info: " + std::to_string(romFiles) + " files can be rebuilt to " +
                                                std::to_string(c.romTargets) + " roms",
                                            "info: 1 files can be rebuilt to 1 chds",
                                            "info: rebuilding files, please be patient",
                                            "info: finalizing and cleaning up"}))
            << c.mode;
        for (const auto& entry : fs::recursive_directory_iterator(dir / "out"))
            if (entry.path().extension() == ".zip") {
                EXPECT_EQ(run("unzip -tqq " + entry.path().string() + " >/dev/null 2>&1"), 0) << entry.path();
            }
        auto scan = kavrin("scan -x dat.xml --rp out --bp backup -m " + c.mode);
        const auto n = std::to_string(c.sets);
        EXPECT_EQ(linesFrom(scan, "info: saving output and fixdat"),
                  (std::vector<std::string>{"info: saving output and fixdat",
                                            "info: " + n + " of 38 machines in selected filtered mode",
                                            "info: " + n + " complete, 0 empty machines"}))
            << c.mode << "\n"
            << scan.out;
    }
}

// A stop in the middle of a rebuild that deletes its sources: every content
// is still in the sources or the destination, and no archive under its final
// name is half-written.
TEST_F(RebuildEndToEnd, StopMidRebuildLosesNothing) {
    std::string dat = "<mame>";
    for (int i = 0; i < 400; ++i) {
        const auto name = "set" + std::to_string(i);
        std::string body;
        for (int r = 0; r < 2; ++r) {
            std::string data;
            for (int line = 0; line < 30; ++line) data += name + " rom " + std::to_string(r) + " " + std::to_string(line) + "\n";
            body += romXml(name + "." + std::to_string(r), data);
            writeFile(dir / "in" / name / (name + "." + std::to_string(r)), data);
        }
        dat += machineXml(name, body);
    }
    writeFile(dir / "dat.xml", dat + "</mame>");
    const std::vector<fs::path> roots{dir / "in", dir / "out", dir / "backup"};
    const ContentInventory before(roots);

    int status = 0;
    ASSERT_NO_FATAL_FAILURE(stopWhenLogged("rebuild -x dat.xml -i in -o out --bp backup -r -d", "stop.txt",
                                           "rebuilding files, please be patient", status));
    const auto lines = logLines(readFile(dir / "stop.txt"));
    ASSERT_FALSE(lines.empty());
    // A rebuild that ended before the signal came has nothing to show here
    // but the checks below.
    if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), SIGINT);
        EXPECT_EQ(lines.back(), "info: rebuilding stopped, cleaning up...");
    }
    EXPECT_EQ(before.missingFrom(ContentInventory(roots)), std::vector<std::string>{});
    for (const auto& entry : fs::recursive_directory_iterator(dir / "out"))
        if (entry.path().extension() == ".zip") {
            EXPECT_EQ(run("unzip -tqq " + entry.path().string() + " >/dev/null 2>&1"), 0) << entry.path();
        }
}

}  // namespace
}  // namespace kavrin::test
