// "kavrin scan --fix" where the first place of a content is no good: an
// archive member whose data fails its CRC, or a loose rom that stands where
// its set's folder goes. Each case gives the tree before, the fix and the
// tree after; the fix completes the set in one run, reports what a fresh
// scan finds, loses nothing, and leaves nothing for a second fix.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "e2e/e2e_support.h"
#include "report/report_support.h"
#include "support/content_inventory.h"

namespace kavrin::test {
namespace {

using Tree = std::map<std::string, std::string>;

const std::string F1 = "f1's rom", F2 = "f2's rom", F3 = "f3's rom";
const std::string G1 = "g's first rom", G2 = "g's second rom, damaged in junk", X = "a file of no set";
const std::string D1 = "d's first rom", D2 = "d's second rom, damaged in the old copy", D3 = "d's third rom";

class FixSources : public ProgramTest {
protected:
    std::vector<fs::path> roots() const { return {dir / "roms", dir / "add", dir / "backup"}; }
    std::string parsed(const fs::path& file) const {
        if (!fs::exists(file)) return "(none)";
        auto text = canonicalFile(file);
        for (auto at = text.find(base); at != std::string::npos; at = text.find(base, at))
            text.replace(at, base.size(), "@");
        return text;
    }
    static Tree contents(std::initializer_list<std::pair<std::string, std::string>> items) {
        Tree out;
        for (const auto& [place, content] : items) out[place] = sha1Text(content);
        return out;
    }
    void reset() {
        for (const auto& folder : {"roms", "add", "backup", "bin/scans", "bin/fixdats"}) fs::remove_all(dir / folder);
        for (const auto& folder : {"roms", "add", "backup"}) fs::create_directories(dir / folder);
    }

