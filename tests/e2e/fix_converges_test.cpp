// "kavrin scan --fix" over collections as users have them: a full-mode
// collection of 7z sets written by the 7z command line (a folder record for
// every clone's folder) with some sets damaged in every way a fix mends, and
// sample paths whose wrong-named set is of another kind than the sets beside
// it. One fix completes every set the inputs can complete and loses no
// content, its result, fixdat and summary are those of a fresh scan, no
// error is logged, and a second fix changes no file.
#include <pugixml.hpp>

#include "foundation/archives/archive_factory.h"

#include "e2e/e2e_support.h"
#include "report/report_support.h"
#include "support/content_inventory.h"

namespace kavrin::test {
namespace {

class FixConverges : public ProgramTest {
protected:
    std::vector<fs::path> roots() const { return {dir / "roms", dir / "samples", dir / "add", dir / "backup"}; }

    // Every file below the roots: its place, content and last-write time.
    std::map<std::string, std::string> fileStates() const {
        std::map<std::string, std::string> states;
        for (const auto& root : roots()) {
            if (!fs::exists(root)) continue;
            for (const auto& entry : fs::recursive_directory_iterator(root)) {
                if (!entry.is_regular_file()) continue;
                const auto time = entry.last_write_time().time_since_epoch().count();
                states[entry.path().string()] = sha1Text(readFile(entry.path())) + " " + std::to_string(time);
            }
        }
        return states;
    }
    std::string parsed(const fs::path& file) const {
        if (!fs::exists(file)) return "none";
        auto text = canonicalFile(file);
        for (auto at = text.find(base); at != std::string::npos; at = text.find(base, at))
            text.replace(at, base.size(), "@");
        return text;
    }
    std::string result() const { return parsed(dir / "bin/scans/dat.xml"); }
    std::string fixdat() const { return parsed(dir / "bin/fixdats/dat.xml"); }
    // The machines the result lists.
    std::set<std::string> listedMachines() const {
        pugi::xml_document document;
        EXPECT_TRUE(document.load_file((dir / "bin/scans/dat.xml").c_str()));
        std::set<std::string> names;
        for (const auto& node : document.select_nodes("//machine")) names.insert(node.node().attribute("name").value());
        return names;
    }
    static std::vector<std::string> summary(const ProgramResult& r) { return summaryLines(r.out); }
    static std::vector<std::string> errors(const ProgramResult& r) { return errorLines(r.out); }

    // The fix, a fresh scan and a second fix, with the checks that hold for
    // every collection.
    void fixAndCheck(const std::string& scan) {
        ContentInventory before(roots());
        const auto fixed = kavrin(scan + " --fix");
        EXPECT_EQ(errors(fixed), std::vector<std::string>{});
        EXPECT_EQ(before.missingFrom(ContentInventory(roots())), std::vector<std::string>{});
        const auto fixResult = result();
        const auto fixFixdat = fixdat();
        const auto states = fileStates();

        const auto fresh = kavrin(scan + " -n");
        EXPECT_EQ(result(), fixResult);
        EXPECT_EQ(fixdat(), fixFixdat);
        EXPECT_EQ(summary(fresh), summary(fixed));

        const auto again = kavrin(scan + " -n --fix");
        EXPECT_EQ(errors(again), std::vector<std::string>{});
        EXPECT_EQ(fileStates(), states);
        EXPECT_EQ(result(), fixResult);
    }

