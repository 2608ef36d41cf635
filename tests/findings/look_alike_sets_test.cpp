// Sets of equal content (keyboards, bios variants, clones that differ only in
// names) all match a container that holds that content under another name.
#include "findings/findings_support.h"

namespace kavrin::test {
namespace {

const std::string K = "keyboard rom, the same in both sets";

enum class Kind { Roms, Disks, Samples };

class LookAlikeSets : public FindingsTest {
protected:
    // The sets first and second of equal content, and a copy of it in a
    // container named like neither; present lists the sets that lie at
    // their own place.
    void makeCollection(Kind kind, const std::set<std::string>& present) {
        for (auto folder : {"roms", "samples"}) {
            fs::remove_all(dir / folder);
            fs::create_directories(dir / folder);
        }
        std::string first, second;
        switch (kind) {
            case Kind::Roms:
                makeZip(dir / "roms/copy.zip", {{"x.bin", K}});
                for (const auto& name : present) makeZip(dir / "roms" / (name + ".zip"), {{name + ".bin", K}});
                first = romXml("first.bin", K);
                second = romXml("second.bin", K);
                container = path("roms/copy.zip");
                break;
            case Kind::Disks: {
                if (chd.empty()) chdSha1 = makeChd(chd = dir / "stage/keyboard.chd", std::string(4096, 'k'));
                fs::create_directories(dir / "roms/copy");
                fs::copy_file(chd, dir / "roms/copy/x.chd");
                for (const auto& name : present) {
                    fs::create_directories(dir / "roms" / name);
                    fs::copy_file(chd, dir / "roms" / name / (name + ".chd"));
                }
                first = diskXml("first", chdSha1);
                second = diskXml("second", chdSha1);
                container = path("roms/copy");
                break;
            }
            case Kind::Samples:
                makeZip(dir / "samples/copy.zip", {{"Boom.wav", "w"}});
                for (const auto& name : present) makeZip(dir / "samples" / (name + ".zip"), {{"boom.wav", "w"}});
                first = "<sample name=\"boom\"/>";
                second = first;
                container = path("samples/copy.zip");
                break;
        }
        makeScanner("<mame><machine name=\"first\" sampleof=\"first\">" + first +
                        "</machine><machine name=\"second\" sampleof=\"second\">" + second + "</machine></mame>",
                    "split", {"samples"});
    }

    const WrongNamedSetMap& wrongNamed(Kind kind) const {
        return kind == Kind::Samples ? scanner->wrongNamedSampleSets : scanner->wrongNamedSets;
    }
    const std::vector<FileInfo>& unneeded(Kind kind) const {
        return kind == Kind::Samples ? scanner->unneededSampleFiles : scanner->unneededFiles;
    }

    fs::path chd;
    std::string chdSha1;
    std::string container;
};

// A set complete at its own place does not take the copy as itself; the
// copy is a wrong-named set of every set that is missing, and only unneeded
// when none is.
TEST_F(LookAlikeSets, OnlyMissingSetsTakeTheCopy) {
    const std::pair<Kind, const char*> kinds[] = {{Kind::Roms, "roms"}, {Kind::Disks, "disks"}, {Kind::Samples, "samples"}};
    struct Case {
        std::set<std::string> present;
        std::set<std::string> wrongNamed;
    };
    const Case cases[] = {
        {{}, {"first", "second"}},
        {{"first"}, {"second"}},
        {{"second"}, {"first"}},
        {{"first", "second"}, {}},
    };
    for (const auto& [kind, kindName] : kinds)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kindName) + ", present: " + joinStrings({c.present.begin(), c.present.end()}, ","));
            makeCollection(kind, c.present);
            scan();

            EXPECT_EQ(keys(wrongNamed(kind)), c.wrongNamed);
            for (const auto& name : c.wrongNamed)
                EXPECT_EQ(wrongNamed(kind).at(name), (std::vector<WrongNamedSet>{{container, name}}));
            for (const auto& name : c.present) EXPECT_FALSE(record(name).hasIssues()) << name;
            // Where it lies the copy is unneeded either way; the result keeps
            // it there only when no set takes it.
            EXPECT_EQ(names(unneeded(kind)), std::set<std::string>{container});
            const bool diskSetTaken = kind == Kind::Disks && !c.wrongNamed.empty();
            EXPECT_EQ(scanner->wrongNamedDiskContainers.count(container), diskSetTaken ? 1u : 0u);
        }
}

}  // namespace
}  // namespace kavrin::test