    // The fix, a fresh scan and a second fix; answers the fix's error lines.
    // `complete`: every set is complete after the fix; `fresh`: the fix
    // scans anew ("-n"), as the later runs do.
    std::vector<std::string> fixAndCheck(const std::string& args, bool complete = true, bool fresh = false) {
        const std::string scan = "scan --xml dat.xml --rp roms --bp backup --ap add " + args;
        const ContentInventory before(roots());
        const auto fixed = kavrin(scan + (fresh ? " -n --fix" : " --fix"));
        fixLog = logLines(fixed.out);
        EXPECT_EQ(before.missingFrom(ContentInventory(roots())), std::vector<std::string>{});
        const auto fixResult = parsed(dir / "bin/scans/dat.xml");
        const auto fixFixdat = parsed(dir / "bin/fixdats/dat.xml");

        const auto rescan = kavrin(scan + " -n");
        EXPECT_EQ(parsed(dir / "bin/scans/dat.xml"), fixResult);
        EXPECT_EQ(parsed(dir / "bin/fixdats/dat.xml"), fixFixdat);
        EXPECT_EQ(summaryLines(rescan.out), summaryLines(fixed.out));
        if (complete) {
            EXPECT_EQ(parsed(dir / "bin/scans/dat.xml").find("<issue"), std::string::npos) << fixResult;
        }

        const auto roms = contentTree(dir / "roms", true);
        const auto again = kavrin(scan + " -n --fix");
        EXPECT_EQ(errorLines(again.out), std::vector<std::string>{});
        EXPECT_EQ(contentTree(dir / "roms", true), roms) << "a second fix changed the rom path";
        return errorLines(fixed.out);
    }
    // A damaged member passed over for its content's next place is told as
    // a warning that names it, and no change failed.
    void expectPassedOver(const std::vector<std::string>& errors, const std::string& member,
                          const std::string& archive) {
        EXPECT_EQ(errors, std::vector<std::string>{});
        const auto told = "warning: passed over " + member + " in " + path(archive);
        EXPECT_TRUE(std::any_of(fixLog.begin(), fixLog.end(), [&](const auto& line) { return line.starts_with(told); }))
            << told;
    }
    // Three sound one-rom sets in folders, so that folders predominate;
    // answers their places.
    Tree makeFolderSets() { return makeOtherSets(""); }
    // f1 to f3, each in an archive of the given extension, or in a folder
    // for none; answers their places.
    Tree makeOtherSets(const std::string& ext) {
        Tree places;
        for (const auto& [name, data] : {std::pair{"f1", F1}, {"f2", F2}, {"f3", F3}}) {
            const std::string set = name;
            const Members members{{set + ".bin", data}};
            if (ext == ".zip") makeZip(dir / "roms" / (set + ext), members);
            else if (ext == ".7z") make7z(dir / "roms" / (set + ext), members);
            else makeFolder(dir / "roms" / set, members);
            places[(ext.empty() ? set + "/" : set + ext + "/") + set + ".bin"] = sha1Text(data);
        }
        return places;
    }
    // f1 to f3 and g; h, where a case made it, holds g2's content under
    // another name.
    std::string setsXmlWithG() const {
        const bool withH = fs::exists(dir / "roms/h.zip") || fs::exists(dir / "roms/h.7z");
        return folderSetsXml() + machineXml("g", romXml("g1.bin", G1) + romXml("g2.bin", G2)) +
               (withH ? machineXml("h", romXml("h1.bin", D1) + romXml("h2.bin", G2)) : "");
    }
    static std::string folderSetsXml() {
        return machineXml("f1", romXml("f1.bin", F1)) + machineXml("f2", romXml("f2.bin", F2)) +
               machineXml("f3", romXml("f3.bin", F3));
    }
    static std::string diskData() {
        std::string disk(8192, '\0');
        for (std::size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<char>((i * 7 + i / 13) & 0xFF);
        return disk;
    }
    std::vector<std::string> fixLog;
};

// A backup name that the backup path holds as the other kind blocks no
// backup, on this fix or any later one: a folder of no use goes where a
// file holds its name under that name with "_" and the file's SHA-1 after
// it; a file or an archive's members where a folder holds the name, under
// the name with "_" and the SHA-1 of the file backed up (and, for an
// archive, its extension). What held the name stays as it was.
TEST_F(FixSources, ABackupNameOfTheOtherKindBlocksNoBackup) {
    const std::string A = "the rom of a", Junk = "of no use", Held = "a file where a folder goes";
    struct Case {
        const char* name;
        std::function<void()> make;
        // The backup path after the fix, told once the collection is made.
        std::function<Tree()> backup;
    };
    const std::vector<Case> cases{
        {"a folder of no use in a set folder, a file at its backup name",
         [&] {
             writeFile(dir / "roms/a/a.bin", A);
             writeFile(dir / "roms/a/j.bin/x.txt", Junk);
             writeFile(dir / "backup/a/j.bin", Held);
         },
         [&] { return contents({{"a/j.bin", Held}, {"a/j.bin_" + sha1Text(Held) + "/x.txt", Junk}}); }},
        {"a file of no use, a folder at its backup name",
         [&] {
             makeZip(dir / "roms/a.zip", {{"a.bin", A}});
             writeFile(dir / "roms/junk.bin", Junk);
             writeFile(dir / "backup/junk.bin/older.txt", Held);
         },
         [&] { return contents({{"junk.bin/older.txt", Held}, {"junk.bin_" + sha1Text(Junk), Junk}}); }},
        {"an archive of no use, a folder at its backup name",
         [&] {
             makeZip(dir / "roms/a.zip", {{"a.bin", A}});
             makeZip(dir / "roms/stray.zip", {{"x.bin", Junk}});
             writeFile(dir / "backup/stray.zip/older.txt", Held);
         },
         [&] {
             return contents({{"stray.zip/older.txt", Held},
                              {"stray.zip_" + sha1Text(readFile(dir / "roms/stray.zip")) + ".zip/x.bin", Junk}});
         }},
    };
    writeFile(dir / "dat.xml", "<?xml version=\"1.0\"?><mame>" + machineXml("a", romXml("a.bin", A)) + "</mame>");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.make();
        const Tree backup = c.backup();
        for (const char* fix : {"the first fix", "a second fix"}) {
            SCOPED_TRACE(fix);
            const auto r = kavrin("scan --xml dat.xml --rp roms --bp backup -n --fix");
            EXPECT_EQ(errorLines(r.out), std::vector<std::string>{}) << r.out;
            const auto roms = contentTree(dir / "roms");
            EXPECT_TRUE(roms.count("a/a.bin") || roms.count("a.zip/a.bin")) << r.out;
            EXPECT_EQ(roms.size(), 1u) << r.out;
            EXPECT_EQ(contentTree(dir / "backup"), backup) << r.out;
        }
    }
}

// A member whose data fails its CRC is the first source the scan lists for
// a rom. A sound copy lies in the add path, or is a member of another set
// under another name (copied, the other set keeps it), or lies nowhere: the
// fix takes the sound copy, or, without one, the rom is missing and the
// fixdat lists it. Either way the archive that held the damaged member goes
// to the backup path whole, as any file of no use does, and the damage is a
// warning. Both when that archive is a file of no set and when it is a
// whole copy of the set under a wrong name; in zip, 7z and folder
// collections, split and nonmerged.
TEST_F(FixSources, ADamagedMemberGivesWayToTheNextPlaceOfItsContent) {
    struct Kind {
        const char* name;
        std::string ext;  // of the collection's sets, empty for folders
    };
    const Kind kinds[] = {{"zip", ".zip"}, {"7z", ".7z"}, {"folder", ""}};
    enum class Sound { AddPath, OtherSet, Nowhere };
    const std::pair<Sound, const char*> sounds[] = {
        {Sound::AddPath, "sound copy in the add path"},
        {Sound::OtherSet, "sound copy in another set"},
        {Sound::Nowhere, "no sound copy"}};
    const std::string machines = folderSetsXml();
    for (const auto& kind : kinds) {
        for (const std::string mode : {"split", "nonmerged"}) {
            for (const bool wrongNamedCopy : {false, true}) {
                for (const auto& [sound, soundName] : sounds) {
                SCOPED_TRACE(std::string(kind.name) + " " + mode + (wrongNamedCopy ? " wrong-named copy, " : " junk, ") +
                             soundName);
                reset();
                auto set = [&](const std::string& name, const Members& members) {
                    if (kind.ext == ".zip") makeZip(dir / "roms" / (name + ".zip"), members);
                    else if (kind.ext == ".7z") make7z(dir / "roms" / (name + ".7z"), members);
                    else makeFolder(dir / "roms" / name, members);
                };
                auto place = [&](const std::string& set, const std::string& member) {
                    return kind.ext.empty() ? set + "/" + member : set + kind.ext + "/" + member;
                };
                set("f1", {{"f1.bin", F1}});
                set("f2", {{"f2.bin", F2}});
                set("f3", {{"f3.bin", F3}});
                // The damaged archive is a 7z in the 7z collection, else a zip.
                const std::string damagedExt = kind.ext == ".7z" ? ".7z" : ".zip";
                std::string damagedName, bytes, needed, lacking;
                std::string setsXml = machines;
                Tree wanted = contents({{place("f1", "f1.bin"), F1}, {place("f2", "f2.bin"), F2},
                                        {place("f3", "f3.bin"), F3}});
                if (!wrongNamedCopy) {
                    setsXml += machineXml("g", romXml("g1.bin", G1) + romXml("g2.bin", G2));
                    set("g", {{"g1.bin", G1}});
                    damagedName = "junk" + damagedExt;
                    bytes = makeDamaged(dir / "roms" / damagedName, {{"x.bin", X}, {"g2.bin", G2}}, G2);
                    wanted[place("g", "g1.bin")] = sha1Text(G1);
                    needed = G2;
                    lacking = "g2.bin";
                } else {
                    setsXml += machineXml("d", romXml("d1.bin", D1) + romXml("d2.bin", D2) + romXml("d3.bin", D3));
                    damagedName = "d_old" + damagedExt;
                    bytes = makeDamaged(dir / "roms" / damagedName, {{"d1.bin", D1}, {"d2.bin", D2}, {"d3.bin", D3}},
                                        D2);
                    wanted[place("d", "d1.bin")] = sha1Text(D1);
                    wanted[place("d", "d3.bin")] = sha1Text(D3);
                    needed = D2;
                    lacking = "d2.bin";
                }
                const std::string owner = wrongNamedCopy ? "d" : "g";
                if (sound == Sound::AddPath) writeFile(dir / "add" / lacking, needed);
                if (sound == Sound::OtherSet) {
                    setsXml += machineXml("h", romXml("h2.bin", needed));
                    set("h", {{"h2.bin", needed}});
                    wanted[place("h", "h2.bin")] = sha1Text(needed);
                }
                if (sound != Sound::Nowhere) wanted[place(owner, lacking)] = sha1Text(needed);
                writeFile(dir / "dat.xml", "<mame>" + setsXml + "</mame>");

                // Scanned anew, the scan names the first place it met and
                // looks no further; the fix looks at every place.
                const auto errors = fixAndCheck("--mode " + mode, sound != Sound::Nowhere, true);
                EXPECT_EQ(contentTree(dir / "roms", true), wanted);
                // The damaged archive is backed up as it was, and only it.
                EXPECT_EQ(readFile(dir / "backup" / damagedName), bytes);
                std::set<std::string> backedUp;
                for (const auto& entry : fs::recursive_directory_iterator(dir / "backup"))
                    backedUp.insert(entry.path().lexically_relative(dir / "backup").string());
                EXPECT_EQ(backedUp, std::set<std::string>{damagedName});
                expectPassedOver(errors, lacking, "roms/" + damagedName);
                const auto fixdat = parsed(dir / "bin/fixdats/dat.xml");
                if (sound == Sound::Nowhere) {
                    EXPECT_NE(parsed(dir / "bin/scans/dat.xml").find("type=\"missing\" media=\"rom\" name=\"" + lacking + "\""),
                              std::string::npos)
                        << parsed(dir / "bin/scans/dat.xml");
                    EXPECT_NE(fixdat.find("name=\"" + lacking + "\""), std::string::npos) << fixdat;
                } else {
                    EXPECT_EQ(fixdat, "(none)");
                }
                }
            }
        }
    }
}

// The same where the damaged member is met by the other fixes: a member
// of a set's second container that holds a rom under a wrong name (the set
// is a folder, the member lies in an archive of the set's name beside it),
// and a disk image inside an archive of no set. The content comes from its
// next place in the same run, and the archive that held the damaged member
// goes to the backup path whole.
TEST_F(FixSources, ADamagedMemberMetByTheWrongNameOrDiskFixesGivesWayToo) {
    const std::string machines = folderSetsXml();
    const std::string disk = diskData();
    for (const std::string ext : {".zip", ".7z"}) {
        for (const std::string mode : {"split", "nonmerged"}) {
            for (const bool diskCase : {false, true}) {
                SCOPED_TRACE(ext + " " + mode + (diskCase ? " disk" : " wrong-named rom"));
                reset();
                Tree wanted = makeFolderSets();
                std::string damagedName, bytes;
                if (!diskCase) {
                    writeFile(dir / "dat.xml", "<mame>" + machines +
                                                   machineXml("g", romXml("g1.bin", G1) + romXml("g2.bin", G2)) +
                                                   "</mame>");
                    makeFolder(dir / "roms/g", {{"g1.bin", G1}});
                    damagedName = "g" + ext;
                    bytes = makeDamaged(dir / "roms" / damagedName, {{"g2 old name.bin", G2}}, G2);
                    writeFile(dir / "add/g2.bin", G2);
                    wanted["g/g1.bin"] = sha1Text(G1);
                    wanted["g/g2.bin"] = sha1Text(G2);
                } else {
                    const auto sha1 = makeChd(dir / "add/hd.chd", disk);
                    const auto image = readFile(dir / "add/hd.chd");
                    writeFile(dir / "dat.xml", "<mame>" + machines +
                                                   machineXml("h", romXml("h1.bin", G1) + diskXml("hd", sha1)) +
                                                   "</mame>");
                    makeFolder(dir / "roms/h", {{"h1.bin", G1}});
                    damagedName = "junk" + ext;
                    // The damage lies past the image's header, which still tells its SHA-1.
                    bytes = makeDamaged(dir / "roms" / damagedName, {{"x.bin", X}, {"hd.chd", image}},
                                        image.substr(image.size() / 2));
                    wanted["h/h1.bin"] = sha1Text(G1);
                    wanted["h/hd.chd"] = sha1Text(image);
                }

                const auto errors = fixAndCheck("--mode " + mode);
                expectPassedOver(errors, diskCase ? "hd.chd" : "g2 old name.bin", "roms/" + damagedName);
                EXPECT_EQ(contentTree(dir / "roms", true), wanted);
                EXPECT_EQ(readFile(dir / "backup" / damagedName), bytes);
                std::set<std::string> backedUp;
                for (const auto& entry : fs::recursive_directory_iterator(dir / "backup"))
                    backedUp.insert(entry.path().lexically_relative(dir / "backup").string());
                EXPECT_EQ(backedUp, std::set<std::string>{damagedName});
            }
        }
    }
}

// A damaged copy of a content that no fix reads, in an archive of no set
// beside a file of no use: the set already holds the content, or the scan
// lists a sound place first. The archive goes to the backup path whole, as
// it was, and no line tells of its damage, since nothing needed it.
TEST_F(FixSources, AnArchiveOfNoUseWithADamagedMemberNoFixReadGoesWhole) {
    const std::string machines = folderSetsXml();
    const std::string disk = diskData();
    const auto sha1 = makeChd(dir / "stage/hd.chd", disk);
    const auto image = readFile(dir / "stage/hd.chd");
    const std::pair<std::string, std::string> kinds[] = {{".zip", "split"}, {".7z", "nonmerged"}};
    for (const auto& [ext, mode] : kinds) {
        for (const bool diskCase : {false, true}) {
            SCOPED_TRACE(ext + " " + mode + (diskCase ? " disk" : " rom"));
            reset();
            Tree wanted = makeFolderSets();
            std::string bytes;
            if (!diskCase) {
                writeFile(dir / "dat.xml", "<mame>" + machines +
                                               machineXml("g", romXml("g1.bin", G1) + romXml("g2.bin", G2)) +
                                               "</mame>");
                makeFolder(dir / "roms/g", {{"g1.bin", G1}, {"g2.bin", G2}});
                bytes = makeDamaged(dir / ("roms/junk" + ext), {{"x.bin", X}, {"g2.bin", G2}}, G2);
                wanted["g/g1.bin"] = sha1Text(G1);
                wanted["g/g2.bin"] = sha1Text(G2);
            } else {
                writeFile(dir / "dat.xml", "<mame>" + machines +
                                               machineXml("h", romXml("h1.bin", G1) + diskXml("hd", sha1)) +
                                               "</mame>");
                makeFolder(dir / "roms/h", {{"h1.bin", G1}});
                writeFile(dir / "add/hd.chd", image);
                bytes = makeDamaged(dir / ("roms/junk" + ext), {{"x.bin", X}, {"hd.chd", image}},
                                    image.substr(image.size() / 2));
                wanted["h/h1.bin"] = sha1Text(G1);
                wanted["h/hd.chd"] = sha1Text(image);
            }
            EXPECT_EQ(fixAndCheck("--mode " + mode), std::vector<std::string>{});
            EXPECT_EQ(contentTree(dir / "roms", true), wanted);
            EXPECT_EQ(readFile(dir / ("backup/junk" + ext)), bytes);
        }
    }
}

// A disk image in an archive is unpacked to the temporary folder, after a
// look at its free space: an image larger than what the folder can hold is
// not unpacked. That is an error and a failed change (exit code 7), and the
// archive that holds the image, the disk's only source, stays as it was.
TEST_F(FixSources, ADiskImageTheTemporaryFolderCantHoldKeepsItsArchive) {
    if (::geteuid() != 0 || run("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "a small temporary folder needs a mount namespace of its own";
    reset();
    Tree wanted = makeFolderSets();
    // Random data: the image is about as large as the data.
    std::mt19937 random(64);
    std::string data(2 << 20, '\0');
    for (auto& byte : data) byte = static_cast<char>(random());
    const auto sha1 = makeChd(dir / "stage/hd.chd", data);
    makeZip(dir / "roms/disks.zip", {{"hd.chd", readFile(dir / "stage/hd.chd")}});
    const auto bytes = readFile(dir / "roms/disks.zip");
    makeFolder(dir / "roms/h", {{"h1.bin", G1}});
    wanted["h/h1.bin"] = sha1Text(G1);
    wanted["disks.zip/hd.chd"] = sha1Text(readFile(dir / "stage/hd.chd"));
    writeFile(dir / "dat.xml",
              "<mame>" + folderSetsXml() + machineXml("h", romXml("h1.bin", G1) + diskXml("hd", sha1)) + "</mame>");
    fs::create_directories(dir / "smalltmp");
    const ContentInventory before(roots());
    const std::string command = "unshare -m sh -c \"mount -t tmpfs -o size=1m none '" + path("smalltmp") +
                                "' && cd '" + dir.path().string() + "' && TMPDIR='" + path("smalltmp") + "' '" +
                                program.string() +
                                "' scan --xml dat.xml --rp roms --bp backup --fix > fix.txt 2>&1\"";
    EXPECT_EQ(run(command), 7) << readFile(dir / "fix.txt");
    const auto out = readFile(dir / "fix.txt");
    EXPECT_NE(out.find("due to too little free space in "), std::string::npos) << out;
    EXPECT_NE(out.find("1 of the fix's changes failed"), std::string::npos) << out;
    EXPECT_EQ(readFile(dir / "roms/disks.zip"), bytes);
    EXPECT_EQ(contentTree(dir / "roms", true), wanted);
    EXPECT_EQ(before.missingFrom(ContentInventory(roots())), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(dir / "backup"));
}

// Rar archives are read, never written: a fix never chooses rar for a new
// set's container, also where rar sets are as many as the others.
TEST_F(FixSources, RarIsNeverTheKindAFixWrites) {
    struct Case {
        const char* what;
        std::function<void()> before;
        Tree roms;
    };
    const Case cases[] = {
        {"one rar set, one zip set, a new set",
         [&] {
             makeRar(dir / "roms/f1.rar", {{"f1.bin", F1}});
             makeZip(dir / "roms/f2.zip", {{"f2.bin", F2}});
             writeFile(dir / "add/f3.bin", F3);
         },
         contents({{"f1.rar/f1.bin", F1}, {"f2.zip/f2.bin", F2}, {"f3.zip/f3.bin", F3}})},
        {"rar sets only, a new set",
         [&] {
             makeRar(dir / "roms/f1.rar", {{"f1.bin", F1}});
             makeRar(dir / "roms/f2.rar", {{"f2.bin", F2}});
             writeFile(dir / "add/f3.bin", F3);
         },
         contents({{"f1.rar/f1.bin", F1}, {"f2.rar/f2.bin", F2}, {"f3.zip/f3.bin", F3}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        writeFile(dir / "dat.xml", "<mame>" + folderSetsXml() + "</mame>");
        c.before();
        fixAndCheck("");
        EXPECT_EQ(contentTree(dir / "roms", true), c.roms);
    }
}

// With "--ar" the add path's sources a set now holds go, but members can't be
// taken out of a rar: a rar some of whose members no set used stays as it
// is, with a warning and no failed change; one whose every member went into
// sets is removed whole.
TEST_F(FixSources, AnAddPathRarIsRemovedWholeOrLeftAsItIs) {
    struct Case {
        const char* what;
        Members rar;
        bool removed;
    };
    const Case cases[] = {
        {"one member used, one of no set", {{"f3.bin", F3}, {"x.bin", X}}, false},
        {"every member used", {{"f3.bin", F3}, {"g1.bin", G1}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        Tree wanted = makeOtherSets(".zip");
        fs::remove(dir / "roms/f3.zip");
        writeFile(dir / "dat.xml",
                  "<mame>" + folderSetsXml() + (c.removed ? machineXml("g", romXml("g1.bin", G1)) : "") + "</mame>");
        const auto bytes = readFile(makeRar(dir / "add/pack.rar", c.rar));
        EXPECT_EQ(fixAndCheck("--ar", true, true), std::vector<std::string>{});
        if (c.removed) wanted["g.zip/g1.bin"] = sha1Text(G1);
        EXPECT_EQ(contentTree(dir / "roms", true), wanted);
        if (c.removed) {
            EXPECT_FALSE(fs::exists(dir / "add/pack.rar"));
        } else {
            EXPECT_EQ(readFile(dir / "add/pack.rar"), bytes);
            const auto told = "warning: " + path("add/pack.rar") + " stays as it is";
            EXPECT_EQ(std::count_if(fixLog.begin(), fixLog.end(), [&](const auto& line) { return line.starts_with(told); }),
                      1)
                << told;
        }
    }
}

// A rar set that a fix must change (a rom to add, a member of no use or
// under a wrong name, a damaged member) can't be written: it is written anew
// in the kind a new set gets, its sound members carried over, and the rar
// goes to the backup path as it was, all in one fix. So does a rar of the
// set's content under a wrong name.
TEST_F(FixSources, ARarSetThatMustChangeIsWrittenAnewInTheKindOfANewSet) {
    struct Case {
        const char* what;
        std::string ext;  // of the other sets, empty for folders
        std::string rarFile;
        Members rar;
        std::function<void()> before;
        Tree roms;  // besides the other sets
        const char* passedOver;  // the member of the rar that fails its check
        bool complete = true;    // else g2.bin is missing
        std::string args{};
        // The member that fails its check is one no decoder at hand reads.
        bool undecodable = false;
    };
    const auto g2InAddPath = [&] { writeFile(dir / "add/g2.bin", G2); };
    const auto g2InH = [&](const std::string& ext) {
        return [this, ext] {
            const Members h{{"h1.bin", D1}, {"h2.bin", G2}};
            if (ext == ".7z") make7z(dir / "roms/h.7z", h);
            else makeZip(dir / "roms/h.zip", h);
        };
    };
    const Members g1Only{{"g1.bin", G1}}, withJunk{{"g1.bin", G1}, {"g2.bin", G2}, {"x.txt", X}};
    const Case cases[] = {
        {"zip predominates, a rom lacking, in the add path", ".zip", "g.rar", g1Only, g2InAddPath,
         contents({{"g.zip/g1.bin", G1}, {"g.zip/g2.bin", G2}}), nullptr},
        {"7z predominates, a rom lacking, in another set", ".7z", "g.rar", g1Only, g2InH(".7z"),
         contents({{"g.7z/g1.bin", G1}, {"g.7z/g2.bin", G2}, {"h.7z/h1.bin", D1}, {"h.7z/h2.bin", G2}}), nullptr},
        {"folders predominate, a rom lacking, in the add path", "", "g.rar", g1Only, g2InAddPath,
         contents({{"g/g1.bin", G1}, {"g/g2.bin", G2}}), nullptr},
        {"zip predominates, a member of no use", ".zip", "g.rar", withJunk, [] {},
         contents({{"g.zip/g1.bin", G1}, {"g.zip/g2.bin", G2}}), nullptr},
        {"zip predominates, a rom lacking, a member the unneeded mask keeps", ".zip", "g.rar",
         {{"g1.bin", G1}, {"readme.txt", X}}, g2InAddPath,
         contents({{"g.zip/g1.bin", G1}, {"g.zip/g2.bin", G2}, {"g.zip/readme.txt", X}}), nullptr, true,
         "--unneededmask '.*readme\\.txt'"},
        {"7z predominates, a member under a wrong name", ".7z", "g.rar", {{"g1.bin", G1}, {"old.bin", G2}}, [] {},
         contents({{"g.7z/g1.bin", G1}, {"g.7z/g2.bin", G2}}), nullptr},
        {"zip predominates, the rar under a wrong name", ".zip", "old.rar", {{"g1.bin", G1}, {"g2.bin", G2}}, [] {},
         contents({{"g.zip/g1.bin", G1}, {"g.zip/g2.bin", G2}}), nullptr},
        {"zip predominates, a damaged member, its sound copy in another set", ".zip", "g.rar", withJunk,
         g2InH(".zip"),
         contents({{"g.zip/g1.bin", G1}, {"g.zip/g2.bin", G2}, {"h.zip/h1.bin", D1}, {"h.zip/h2.bin", G2}}), "g2.bin"},
        {"folders predominate, a damaged member, its sound copy in the add path", "", "g.rar", withJunk, g2InAddPath,
         contents({{"g/g1.bin", G1}, {"g/g2.bin", G2}}), "g2.bin"},
        {"7z predominates, a damaged member, no sound copy", ".7z", "g.rar", withJunk, [] {},
         contents({{"g.7z/g1.bin", G1}}), "g2.bin", false},
        {"zip predominates, a member no decoder reads, its sound copy in the add path", ".zip", "g.rar", withJunk,
         g2InAddPath, contents({{"g.zip/g1.bin", G1}, {"g.zip/g2.bin", G2}}), "g2.bin", true, "", true},
        {"folders predominate, a member no decoder reads, its sound copy in another set", "", "g.rar", withJunk,
         g2InH(".zip"),
         contents({{"g/g1.bin", G1}, {"g/g2.bin", G2}, {"h.zip/h1.bin", D1}, {"h.zip/h2.bin", G2}}), "g2.bin", true,
         "", true},
        {"zip predominates, a member no decoder reads, its sound copy in the add path, the set's zip holding a file "
         "of no use",
         ".zip", "g.rar", withJunk,
         [&] {
             g2InAddPath();
             makeZip(dir / "roms/g.zip", {{"y.txt", D3}});
         },
         contents({{"g.zip/g1.bin", G1}, {"g.zip/g2.bin", G2}}), "g2.bin", true, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        Tree wanted = c.roms;
        wanted.merge(makeOtherSets(c.ext));
        const auto rarPath = dir / "roms" / c.rarFile;
        std::string rar;
        if (c.undecodable) {
            std::vector<RarMember> members;
            for (const auto& [name, data] : c.rar) {
                members.push_back({name, data});
                if (data != G2) continue;
                members.back().data = "packed";
                members.back().compressed = true;
                members.back().claimed = G2;
            }
            writeFile(rarPath, makeRar4(members));
            rar = readFile(rarPath);
        } else {
            rar = c.passedOver ? makeDamaged(rarPath, c.rar, G2) : readFile(makeRar(rarPath, c.rar));
        }
        c.before();
        writeFile(dir / "dat.xml", "<mame>" + setsXmlWithG() + "</mame>");
        const auto errors = fixAndCheck(c.args, c.complete);
        if (c.passedOver) expectPassedOver(errors, c.passedOver, "roms/" + c.rarFile);
        else EXPECT_EQ(errors, std::vector<std::string>{});
        EXPECT_EQ(contentTree(dir / "roms", true), wanted);
        EXPECT_EQ(readFile(dir / "backup" / c.rarFile), rar);
        const auto fixdat = parsed(dir / "bin/fixdats/dat.xml");
        if (c.complete) EXPECT_EQ(fixdat, "(none)");
        else EXPECT_NE(fixdat.find("name=\"g2.bin\""), std::string::npos) << fixdat;
    }
}

// A member of a rar set that no decoder at hand reads says nothing of its
// data: the set can't be written anew. That is an error and a failed change
// on every fix, and the rar stays as it was, alone.
TEST_F(FixSources, ARarSetWithAMemberThatCantBeDecodedStaysAsItWas) {
    // The set's container may exist already, holding a file of no use:
    // nothing of the rar is put into it.
    const std::pair<std::string, bool> cases[] = {{".zip", false}, {".zip", true}, {"", false}, {"", true}};
    for (const auto& [ext, containerThere] : cases) {
        SCOPED_TRACE((ext.empty() ? std::string("folders") : ext) + (containerThere ? ", the container there" : ""));
        reset();
        Tree wanted = makeOtherSets(ext);
        if (containerThere) {
            if (ext.empty()) makeFolder(dir / "roms/g", {{"y.txt", D3}});
            else makeZip(dir / "roms/g.zip", {{"y.txt", D3}});
        }
        std::optional<Tree> first;
        RarMember packed{"g2.bin", "packed"};
        packed.compressed = true;
        packed.claimed = G2;
        writeFile(dir / "roms/g.rar", makeRar4({{"g1.bin", G1}, packed, {"x.txt", X}}));
        const auto bytes = readFile(dir / "roms/g.rar");
        writeFile(dir / "dat.xml", "<mame>" + setsXmlWithG() + "</mame>");
        for (int run = 0; run < 2; ++run) {
            const auto fixed = runProgramIn(dir.path(), program, "scan --xml dat.xml --rp roms --bp backup --ap add -n --fix");
            EXPECT_EQ(fixed.code, 7) << fixed.out;
            EXPECT_EQ(errorLines(fixed.out),
                      (std::vector<std::string>{
                          "error: can't fix g: g2.bin in " + path("roms/g.rar") +
                              " can't be read due to unsupported method, and libarchive: Truncated RAR file data, "
                              "the set stays as it is",
                          "error: 1 of the fix's changes failed (see the error lines above); what they would have "
                          "changed stays where it was"}));
            EXPECT_EQ(readFile(dir / "roms/g.rar"), bytes);
            // The rar is compared by its bytes; nothing of it came anywhere else.
            auto roms = contentTree(dir / "roms", true);
            std::erase_if(roms, [](const auto& item) { return item.first.starts_with("g.rar"); });
            if (!containerThere) {
                EXPECT_EQ(roms, wanted);
                EXPECT_TRUE(fs::is_empty(dir / "backup"));
            }
            for (const auto& [place, sha1] : roms) EXPECT_NE(sha1, sha1Text(G1)) << place;
            // The second fix finds what the first left.
            if (first) {
                EXPECT_EQ(roms, *first);
            }
            first = roms;
        }
    }
}

// A set kept whole in a zip or 7z of its own under a wrong name is renamed
// and keeps its kind, whatever most sets are kept in; a loose rom of a
// one-rom set, under its own name or another, gets a new container of the
// kind most sets are kept in.
TEST_F(FixSources, ASetKeptWholeInItsOwnArchiveKeepsItsKind) {
    struct Case {
        const char* what;
        std::function<void()> before;
        const char* preferring;
        Tree roms;
    };
    const auto archive = [&](const std::string& file, const Members& members) {
        if (file.ends_with(".7z"))
            make7z(dir / "roms" / file, members);
        else
            makeZip(dir / "roms" / file, members);
    };
    const auto wholeG = [&](const std::string& file) { archive(file, {{"g1.bin", G1}, {"g2.bin", D1}}); };
    const auto zipsAndFolders = [&] {
        makeZip(dir / "roms/f1.zip", {{"f1.bin", F1}});
        makeZip(dir / "roms/f2.zip", {{"f2.bin", F2}});
        makeFolder(dir / "roms/f3", {{"f3.bin", F3}});
        makeFolder(dir / "roms/g", {{"g1.bin", G1}, {"g2.bin", D1}});
    };
    const Tree zipsAndFoldersFixed = contents({{"f1.zip/f1.bin", F1}, {"f2.zip/f2.bin", F2}, {"f3/f3.bin", F3},
                                               {"g/g1.bin", G1}, {"g/g2.bin", D1}, {"h/h.bin", D3}});
    const Case cases[] = {
        {"folders predominate, g whole in a zip, h loose under its name",
         [&] {
             makeFolderSets();
             wholeG("old.zip");
             writeFile(dir / "roms/h.bin", D3);
         },
         "not compressed machines",
         contents({{"f1/f1.bin", F1}, {"f2/f2.bin", F2}, {"f3/f3.bin", F3}, {"g.zip/g1.bin", G1},
                   {"g.zip/g2.bin", D1}, {"h/h.bin", D3}})},
        {"folders predominate, g whole in a 7z, h loose under another name",
         [&] {
             makeFolderSets();
             wholeG("old.7z");
             writeFile(dir / "roms/other.bin", D3);
         },
         "not compressed machines",
         contents({{"f1/f1.bin", F1}, {"f2/f2.bin", F2}, {"f3/f3.bin", F3}, {"g.7z/g1.bin", G1},
                   {"g.7z/g2.bin", D1}, {"h/h.bin", D3}})},
        {"7z predominates, g whole in a zip, h loose",
         [&] {
             makeOtherSets(".7z");
             wholeG("old.zip");
             writeFile(dir / "roms/h.bin", D3);
         },
         "7z archives",
         contents({{"f1.7z/f1.bin", F1}, {"f2.7z/f2.bin", F2}, {"f3.7z/f3.bin", F3}, {"g.zip/g1.bin", G1},
                   {"g.zip/g2.bin", D1}, {"h.7z/h.bin", D3}})},
        {"zip predominates, g whole in a 7z, h loose",
         [&] {
             makeOtherSets(".zip");
             wholeG("old.7z");
             writeFile(dir / "roms/h.bin", D3);
         },
         "zip (deflate) archives",
         contents({{"f1.zip/f1.bin", F1}, {"f2.zip/f2.bin", F2}, {"f3.zip/f3.bin", F3}, {"g.7z/g1.bin", G1},
                   {"g.7z/g2.bin", D1}, {"h.zip/h.bin", D3}})},
        // The loose rom is a set kept as a loose file, whatever its name:
        // folders and zips tie without it, folders win with it.
        {"as many sets in folders as in zips, h loose under its name",
         [&] {
             zipsAndFolders();
             writeFile(dir / "roms/h.bin", D3);
         },
         "not compressed machines", zipsAndFoldersFixed},
        {"as many sets in folders as in zips, h loose under another name",
         [&] {
             zipsAndFolders();
             writeFile(dir / "roms/other.bin", D3);
         },
         "not compressed machines", zipsAndFoldersFixed},
    };
    const std::string machines = folderSetsXml() +
                                 machineXml("g", romXml("g1.bin", G1) + romXml("g2.bin", D1)) +
                                 machineXml("h", romXml("h.bin", D3));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        writeFile(dir / "dat.xml", "<mame>" + machines + "</mame>");
        c.before();
        EXPECT_EQ(fixAndCheck(""), std::vector<std::string>{});
        EXPECT_TRUE(std::count(fixLog.begin(), fixLog.end(), std::string("info: preferring ") + c.preferring))
            << c.preferring;
        EXPECT_EQ(contentTree(dir / "roms", true), c.roms);
    }
}

// A one-rom set whose rom is named like the set, lying loose where folders
// predominate: the file stands where the set's folder goes. It moves into
// the folder, through a passing name; a fix stopped on the way (the file
// under its passing name, and the folder made or not) is completed by the
// next one.
TEST_F(FixSources, ALooseRomNamedLikeItsSetMovesIntoTheSetsFolder) {
    const std::string S1 = "the device rom, named like its set";
    struct Case {
        const char* what;
        std::function<void()> before;
    };
    const Case cases[] = {
        {"the file where the folder goes", [&] { writeFile(dir / "roms/s1", S1); }},
        {"stopped with the file under its passing name",
         [&] { writeFile(dir / "roms/s1.kavrin-rename", S1); }},
        {"stopped with the folder made",
         [&] {
             writeFile(dir / "roms/s1.kavrin-rename", S1);
             fs::create_directories(dir / "roms/s1");
         }},
    };
    for (const std::string mode : {"split", "nonmerged"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + mode);
            reset();
            makeFolder(dir / "roms/f1", {{"f1.bin", F1}});
            makeFolder(dir / "roms/f2", {{"f2.bin", F2}});
            writeFile(dir / "dat.xml", "<mame>" + machineXml("f1", romXml("f1.bin", F1)) +
                                           machineXml("f2", romXml("f2.bin", F2)) +
                                           machineXml("s1", romXml("s1", S1)) + "</mame>");
            c.before();
            EXPECT_EQ(fixAndCheck("--mode " + mode), std::vector<std::string>{});
            EXPECT_EQ(contentTree(dir / "roms", true),
                      contents({{"f1/f1.bin", F1}, {"f2/f2.bin", F2}, {"s1/s1", S1}}));
        }
    }
}

// Files named like their sets, loose in the rom path: a rom of a two-rom
// set named like it (a folder goes where the file stands), a loose copy
// named like a complete set's rom that two other sets need, and a file
// named like a one-rom set that holds something else while the set's rom
// lies in the add path. One fix settles each, in folder, zip and 7z
// collections: the rom steps aside under a passing name before the set's
// folder is made; any other file in the folder's way is set aside under
// its "_bak" name and goes where it was to go, to another set or to the
// backup path, never taking the new folder with it.
TEST_F(FixSources, FilesNamedLikeTheirSetsSettleInOneFix) {
    const std::string S2 = "s2's rom, named like its set", S2B = "s2's second rom";
    const std::string K = "the key rom";
    const std::string S1 = "s1's rom, in the add path", T1 = "t1's rom, in a file named like s1";
    struct Case {
        const char* what;
        std::string xml;
        std::function<void(const std::function<void(const std::string&, const Members&)>&)> before;
        std::function<Tree(const std::function<std::string(const std::string&, const std::string&)>&)> roms;
        std::set<std::string> backedUp;
        // Where folders predominate, when that differs: the file was set
        // aside under its "_bak" name before it was backed up.
        std::optional<std::set<std::string>> backedUpAmongFolders = std::nullopt;
    };
    const Case cases[] = {
        {"a two-rom set, one rom named like the set, the other loose beside it",
         machineXml("s2", romXml("s2", S2) + romXml("s2b.bin", S2B)),
         [&](const auto&) {
             writeFile(dir / "roms/s2", S2);
             writeFile(dir / "roms/s2b.bin", S2B);
         },
         [&](const auto& place) { return contents({{place("s2", "s2"), S2}, {place("s2", "s2b.bin"), S2B}}); },
         {}},
        {"a loose copy named like its set's rom, needed by two other sets",
         machineXml("s1", romXml("s1.key", K)) + machineXml("t1", romXml("t1.key", K)) +
             machineXml("t2", romXml("t2.key", K)),
         [&](const auto& set) {
             set("s1", {{"s1.key", K}});
             writeFile(dir / "roms/s1.key", K);
         },
         [&](const auto& place) {
             return contents({{place("s1", "s1.key"), K}, {place("t1", "t1.key"), K}, {place("t2", "t2.key"), K}});
         },
         {"s1.key"}},
        {"a file named like a one-rom set, holding no rom, the set's rom in the add path",
         machineXml("s1", romXml("s1.bin", S1)),
         [&](const auto&) {
             writeFile(dir / "roms/s1", X);
             writeFile(dir / "add/s1.bin", S1);
         },
         [&](const auto& place) { return contents({{place("s1", "s1.bin"), S1}}); },
         {"s1"},
         std::set<std::string>{"s1_bak"}},
        {"a file named like a one-rom set, holding the rom of a set fixed after it",
         machineXml("s1", romXml("s1.bin", S1)) + machineXml("t1", romXml("t1.bin", T1)),
         [&](const auto&) {
             writeFile(dir / "roms/s1", T1);
             writeFile(dir / "add/s1.bin", S1);
         },
         [&](const auto& place) { return contents({{place("s1", "s1.bin"), S1}, {place("t1", "t1.bin"), T1}}); },
         {}},
        {"a file named like a one-rom set, holding a rom two other sets need",
         machineXml("a0", romXml("a0.bin", T1)) + machineXml("s1", romXml("s1.bin", S1)) +
             machineXml("t1", romXml("t1.bin", T1)),
         [&](const auto&) {
             writeFile(dir / "roms/s1", T1);
             writeFile(dir / "add/s1.bin", S1);
         },
         [&](const auto& place) {
             return contents({{place("a0", "a0.bin"), T1}, {place("s1", "s1.bin"), S1}, {place("t1", "t1.bin"), T1}});
         },
         {"s1"},
         std::set<std::string>{"s1_bak"}},
    };
    for (const std::string ext : {"", ".zip", ".7z"}) {
        for (const std::string mode : {"split", "nonmerged"}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.what) + ", " + (ext.empty() ? "folders" : ext) + ", " + mode);
                reset();
                auto set = [&](const std::string& name, const Members& members) {
                    if (ext == ".zip") makeZip(dir / "roms" / (name + ".zip"), members);
                    else if (ext == ".7z") make7z(dir / "roms" / (name + ".7z"), members);
                    else makeFolder(dir / "roms" / name, members);
                };
                auto place = [&](const std::string& set, const std::string& member) {
                    return set + ext + "/" + member;
                };
                set("f1", {{"f1.bin", F1}});
                set("f2", {{"f2.bin", F2}});
                set("f3", {{"f3.bin", F3}});
                writeFile(dir / "dat.xml", "<mame>" + folderSetsXml() + c.xml + "</mame>");
                c.before(set);
                EXPECT_EQ(fixAndCheck("--mode " + mode), std::vector<std::string>{});
                auto wanted = c.roms(place);
                for (const auto& name : {"f1", "f2", "f3"})
                    wanted[place(name, std::string(name) + ".bin")] = sha1Text(name == std::string("f1") ? F1
                                                                               : name == std::string("f2") ? F2
                                                                                                           : F3);
                EXPECT_EQ(contentTree(dir / "roms", true), wanted);
                std::set<std::string> backedUp;
                for (const auto& entry : fs::recursive_directory_iterator(dir / "backup"))
                    backedUp.insert(entry.path().lexically_relative(dir / "backup").string());
                EXPECT_EQ(backedUp, ext.empty() && c.backedUpAmongFolders ? *c.backedUpAmongFolders : c.backedUp);
            }
        }
    }
}

// A loose file of no set that the scan named as the source of an item, where
// the fix took the item from another place (the set's whole copy under a
// wrong name): nothing waits for the file any more. The first fix backs it
// up and removes it, and a second fix is idle. With two rom paths, a set
// complete in the second and a file named like it in the first; and in a
// family of sets laid loose in nonmerged mode beside a clone's whole copy.
TEST_F(FixSources, ALooseSourceOfNoUseLeftByTheFixGoesInTheSameFix) {
    const std::string K = "the key all three sets need", A1 = "s1's own rom", A2 = "s2's own rom",
                      A3 = "s3's own rom";
    const std::string P1 = "the parent's rom its clones share", P2 = "the parent's own rom",
                      C1 = "the first clone's own rom", C2 = "the second clone's own rom";
    struct Case {
        const char* what;
        std::string xml, romPaths, mode;
        std::function<void()> before;
        Tree roms;
        std::set<std::string> backedUp;
    };
    const std::string merged = "merge=\"p1.bin\"", clone = "cloneof=\"p\" romof=\"p\"";
    const Case cases[] = {
        {"three sets that need one key, a loose copy of it named like the first, two rom paths",
         machineXml("s1", romXml("s1.key", K) + romXml("s1a.bin", A1)) +
             machineXml("s2", romXml("s1.key", K) + romXml("s2a.bin", A2)) +
             machineXml("s3", romXml("s1.key", K) + romXml("s3a.bin", A3)),
         "roms roms2", "split",
         [&] {
             makeFolder(dir / "roms2/s1", {{"s1.key", K}, {"s1a.bin", A1}});
             writeFile(dir / "roms/s1.key", K);
             makeZip(dir / "roms/s2.zip", {{"s1.key", K}});
             makeFolder(dir / "roms/s3 (1)", {{"s1.key", K}, {"s3a.bin", A3}});
         },
         contents({{"s2.zip/s1.key", K}, {"s3/s1.key", K}, {"s3/s3a.bin", A3}}),
         {"s1.key", "s3 (1)", "s3 (1)/s1.key", "s3 (1)/s3a.bin"}},
        {"a family laid loose in nonmerged mode, a clone's whole copy under a wrong name",
         machineXml("p", romXml("p1.bin", P1) + romXml("p2.bin", P2)) +
             machineXml("c1", romXml("p1.bin", P1, merged) + romXml("c1a.bin", C1), clone) +
             machineXml("c2", romXml("p1.bin", P1, merged) + romXml("c2a.bin", C2), clone),
         "roms", "nonmerged",
         [&] {
             for (const auto& [name, content] : {std::pair{"p1.bin", P1}, {"p2.bin", P2}, {"c1a.bin", C1},
                                                 {"c2a.bin", C2}})
                 writeFile(dir / "roms" / name, content);
             makeZip(dir / "roms/old c1.zip", {{"p1.bin", P1}, {"c1a.bin", C1}});
         },
         contents({{"p.zip/p1.bin", P1}, {"p.zip/p2.bin", P2}, {"c1.zip/p1.bin", P1}, {"c1.zip/c1a.bin", C1},
                   {"c2.zip/p1.bin", P1}, {"c2.zip/c2a.bin", C2}}),
         {"c1a.bin", "old c1.zip", "p1.bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        fs::remove_all(dir / "roms2");
        fs::create_directories(dir / "roms2");
        writeFile(dir / "dat.xml", "<mame>" + c.xml + "</mame>");
        c.before();
        auto paths = roots();
        paths.push_back(dir / "roms2");
        const ContentInventory before(paths);
        const std::string scan = "scan --xml dat.xml --rp " + c.romPaths + " --bp backup --ap add --mode " + c.mode +
                                 " -n --fix";
        const auto fixed = kavrin(scan);
        EXPECT_EQ(errorLines(fixed.out), std::vector<std::string>{});
        EXPECT_EQ(before.missingFrom(ContentInventory(paths)), std::vector<std::string>{});
        EXPECT_EQ(contentTree(dir / "roms", true), c.roms);
        std::set<std::string> backedUp;
        for (const auto& entry : fs::recursive_directory_iterator(dir / "backup"))
            backedUp.insert(entry.path().lexically_relative(dir / "backup").string());
        EXPECT_EQ(backedUp, c.backedUp);

        const auto roms = contentTree(dir / "roms", true), backup = contentTree(dir / "backup", true);
        const auto again = kavrin(scan);
        EXPECT_EQ(errorLines(again.out), std::vector<std::string>{});
        EXPECT_EQ(contentTree(dir / "roms", true), roms) << "a second fix changed the rom path";
        EXPECT_EQ(contentTree(dir / "backup", true), backup) << "a second fix backed up more";
    }
}

// With "-s" a scan reads every member, and finds a member of a set's own
// archive whose data fails its CRC (its record right): the member is no rom
// of the set, and its sound copy lies elsewhere (loose in the add path, in
// another set, in a rar of the add path), or two sets each hold the other's
// sound rom beside their own damaged one. The archive goes to the backup path
// whole, as it was, before the damaged member leaves it; the set then holds
// exactly its roms, and a second fix changes nothing. Also where the backup
// path holds an archive of that name already.
TEST_F(FixSources, ADamagedMemberOfTheSetsOwnArchiveGoesToTheBackupWithIt) {
    struct Case {
        const char* what;
        std::string ext;
        std::function<void()> before;  // lays the sound copies
        bool crossed = false;          // h's own archive holds g2's sound copy, and g's h1's
        bool olderBackup = false;
    };
    const auto archive = [&](const fs::path& file, const Members& members) {
        if (file.extension() == ".7z") make7z(file, members);
        else if (file.extension() == ".rar") makeRar(file, members);
        else makeZip(file, members);
    };
    const Case cases[] = {
        {"zip, the sound copy loose in the add path", ".zip", [&] { writeFile(dir / "add/g2.bin", G2); }},
        {"7z, the sound copy loose in the add path", ".7z", [&] { writeFile(dir / "add/g2.bin", G2); }},
        {"zip, the sound copy in another set's zip", ".zip",
         [&] { archive(dir / "roms/h.zip", {{"h1.bin", D1}, {"h2.bin", G2}}); }},
        {"7z, the sound copy in a rar of the add path", ".7z",
         [&] { archive(dir / "add/pack.rar", {{"g2.bin", G2}, {"x.bin", X}}); }},
        {"zip, two sets each holding the other's sound rom", ".zip", [] {}, true},
        {"7z, two sets each holding the other's sound rom", ".7z", [] {}, true},
        {"zip, an older backup of the archive's name", ".zip", [&] { writeFile(dir / "add/g2.bin", G2); }, false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        Tree wanted = makeOtherSets(c.ext);
        std::string xml = folderSetsXml() + machineXml("g", romXml("g1.bin", G1) + romXml("g2.bin", G2));
        std::map<std::string, std::string> bytes;
        if (c.crossed) {
            // h needs g1's content as h2.bin, g needs h1's as g2.bin: each
            // set's archive holds its second rom damaged.
            xml = folderSetsXml() + machineXml("g", romXml("g1.bin", G1) + romXml("g2.bin", D1)) +
                  machineXml("h", romXml("h1.bin", D1) + romXml("h2.bin", G1));
            bytes["g" + c.ext] = makeDamaged(dir / "roms" / ("g" + c.ext), {{"g1.bin", G1}, {"g2.bin", D1}}, D1);
            bytes["h" + c.ext] = makeDamaged(dir / "roms" / ("h" + c.ext), {{"h1.bin", D1}, {"h2.bin", G1}}, G1);
            wanted.merge(contents({{"g" + c.ext + "/g1.bin", G1}, {"g" + c.ext + "/g2.bin", D1},
                                   {"h" + c.ext + "/h1.bin", D1}, {"h" + c.ext + "/h2.bin", G1}}));
        } else {
            bytes["g" + c.ext] = makeDamaged(dir / "roms" / ("g" + c.ext), {{"g1.bin", G1}, {"g2.bin", G2}}, G2);
            wanted.merge(contents({{"g" + c.ext + "/g1.bin", G1}, {"g" + c.ext + "/g2.bin", G2}}));
        }
        c.before();
        if (fs::exists(dir / "roms/h.zip")) {
            xml += machineXml("h", romXml("h1.bin", D1) + romXml("h2.bin", G2));
            wanted.merge(contents({{"h.zip/h1.bin", D1}, {"h.zip/h2.bin", G2}}));
        }
        writeFile(dir / "dat.xml", "<mame>" + xml + "</mame>");
        std::string older;
        if (c.olderBackup) older = readFile(makeZip(dir / "backup/g.zip", {{"g1.bin", X}}));
        const auto errors = fixAndCheck("-s", true, true);
        EXPECT_EQ(contentTree(dir / "roms", true), wanted);
        // Each damaged archive lies in the backup path as it was.
        std::set<std::string> backedUp;
        for (const auto& entry : fs::recursive_directory_iterator(dir / "backup")) {
            const auto name = entry.path().lexically_relative(dir / "backup").string();
            backedUp.insert(name);
            if (bytes.count(name) && !c.olderBackup) {
                EXPECT_EQ(readFile(entry.path()), bytes[name]) << name;
            }
            if (c.olderBackup && name != "g.zip") {
                EXPECT_EQ(readFile(entry.path()), bytes["g.zip"]) << name;
            }
        }
        std::set<std::string> expected;
        for (const auto& [name, data] : bytes) expected.insert(name);
        if (c.olderBackup) {
            expected = {"g.zip", "g.zip_" + sha1Text(bytes["g.zip"]) + ".zip"};
            EXPECT_EQ(readFile(dir / "backup/g.zip"), older);
        }
        EXPECT_EQ(backedUp, expected);
        // The scan that precedes the fix tells the damage it met, and nothing fails.
        for (const auto& error : errors) EXPECT_NE(error.find("CRC"), std::string::npos) << error;
    }
}

// With "-s", damaged members of a set's own archive that no sound copy
// replaces, or not all of them: two damaged members and one sound copy,
// one damaged member while the archive takes another rom from the add
// path, a sound copy in a rar set while the set takes another rom, and a
// zip, a 7z and a rar each with one damaged member and nothing else to do.
// One fix settles each: every damaged member leaves its archive, which is
// in the backup path once, as it was; a rom with no sound copy is missing
// and listed in the fixdat; the damage is a warning, no failed change, and
// the second fix is idle.
TEST_F(FixSources, DamagedMembersWithoutASoundCopySettleInOneFix) {
    const std::string G3 = "g's third rom, damaged too", A3 = "g's third rom, only in the add path";
    struct Case {
        const char* what;
        std::string ext;                               // of the damaged sets
        std::vector<std::pair<std::string, Members>> damagedSets;  // set name, members (the first sound)
        std::string xml;
        std::function<void()> before;
        Tree wanted;                                   // beyond f1 to f3
        std::vector<std::string> lacking;              // listed in the fixdat
    };
    const auto g = [&](const std::string& third) {
        return machineXml("g", romXml("g1.bin", G1) + romXml("g2.bin", G2) + romXml("g3.bin", third));
    };
    const Case cases[] = {
        {"zip, two damaged members, a sound copy of one in the add path", ".zip",
         {{"g", {{"g1.bin", G1}, {"g2.bin", G2}, {"g3.bin", G3}}}}, g(G3),
         [&] { writeFile(dir / "add/g2.bin", G2); },
         contents({{"g.zip/g1.bin", G1}, {"g.zip/g2.bin", G2}}), {"g3.bin"}},
        {"7z, two damaged members, a sound copy of one in the add path", ".7z",
         {{"g", {{"g1.bin", G1}, {"g2.bin", G2}, {"g3.bin", G3}}}}, g(G3),
         [&] { writeFile(dir / "add/g2.bin", G2); },
         contents({{"g.7z/g1.bin", G1}, {"g.7z/g2.bin", G2}}), {"g3.bin"}},
        {"zip, no sound copy, another rom from the add path", ".zip", {{"g", {{"g1.bin", G1}, {"g2.bin", G2}}}},
         g(A3), [&] { writeFile(dir / "add/g3.bin", A3); },
         contents({{"g.zip/g1.bin", G1}, {"g.zip/g3.bin", A3}}), {"g2.bin"}},
        {"zip, the sound copy in a rar set, another rom from the add path", ".zip",
         {{"g", {{"g1.bin", G1}, {"g2.bin", G2}}}}, g(A3) + machineXml("h", romXml("h1.bin", G2)),
         [&] {
             makeRar(dir / "roms/h.rar", {{"h1.bin", G2}});
             writeFile(dir / "add/g3.bin", A3);
         },
         contents({{"g.zip/g1.bin", G1}, {"g.zip/g2.bin", G2}, {"g.zip/g3.bin", A3}, {"h.rar/h1.bin", G2}}), {}},
        {"a zip, a 7z and a rar, each with a damaged member and no sound copy", "",
         {{"a.zip", {{"a1.bin", G1}, {"a2.bin", G2}}}, {"b.7z", {{"b1.bin", D1}, {"b2.bin", D2}}},
          {"c.rar", {{"c1.bin", D3}, {"c2.bin", G3}}}},
         machineXml("a", romXml("a1.bin", G1) + romXml("a2.bin", G2)) +
             machineXml("b", romXml("b1.bin", D1) + romXml("b2.bin", D2)) +
             machineXml("c", romXml("c1.bin", D3) + romXml("c2.bin", G3)),
         [] {},
         // The rar can't be written: its set is written anew as a new set is.
         contents({{"a.zip/a1.bin", G1}, {"b.7z/b1.bin", D1}, {"c.zip/c1.bin", D3}}), {"a2.bin", "b2.bin", "c2.bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        Tree wanted = makeOtherSets(".zip");
        wanted.merge(Tree(c.wanted));
        std::map<std::string, std::string> bytes;
        for (const auto& [name, members] : c.damagedSets) {
            const auto file = name.find('.') == std::string::npos ? name + c.ext : name;
            std::vector<std::string> damaged;
            for (std::size_t i = 1; i < members.size(); ++i) damaged.push_back(members[i].second);
            // The first damaged member by makeDamaged, the others flipped alike.
            bytes[file] = makeDamaged(dir / "roms" / file, members, damaged.front());
            for (std::size_t i = 1; i < damaged.size(); ++i) {
                auto data = bytes[file];
                const auto at = data.find(damaged[i]);
                ASSERT_NE(at, std::string::npos);
                data[at + damaged[i].size() / 2] ^= 0x20;
                writeFile(dir / "roms" / file, data);
                bytes[file] = data;
            }
        }
        c.before();
        writeFile(dir / "dat.xml", "<mame>" + folderSetsXml() + c.xml + "</mame>");
        const auto errors = fixAndCheck("-s", c.lacking.empty(), true);
        EXPECT_EQ(errors, std::vector<std::string>{});
        EXPECT_EQ(contentTree(dir / "roms", true), wanted);
        // Each damaged archive lies in the backup path once, as it was.
        std::map<std::string, std::string> backedUp;
        for (const auto& entry : fs::recursive_directory_iterator(dir / "backup"))
            backedUp[entry.path().lexically_relative(dir / "backup").string()] = readFile(entry.path());
        EXPECT_EQ(backedUp, bytes);
        const auto fixdat = parsed(dir / "bin/fixdats/dat.xml");
        for (const auto& rom : c.lacking) EXPECT_NE(fixdat.find("name=\"" + rom + "\""), std::string::npos) << fixdat;
    }
}

// A file that bears a set's archive name (zip, 7z or rar) but is no readable
// archive (junk bytes, an archive cut short) is no set: the scan tells it
// with a warning, and one fix backs the file up whole, as it was, and
// removes it, with a warning and no failed change; the next run is quiet.
// The set's rom, where it lies in the add path or in another set, is put
// into a new container of the kind most sets are kept in, not the junk
// file's; with no source the set is missing, and a set complete beside the
// file stays as it is.
TEST_F(FixSources, AnUnreadableFileBearingASetsArchiveNameGivesWay) {
    const std::string S1 = "s1's rom, to be put into s1";
    enum class Source { AddPath, OtherSet, Nowhere, CompleteBeside };
    const std::pair<Source, const char*> sources[] = {
        {Source::AddPath, "the rom in the add path"}, {Source::OtherSet, "the rom in another set"},
        {Source::Nowhere, "no source"}, {Source::CompleteBeside, "the set complete beside it"}};
    const std::pair<const char*, std::function<std::string(const fs::path&)>> unreadables[] = {
        {"junk bytes", [&](const fs::path& file) {
             writeFile(file, std::string(300, '\x5a') + X);
             return readFile(file);
         }},
        {"an archive cut short", [&](const fs::path& file) {
             const Members members{{"s1.bin", S1}, {"x.bin", X + X + X}};
             if (file.extension() == ".7z") make7z(file, members);
             else if (file.extension() == ".rar") makeRar(file, members);
             else makeZip(file, members);
             auto bytes = readFile(file);
             // A rar's members follow one another: cut inside the first one's header.
             bytes.resize(file.extension() == ".rar" ? 30 : bytes.size() / 2);
             writeFile(file, bytes);
             return bytes;
         }}};
    // The unreadable file's extension, and the kinds most sets are kept in
    // (empty for folders): its own, where it can be, and another.
    const std::pair<std::string, std::vector<std::string>> kinds[] = {
        {".zip", {".zip", ""}}, {".7z", {".7z", ".zip"}}, {".rar", {".zip", ""}}};
    const auto set = [&](const std::string& ext, const std::string& name, const Members& members) {
        if (ext == ".7z") make7z(dir / "roms" / (name + ext), members);
        else if (ext == ".zip") makeZip(dir / "roms" / (name + ext), members);
        else makeFolder(dir / "roms" / name, members);
        return (ext.empty() ? name + "/" : name + ext + "/") + members.front().first;
    };
    for (const auto& [ext, predominants] : kinds) {
        for (const auto& predominant : predominants) {
            for (const auto& [unreadable, make] : unreadables) {
                for (const auto& [source, sourceName] : sources) {
                    // A set complete beside the file needs a kind of its own.
                    if (source == Source::CompleteBeside && predominant == ext) continue;
                    SCOPED_TRACE(ext + ", " + (predominant.empty() ? "folders" : predominant) + " predominate, " +
                                 unreadable + ", " + sourceName);
                    reset();
                    Tree wanted = makeOtherSets(predominant);
                    std::string xml = folderSetsXml() + machineXml("s1", romXml("s1.bin", S1));
                    if (source == Source::AddPath) writeFile(dir / "add/s1.bin", S1);
                    if (source == Source::OtherSet) {
                        xml += machineXml("h", romXml("h1.bin", S1));
                        wanted[set(predominant, "h", {{"h1.bin", S1}})] = sha1Text(S1);
                    }
                    const auto s1Place = set(predominant, "s1", {{"s1.bin", S1}});
                    if (source != Source::CompleteBeside) fs::remove_all(dir / "roms" / fs::path(s1Place).parent_path());
                    writeFile(dir / "dat.xml", "<mame>" + xml + "</mame>");
                    const auto bytes = make(dir / "roms" / ("s1" + ext));
                    EXPECT_EQ(fixAndCheck("", source != Source::Nowhere, true), std::vector<std::string>{});
                    const auto told = "warning: " + path("roms/s1" + ext) + " can't be read as an archive";
                    EXPECT_TRUE(std::any_of(fixLog.begin(), fixLog.end(),
                                            [&](const auto& line) { return line.starts_with(told); }))
                        << told;
                    if (source != Source::Nowhere) wanted[s1Place] = sha1Text(S1);
                    EXPECT_EQ(contentTree(dir / "roms", true), wanted);
                    std::set<std::string> backup;
                    for (const auto& entry : fs::recursive_directory_iterator(dir / "backup"))
                        backup.insert(entry.path().lexically_relative(dir / "backup").string());
                    EXPECT_EQ(backup, std::set<std::string>{"s1" + ext});
                    EXPECT_EQ(readFile(dir / "backup" / ("s1" + ext)), bytes);
                    if (source == Source::Nowhere) {
                        EXPECT_NE(parsed(dir / "bin/scans/dat.xml").find("type=\"missing\" media=\"rom\" name=\"s1.bin\""),
                                  std::string::npos)
                            << parsed(dir / "bin/scans/dat.xml");
                    }
                }
            }
        }
    }
}

// Several archives of no set hold a missing rom; the one first in path
// order is the slowest to look at (thousands of members), so the tasks of
// the scan finish in another order. The source a scan names, and so what a
// fix takes first, is the first in path order, run after run.
TEST_F(FixSources, TheSourceAScanNamesDoesNotFollowWhichTaskEndsFirst) {
    reset();
    writeFile(dir / "dat.xml", "<mame>" + machineXml("f1", romXml("f1.bin", F1)) +
                                   machineXml("g", romXml("g1.bin", G1) + romXml("g2.bin", G2)) + "</mame>");
    makeZip(dir / "roms/f1.zip", {{"f1.bin", F1}});
    makeZip(dir / "roms/g.zip", {{"g1.bin", G1}});
    Members many{{"g2.bin", G2}};
    for (int i = 0; i < 4000; ++i) many.emplace_back("pad" + std::to_string(i) + ".bin", "pad " + std::to_string(i));
    makeZip(dir / "roms/junk00.zip", many);
    for (int i = 1; i < 12; ++i)
        makeZip(dir / "roms" / fmt::format("junk{:02}.zip", i), {{"x.bin", X + std::to_string(i)}, {"g2.bin", G2}});
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const auto scanned = runProgramIn(dir.path(), program, "scan --xml dat.xml --rp roms --bp backup -n");
        ASSERT_EQ(scanned.code, 0) << scanned.out;
        const auto result = readFile(dir / "bin/scans/dat.xml");
        const auto at = result.find("fixable missing");
        ASSERT_NE(at, std::string::npos) << result;
        const auto line = result.substr(at, result.find('\n', at) - at);
        EXPECT_NE(line.find("junk00.zip"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace kavrin::test