    // A 7z of the files, written by the 7z command line from a folder that
    // holds them under their member names.
    void pack7z(const fs::path& archive, const Members& members) {
        const auto stage = dir / "stage" / ("7z" + std::to_string(stageCount++));
        for (const auto& [name, content] : members) writeFile(stage / name, content);
        ASSERT_EQ(run("cd '" + stage.string() + "' && 7z a -t7z -bso0 -bsp0 '" + archive.string() + "' . >/dev/null"),
                  0);
    }
    // The members of a zip or 7z, folder records left out.
    std::map<std::string, std::string> membersOf(const fs::path& archive) {
        std::map<std::string, std::string> out;
        auto opened = createArchive(archive, log.logger);
        EXPECT_TRUE(opened && opened->load()) << archive;
        if (!opened) return out;
        for (const auto& entry : opened->getEntries())
            if (!entry->isDirectory()) out[entry->getName()] = entry->getCrcText();
        return out;
    }
};

std::string romContent(const std::string& owner, int rom) {
    std::string text = owner + " rom " + std::to_string(rom) + " ";
    text.resize(64 + (owner.size() * 37 + rom * 11) % 200, static_cast<char>('a' + rom % 26));
    return text;
}

// Parent pNNN has 2 to 4 roms and one or two clones pNNNcJ, each with roms
// of its own and one merged from the parent. Every twelfth set has one of
// ten defects; one of them (a rom nowhere to be found) leaves its set
// incomplete.
TEST_F(FixConverges, FullModeSevenZipSetsWithFolderRecords) {
    constexpr int kSets = 120;
    constexpr int kDefectEvery = 12;
    std::string xml = "<mame>";
    std::map<std::string, std::map<std::string, std::string>> wanted;  // set -> member -> CRC
    std::set<std::string> incomplete;
    Members addFiles, addZip;
    fs::create_directories(dir / "roms");
    for (int i = 0; i < kSets; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "p%03d", i);
        const std::string parent = name;
        Members members;
        std::string body;
        const int roms = 2 + i % 3;
        for (int r = 0; r < roms; ++r) {
            const auto content = romContent(parent, r);
            const auto romName = parent + "_" + std::to_string(r) + ".bin";
            body += romXml(romName, content);
            members.emplace_back(romName, content);
        }
        xml += machineXml(parent, body);
        const int clones = 1 + i % 2;
        for (int j = 0; j < clones; ++j) {
            const auto clone = parent + "c" + std::to_string(j);
            std::string cloneBody = romXml(parent + "_0.bin", romContent(parent, 0), "merge=\"" + parent + "_0.bin\"");
            for (int r = 0; r < 1 + (i + j) % 2; ++r) {
                const auto content = romContent(clone, r);
                const auto romName = "c" + std::to_string(r) + ".bin";
                cloneBody += romXml(romName, content);
                members.emplace_back(clone + "/" + romName, content);
            }
            xml += machineXml(clone, cloneBody, "cloneof=\"" + parent + "\" romof=\"" + parent + "\"");
        }
        for (const auto& [member, content] : members) wanted[parent][member] = crcText(content);

        std::string archive = parent + ".7z";
        if (i % kDefectEvery == kDefectEvery / 2) {
            switch (i / kDefectEvery) {
                case 0:  // a parent rom lacking, lying loose in the add path
                    addFiles.emplace_back(parent + "_missing.dat", members[0].second);
                    members.erase(members.begin());
                    break;
                case 1:  // a clone rom lacking, in a zip of the add path
                    addZip.push_back({"from_" + parent + ".bin", members.back().second});
                    members.pop_back();
                    break;
                case 2:  // a rom found nowhere
                    wanted[parent].erase(members[1].first);
                    incomplete.insert(parent);
                    members.erase(members.begin() + 1);
                    break;
                case 3:  // a parent rom under a wrong name
                    members[0].first = "old_" + members[0].first;
                    break;
                case 4:  // a clone rom outside its clone's folder
                    members.back().first = fs::path(members.back().first).filename().string();
                    break;
                case 5: {  // the next set's clone rom in a stray folder of this set
                    const auto next = [&] {
                        char n[16];
                        std::snprintf(n, sizeof n, "p%03d", i + 1);
                        return std::string(n);
                    }();
                    members.emplace_back("stray/" + next + "c0_c0.bin", romContent(next + "c0", 0));
                    break;
                }
                case 6:  // files of no use, also in a folder
                    members.emplace_back("readme.txt", "of no use to any set");
                    members.emplace_back("notes/info.txt", "of no use either");
                    break;
                case 7:  // the whole set under a wrong name
                    archive = parent + "_old.7z";
                    break;
                case 8:  // a clone's folder spelt in other letters
                    for (auto& [member, content] : members)
                        if (member.starts_with(parent + "c0/"))
                            member = "P" + parent.substr(1) + "C0" + member.substr(parent.size() + 2);
                    break;
                case 9:  // the set nowhere, its roms in an add-path zip
                    for (const auto& [member, content] : members) addZip.emplace_back(parent + "/" + member, content);
                    members.clear();
                    break;
            }
        }
        if (i > 0 && (i - 1) % kDefectEvery == kDefectEvery / 2 && (i - 1) / kDefectEvery == 5) {
            // This set's clone rom lies in the set before it.
            std::erase_if(members, [&](const auto& member) { return member.first == parent + "c0/c0.bin"; });
        }
        if (!members.empty()) pack7z(dir / "roms" / archive, members);
    }
    xml += "</mame>";
    writeFile(dir / "dat.xml", xml);
    makeFolder(dir / "add", addFiles);
    makeZip(dir / "add/pack.zip", addZip);

