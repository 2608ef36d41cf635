#pragma once
// A generated collection as most users keep one: in one rom path, sets as
// plain folders (the most), zip and 7z archives and loose files, beside an
// add path; some sets only in the add path, some nowhere, and one set in
// twelve with a defect (a rom missing, wrong-named, damaged, in a sub-folder
// or in a folder of no set; a file of no use; the set under a wrong name).
// A few sets' roms are first found in an archive member whose data fails
// its CRC (in an archive of no set, or in a whole copy of the set, zip, 7z
// or folder, under a wrong name), and a few sets' disk images in a zip
// member that fails its CRC; each has a sound copy in the add path, in
// another archive of no set, or (roms only) as another set's rom under
// another name. A few one-rom sets, and a few two-rom sets, have a rom
// named like the set, lying loose with the set's other rom beside it.
// Folders predominate, or zip or 7z archives, as the caller asks.
// Parents and clones share roms, so that split and nonmerged sets differ.
// Header only, with the engine's archive writers: the end-to-end tests and
// the fix benchmark both use it.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/archives/archive_bit7z.h"
#include "foundation/archives/archive_entry_chd.h"
#include "foundation/archives/archive_zip.h"
#include "foundation/common/hash.h"

namespace kavrin::test {

struct MixedCollection {
    std::string datXml;
    // Sets some rom of which no input holds: no fix can complete them.
    std::set<std::string> incomplete;
    // How many sets each kind of storage got ("folder", "zip", "7z", "loose",
    // "add", "nowhere"); sets made only to hold another set's rom count as
    // "holder".
    std::map<std::string, int> kinds;
    // Archives with a member whose data fails its CRC, relative to root.
    std::set<std::string> damagedArchives;
    // Sets' own archives with such a member (made on request), relative to
    // root: a scan that reads every member ("-s") finds the damage.
    std::set<std::string> ownDamagedArchives;
};

namespace mixed {

struct Rom {
    std::string name;
    std::string content;
    bool merged = false;  // the parent's rom, in a clone
};

inline std::string romContent(int set, int rom) {
    std::string text = fmt::format("set {} rom {} ", set, rom);
    text.resize(48 + (set * 7 + rom * 13) % 160, static_cast<char>('a' + rom));
    return text;
}

inline void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// Members (name, content) packed from staged files into a zip or a 7z;
// with `damaged`, stored, and one byte of that content changed afterwards,
// so that its member's data fails its CRC.
inline bool pack(const std::filesystem::path& archivePath, const std::vector<std::pair<std::string, std::string>>& members,
                 const std::filesystem::path& stage, const Logger& logger, const std::string& damaged = {}) {
    namespace fs = std::filesystem;
    static int staged = 0;
    std::vector<AddPair> items;
    const auto folder = stage / std::to_string(staged++);
    for (const auto& [name, content] : members) {
        writeBytes(folder / name, content);
        items.emplace_back(folder / name, name);
    }
    fs::create_directories(archivePath.parent_path());
    bool packed;
    if (archivePath.extension() == ".7z") {
        ArchiveBit7z archive(archivePath, logger);
        if (!damaged.empty()) archive.setCompressionLevel("store");
        packed = archive.addFiles(items);
    } else {
        ArchiveZip archive(archivePath, logger);
        if (!damaged.empty()) archive.setCompressionLevel("store");
        packed = archive.addFiles(items);
    }
    if (!packed || damaged.empty()) return packed;
    std::string bytes;
    {
        std::ifstream in(archivePath, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto at = bytes.find(damaged);
    if (at == std::string::npos) return false;
    bytes[at + damaged.size() / 2] ^= 0x20;
    writeBytes(archivePath, bytes);
    return true;
}

}  // namespace mixed

// Writes root/roms, root/add and root/dat.xml for `sets` sets, stored as
// split (or nonmerged) sets; answers the datfile and what no fix can mend.
// False in `ok` when an archive could not be written. `chd`, the bytes of
// a CHD image, gives a few sets that disk; without it no set has disks.
// `predominant` ("folder", "zip" or "7z") is the kind most sets are kept in.
// With `ownDamage`, a few sets kept in a zip or 7z of their own hold their
// last rom damaged (its record right), its sound copy in the add path or in
// a set of its own.
inline MixedCollection writeMixedCollection(const std::filesystem::path& root, int sets, bool nonmerged,
                                            const Logger& logger, bool& ok, const std::string& chd = {},
                                            const std::string& predominant = "folder", bool ownDamage = false) {
    namespace fs = std::filesystem;
    using mixed::Rom;
    ok = true;
    MixedCollection out;
    const auto roms = root / "roms", add = root / "add", stage = root / "stage-mixed";
    fs::create_directories(roms);
    fs::create_directories(add);
    std::vector<std::pair<std::string, std::string>> addPack;  // one zip of the add path
    std::set<std::string> available;                          // contents some input holds
    std::vector<std::vector<Rom>> romsOf(sets);
    std::string xml = "<mame build=\"mixed\">\n";
    // Where a damaged first source lies ("junk": an archive of no set,
    // "copy": a whole copy of the set under a wrong name, "disk": the set's
    // disk image in an archive of no set), its kind, and where the sound
    // copy lies ("add": the add path, "spare": another archive of no set,
    // "set": a set of its own that needs the content under another name).
    struct Damage {
        const char* where;
        const char* kind;
        const char* sound;
    };
    static const Damage damages[] = {
        {"junk", "zip", "add"},   {"copy", "zip", "add"},     {"copy", "7z", "spare"}, {"junk", "7z", "spare"},
        {"copy", "folder", "add"}, {"disk", "zip", "add"},     {"copy", "zip", "spare"}, {"disk", "zip", "spare"},
        {"copy", "7z", "add"},    {"junk", "zip", "set"},     {"copy", "7z", "set"},    {"junk", "7z", "set"},
        {"copy", "zip", "set"},   {"copy", "folder", "set"}};
    int damageCount = 0, holderCount = 0;
    // The kinds sound sets are kept in, the predominant first.
    std::vector<std::string> setKinds{predominant};
    for (const char* other : {"folder", "zip", "7z"})
        if (other != predominant) setKinds.emplace_back(other);

    for (int i = 0; i < sets; ++i) {
        const auto name = fmt::format("m{:03d}", i);
        const bool clone = i % 6 == 1;
        const bool defective = i % 12 == 5;
        // A one-rom or a two-rom set whose first rom bears the set's name,
        // lying loose.
        const bool namedLikeSet = i % 24 == 9 || i % 24 == 4;
        // Its last rom, or its disk, also found damaged: in an archive of
        // no set, or in a whole copy of the set under a wrong name.
        const bool damagedFirst = !defective && !namedLikeSet && (i % 10 == 3 || i % 20 == 7);
        Damage damage{"", "", ""};
        if (damagedFirst) damage = damages[damageCount++ % std::size(damages)];
        if (std::string(damage.where) == "disk" && chd.empty()) damage.where = "junk";
        const bool damagedDisk = std::string(damage.where) == "disk";
        auto& list = romsOf[i];
        if (clone) list.push_back({romsOf[i - 1].front().name, romsOf[i - 1].front().content, true});
        for (int r = 0; r < 1 + i % 3; ++r)
            list.push_back(
                {namedLikeSet && r == 0 ? name : fmt::format("{}_{}.bin", name, r), mixed::romContent(i, r)});
        xml += fmt::format("<machine name=\"{}\"{}><description>{}</description>", name,
                           clone ? fmt::format(" cloneof=\"m{:03d}\" romof=\"m{:03d}\"", i - 1, i - 1) : "", name);
        for (const auto& rom : list)
            xml += fmt::format("<rom name=\"{}\" size=\"{}\" crc=\"{}\" sha1=\"{}\"{}/>", rom.name, rom.content.size(),
                               hashTextOfBytes<HashCRC32>(rom.content), hashTextOfBytes<HashSHA1>(rom.content),
                               rom.merged ? fmt::format(" merge=\"{}\"", rom.name) : "");
        if (damagedDisk) xml += fmt::format("<disk name=\"{}hd\" sha1=\"{}\"/>", name, chdHeaderSha1(chd));
        xml += "</machine>\n";

        // What the set holds in this mode; the defect touches its last rom,
        // which is its own.
        std::vector<std::pair<std::string, std::string>> held;
        for (const auto& rom : list)
            if (nonmerged || !rom.merged) held.emplace_back(rom.name, rom.content);
        const int j = i / 12;
        const int defect = defective ? j % 8 : -1;
        static const char* const storages[] = {"folder", "zip", "7z", "loose"};
        const int spread = (i * 37) % 100;
        std::string kind = defective                ? storages[(j + j / 8) % 4]
                           : spread < 45             ? setKinds[0]
                           : spread < 65             ? setKinds[1]
                           : spread < 80             ? setKinds[2]
                           : spread < 90             ? "loose"
                           : spread < 95             ? "add"
                                                     : "nowhere";
        if (namedLikeSet) kind = "loose";
        const bool wrongNamedCopy = std::string(damage.where) == "copy";
        if (wrongNamedCopy) kind = damage.kind;
        ++out.kinds[kind];
        const bool damagedOwn = ownDamage && !defective && !damagedFirst && (kind == "zip" || kind == "7z") &&
                                i % 5 == 2;

        auto& last = held.back();
        const auto right = last;
        std::vector<std::pair<std::string, std::string>> elsewhere;  // loose files beside the sets
        std::string setName = name;
        switch (defect) {
        case 0:  // missing, a loose file of the add path supplies it
            mixed::writeBytes(add / (right.first + ".dat"), right.second);
            held.pop_back();
            break;
        case 1:  // under a wrong name
            last.first = "wrong_" + right.first;
            break;
        case 2:  // damaged; the add path's zip has it
            last.second = "damaged " + right.first;
            addPack.push_back(right);
            break;
        case 3:  // a file of no use beside it
            held.emplace_back("readme.txt", "of no use to " + name);
            break;
        case 4:  // the whole set under a wrong name
            setName = "x" + name;
            break;
        case 5:  // missing, and no input has it
            held.pop_back();
            break;
        case 6:  // in a sub-folder
            last.first = "sub/" + right.first;
            break;
        case 7:  // in a folder of no set, beside a file of no use
            mixed::writeBytes(roms / fmt::format("stuff{}", i) / right.first, right.second);
            mixed::writeBytes(roms / fmt::format("stuff{}", i) / "junk.txt", "junk of " + name);
            held.pop_back();
            break;
        default:
            break;
        }
        std::string damagedContent;
        if (damagedFirst) {
            // The sound copy; the damaged one goes below.
            const auto sound = damagedDisk ? std::pair{fmt::format("{}.chd", name), chd} : right;
            const std::string soundPlace = damage.sound;
            if (soundPlace == "spare") {
                ok = mixed::pack(roms / fmt::format("zspare{}.zip", i), {{"spare.txt", "spare of " + name}, sound},
                                 stage, logger) &&
                     ok;
            } else if (soundPlace == "set") {
                // A sound set of its own whose one rom is the content under
                // another name; it keeps its copy.
                const auto holder = name + "h";
                const auto rom = holder + ".bin";
                xml += fmt::format("<machine name=\"{}\"><description>{}</description>"
                                   "<rom name=\"{}\" size=\"{}\" crc=\"{}\" sha1=\"{}\"/></machine>\n",
                                   holder, holder, rom, sound.second.size(), hashTextOfBytes<HashCRC32>(sound.second),
                                   hashTextOfBytes<HashSHA1>(sound.second));
                const auto& holderKind = setKinds[holderCount++ % setKinds.size()];
                if (holderKind == "folder") mixed::writeBytes(roms / holder / rom, sound.second);
                else ok = mixed::pack(roms / (holder + "." + holderKind), {{rom, sound.second}}, stage, logger) && ok;
                ++out.kinds["holder"];
            } else {
                mixed::writeBytes(add / (sound.first + ".sound"), sound.second);
            }
            damagedContent = sound.second;
            available.insert(right.second);
            if (wrongNamedCopy) {
                setName = "x" + name;
            } else {
                const auto junk = fmt::format("roms/junk{}.{}", i, damage.kind);
                ok = mixed::pack(root / junk, {{"readme.txt", "of no use"}, sound}, stage, logger, sound.second) && ok;
                out.damagedArchives.insert(junk);
                if (!damagedDisk) held.pop_back();
            }
        }
        if (kind == "nowhere") held.clear();
        if (defect == 2) available.insert(right.second);
        for (const auto& [member, content] : held)
            if (!content.starts_with("damaged ")) available.insert(content);
        if (defect == 0 || defect == 7) available.insert(right.second);

        if (held.empty() || kind == "nowhere") continue;
        if (kind == "folder") {
            for (auto [member, content] : held) {
                // A damaged file of a folder is only another content.
                if (wrongNamedCopy && content == damagedContent) content[content.size() / 2] ^= 0x20;
                mixed::writeBytes(roms / setName / member, content);
            }
        } else if (kind == "zip" || kind == "7z") {
            const auto archive = roms / (setName + "." + kind);
            if (damagedOwn) {
                // The sound copy: loose in the add path, or a set's rom.
                if (i % 10 == 2) {
                    mixed::writeBytes(add / (right.first + ".own"), right.second);
                } else {
                    const auto holder = name + "o";
                    xml += fmt::format("<machine name=\"{}\"><description>{}</description>"
                                       "<rom name=\"{}.bin\" size=\"{}\" crc=\"{}\" sha1=\"{}\"/></machine>\n",
                                       holder, holder, holder, right.second.size(),
                                       hashTextOfBytes<HashCRC32>(right.second), hashTextOfBytes<HashSHA1>(right.second));
                    ok = mixed::pack(roms / (holder + "." + kind), {{holder + ".bin", right.second}}, stage, logger) &&
                         ok;
                    ++out.kinds["holder"];
                }
                damagedContent = held.back().second;
                out.ownDamagedArchives.insert(archive.lexically_relative(root).string());
            }
            ok = mixed::pack(archive, held, stage, logger,
                             wrongNamedCopy || damagedOwn ? damagedContent : std::string()) &&
                 ok;
            if (wrongNamedCopy) out.damagedArchives.insert(archive.lexically_relative(root).string());
        } else if (kind == "loose") {
            // Loose in the rom path: a set of one rom is the file itself,
            // under a wrong name.
            for (const auto& [member, content] : held)
                mixed::writeBytes(roms / (setName == name ? member : setName + "_" + member), content);
        } else {
            ok = mixed::pack(add / (name + ".zip"), held, stage, logger) && ok;
        }
    }
    if (!addPack.empty()) ok = mixed::pack(add / "pack.zip", addPack, stage, logger) && ok;
    xml += "</mame>\n";
    out.datXml = xml;
    mixed::writeBytes(root / "dat.xml", xml);
    fs::remove_all(stage);

    for (int i = 0; i < sets; ++i)
        for (const auto& rom : romsOf[i])
            if ((nonmerged || !rom.merged) && !available.count(rom.content)) out.incomplete.insert(fmt::format("m{:03d}", i));
    return out;
}

}  // namespace kavrin::test