    fixAndCheck("scan --xml dat.xml --rp roms --bp backup --ap add --mode full");

    // Each set checked against the datfile: exactly its roms, by name and CRC.
    std::set<std::string> archives;
    for (const auto& entry : fs::directory_iterator(dir / "roms")) archives.insert(entry.path().filename().string());
    std::set<std::string> expectedArchives;
    for (const auto& [set, members] : wanted) {
        expectedArchives.insert(set + ".7z");
        EXPECT_EQ(membersOf(dir / "roms" / (set + ".7z")), members) << set;
    }
    EXPECT_EQ(archives, expectedArchives);
    EXPECT_EQ(listedMachines(), incomplete);
}

// Sample sets beside rom sets of the same kind, one sample set under a wrong
// name in the other kind: it becomes a set of the kind beside it.
TEST_F(FixConverges, AWrongNamedSampleSetOfTheOtherKind) {
    struct Case {
        std::string title;
        bool folders;  // the sets are kept as folders (else as zips)
    };
    for (const Case& c : {Case{"a zip beside folder sets", true}, Case{"a folder beside zip sets", false}}) {
        SCOPED_TRACE(c.title);
        for (auto folder : {"roms", "samples", "add", "backup", "bin/scans", "bin/fixdats"}) {
            fs::remove_all(dir / folder);
            fs::create_directories(dir / folder);
        }
        auto makeSet = [&](const fs::path& place, const Members& members, bool folder) {
            if (folder) makeFolder(place, members);
            else makeZip(place.string() + ".zip", members);
        };
        std::string xml = "<mame>";
        Members congo;
        std::string congoSamples;
        for (int s = 1; s <= 5; ++s) {
            congo.emplace_back("s" + std::to_string(s) + ".wav", "congo sample " + std::to_string(s));
            congoSamples += "<sample name=\"s" + std::to_string(s) + "\"/>";
        }
        for (int i = 0; i < 6; ++i) {
            const auto name = "g" + std::to_string(i);
            const auto rom = romContent(name, 0);
            makeSet(dir / "roms" / name, {{name + ".bin", rom}}, c.folders);
            std::string samples;
            if (i < 3) {
                makeSet(dir / "samples" / name, {{"hit.wav", name + " hit"}}, c.folders);
                samples = "<sample name=\"hit\"/>";
            }
            xml += machineXml(name, romXml(name + ".bin", rom) + samples, i < 3 ? "sampleof=\"" + name + "\"" : "");
        }
        xml += machineXml("congo", romXml("congo.bin", romContent("congo", 0)) + congoSamples, "sampleof=\"congo\"");
        makeSet(dir / "roms/congo", {{"congo.bin", romContent("congo", 0)}}, c.folders);
        makeSet(dir / "samples/congo_old", congo, !c.folders);
        writeFile(dir / "dat.xml", xml + "</mame>");

        fixAndCheck("scan --xml dat.xml --rp roms --sp samples --bp backup");

        std::map<std::string, std::string> wanted;
        for (const auto& [name, content] : congo) wanted[name] = crcText(content);
        if (c.folders) {
            std::map<std::string, std::string> found;
            for (const auto& [name, content] : congo) found[name] = crcText(readFile(dir / "samples/congo" / name));
            EXPECT_EQ(found, wanted);
        } else {
            EXPECT_EQ(membersOf(dir / "samples/congo.zip"), wanted);
        }
        EXPECT_FALSE(fs::exists(dir / (c.folders ? "samples/congo_old.zip" : "samples/congo_old")));
        EXPECT_EQ(listedMachines(), std::set<std::string>{});
    }
}

}  // namespace
}  // namespace kavrin::test
