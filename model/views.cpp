/*
 * Works out which roms, disks and samples belong to a machine's set in each merge mode, and under
 * which names. The build methods of a mode filter items from the datfile machine and its relatives
 * and wrap them in named items; the base class accessors run them on first use, pass roms and
 * disks through a renaming step and keep the result. Names are settled twice: NameTable parts
 * members of different machines while a merged or standalone list grows, and keepNamesApart later
 * parts those that still meet as file names. The free functions build the split and non-merged
 * views of a whole datfile, convert mode names and warn about names that no file can bear.
 */
#include "model/views.h"

#include <unordered_map>
#include <unordered_set>

#include "foundation/common/path_key.h"
#include "foundation/common/strings.h"
#include "model/view_items.h"

namespace kavrin {

namespace {

// A null machine gives an empty set, so a caller can pass a missing parent and then filters
// nothing out.
std::unordered_set<std::string> romSha1s(const Machine* machine) {
    std::unordered_set<std::string> sha1s;
    if (machine)
        for (const auto& rom : machine->getRoms()) sha1s.insert(rom->getSha1());
    return sha1s;
}

std::unordered_set<std::string> diskSha1s(const Machine* machine) {
    std::unordered_set<std::string> sha1s;
    if (machine)
        for (const auto& disk : machine->getDisks()) sha1s.insert(disk->getSha1());
    return sha1s;
}

// Members of several machines meet in one merged or standalone set: a name
// already taken by a member with another SHA-1 gets that item's SHA-1 in
// front. The first member of a name keeps it.
class NameTable {
public:
    // Keeps a reference to the logger and the bare kind pointer, so both must outlive the table;
    // the build methods use it as a local with a string literal.
    NameTable(const Logger& logger, const char* kind) : logger(logger), kind(kind) {}

    // Returns the name the member is to use and records it. After "a.bin" with SHA-1 "11", another
    // "a.bin" with "22" becomes "22_a.bin", while one with "11" again gets "a.bin" back unchanged.
    // Without clashTest the name comes back as given, whatever the table holds.
    std::string take(const std::string& name, const std::string& sha1, bool clashTest) {
        std::string result = name;
        if (clashTest) {
            auto it = sha1ByName.find(name);
            if (it != sha1ByName.end() && it->second != sha1) {
                result = sha1 + "_" + name;
                logger->warn("changed {} name '{}' to '{}'", kind, name, result);
            }
        }
        // try_emplace leaves an existing entry alone, so later members are compared with the first
        // holder's SHA-1 and not with the latest one.
        sha1ByName.try_emplace(result, sha1);
        return result;
    }

private:
    const Logger& logger;
    const char* kind;
    // Keyed by the names handed out, prefixed ones included.
    std::unordered_map<std::string, std::string> sha1ByName;
};

// Samples of the machines in order, each name once.
std::vector<SamplePtr> uniqueSamples(const std::vector<const Machine*>& machines, const std::string& machineName,
                                     bool quiet, const Logger& logger) {
    std::vector<SamplePtr> list;
    std::unordered_set<std::string> taken;
    for (const Machine* source : machines) {
        for (const auto& sample : source->getSamples()) {
            // Repeats are found by the datfile's name, before the sample is wrapped. The order of
            // the machines therefore decides whose sample is kept.
            std::string name = sample->getName();
            if (!taken.insert(name).second) continue;
            list.push_back(std::make_shared<ViewNamedSample>(logger, sample, name, machineName, quiet));
        }
    }
    return list;
}

// The SHA-1 decides alone when both roms have one. If either lacks it, CRC and size must both
// match, so a rom with a SHA-1 can still equal one that has only a CRC.
bool sameContent(const Rom& a, const Rom& b) {
    const auto sha1 = a.getSha1(), other = b.getSha1();
    if (!sha1.empty() && !other.empty()) return sha1 == other;
    return a.getCrc() == b.getCrc() && a.getSize() == b.getSize();
}

// Names made fit for a file can become one ("a:b.bin" and "a?b.bin" are both
// "a-b.bin", "y.bin " is "y.bin"; "a:b" and "a?b" are both "a-b.chd"), and a
// set can't hold two files of one name. An item of other content whose name
// is taken gets another name from `distinctName`; a name the datfile gives as
// it stands is taken first. A name left empty is no file's: it is refused
// where it is written.
template <class Named, class Item, class Same, class Distinct>
void keepNamesApart(const std::vector<std::shared_ptr<Item>>& items, const std::string& machineName, const char* what,
                    const Logger& logger, Same same, Distinct distinctName) {
    // A single item has nothing to clash with.
    if (items.size() < 2) return;
    // The path key functors decide which names count as one, not plain string comparison. The map
    // holds bare pointers, which stay valid because the caller's list owns the items throughout.
    std::unordered_map<std::string, const Item*, PathKeyHash, PathKeyEqual> taken;
    std::vector<Named*> later;
    for (const auto& entry : items) {
        // An item of another type, or one with an empty name, is passed over and does not occupy a
        // name either.
        auto* item = dynamic_cast<Named*>(entry.get());
        if (!item || item->getName().empty()) continue;
        // The set name differs from the datfile's not only after characters were replaced, but
        // also when a SHA-1 prefix or a sub-folder was put in front. All such items wait for the
        // second pass, so that they can't push an unaltered name aside.
        if (item->getName() != item->getWrapped()->getName()) {
            later.push_back(item);
            continue;
        }
        auto [known, added] = taken.try_emplace(item->getName(), item);
        // Equal content may share a name. Only an unaltered name that stands for other content
        // joins the waiting items.
        if (!added && !same(*known->second, *item)) later.push_back(item);
    }
    // Must run after the whole first pass, when every unaltered name is known. Among the waiting
    // items the list order counts: with "a:b.bin" and "a?b.bin" of different content, the first
    // takes "a-b.bin" if it is free and the second is renamed.
    for (auto* item : later) {
        const auto name = item->getName();
        if (auto known = taken.find(name); known == taken.end() || same(*known->second, *item)) {
            taken.try_emplace(name, item);
            continue;
        }
        // The lambda lets distinctName test its candidates against the names taken so far,
        // including those given earlier in this loop.
        const std::string newName =
            distinctName(*item, name, [&](const std::string& candidate) { return taken.count(candidate) != 0; });
        logger->warn("{} has {} whose names become one as file names: {} -> rename to {}", machineName, what,
                     item->getWrapped()->getName(), newName);
        // Changes the item in place, so the caller's list needs no update.
        item->setNameInSet(newName);
        // Without this entry a later item could be given the same new name.
        taken.try_emplace(newName, item);
    }
}

// A rom gets its SHA-1 (its CRC where it has none) appended, as the
// datfile's load names identically named roms.
void keepRomNamesApart(const std::vector<RomPtr>& roms, const std::string& machineName, const Logger& logger) {
    // ViewNamedRom can't be deduced from the arguments and has to be named; the other template
    // types follow from the call.
    keepNamesApart<ViewNamedRom>(
        roms, machineName, "roms", logger, [](const Rom& a, const Rom& b) { return sameContent(a, b); },
        [](const ViewNamedRom& item, const std::string& name, const auto& isTaken) {
            const auto sha1 = item.getSha1();
            // For "a-b.bin" and SHA-1 "22" the new name is "a-b.bin_22": the suffix follows the
            // extension. The suffix holds at least the underscore, so each further round lengthens
            // the name and the loop ends once no entry matches.
            const std::string suffix = "_" + (sha1.empty() ? item.getCrcText() : sha1);
            std::string newName = name + suffix;
            while (isTaken(newName)) newName += suffix;
            return newName;
        });
}

// A disk gets its SHA-1 before the extension, so that it stays a disk image
// by its name.
void keepDiskNamesApart(const std::vector<DiskPtr>& disks, const std::string& machineName, const Logger& logger) {
    keepNamesApart<ViewNamedDisk>(
        disks, machineName, "disks", logger, [](const Disk& a, const Disk& b) { return a.getSha1() == b.getSha1(); },
        [](const ViewNamedDisk& item, const std::string& name, const auto& isTaken) {
            // Lower case serves only the test; the name keeps its own spelling. "A.CHD" has 5
            // characters, so cut is 1, the stem "A" and the extension ".CHD". Without that ending
            // the extension is empty and the SHA-1 comes last.
            const std::size_t cut = toLower(name).ends_with(".chd") ? name.size() - 4 : name.size();
            const std::string stem = name.substr(0, cut), extension = name.substr(cut);
            std::string newName = stem;
            // Appends before it tests, because this is called only for a name already taken.
            // "a-b.chd" with SHA-1 "22" gives "a-b_22.chd", and "a-b_22_22.chd" if that is taken
            // too.
            do newName += "_" + item.getSha1();
            while (isTaken(newName + extension));
            return newName + extension;
        });
}

// The folder is the name of the machine the item comes from, not of the set it goes into: "a.bin"
// of clone "c1" becomes "c1/a.bin".
std::string memberInFolder(const Machine& owner, const std::string& name) { return owner.getName() + "/" + name; }

// Goes through the datfile once and makes a view for unselected machines too; selection only
// decides which of the two maps receives it.
template <class View>
ViewMaps buildViews(const std::shared_ptr<DatFile>& datFile, const std::set<std::string>& selectedNames,
                    std::size_t& totalCount, std::size_t& selectedCount, const Logger& logger) {
    // The counts start afresh, so values the caller passes in are overwritten, not added to.
    totalCount = 0;
    selectedCount = 0;
    ViewMaps maps;
    for (const auto& machine : datFile->machineList()) {
        ++totalCount;
        std::string fullName = machine->getFullName();
        // An empty selection means all machines. Selection goes by full name, which is also the
        // key of the maps.
        bool selected = selectedNames.empty() || selectedNames.count(fullName);
        if (selected) ++selectedCount;
        // The view takes its set name from the short machine name, unlike the map key. The true
        // argument is quietSamples.
        auto view = std::make_shared<View>(machine, machine->getName(), true, logger);
        (selected ? maps.views : maps.unselectedViews).emplace(std::move(fullName), std::move(view));
    }
    return maps;
}

}  // namespace

// ---- MachineView ----

MachineView::MachineView(MachinePtr machine, const std::string& name, bool quietSamples, const Logger& logger)
    : machine(std::move(machine)),
      quietSamples(quietSamples),
      setName(sanitizeName(logger, name, {}, "machine", false, false)),
      logger(logger) {}

// Built on demand and not in the constructor, where a virtual call could not yet reach the derived
// class's buildRoms. The flag is needed because an empty list is a valid result and must not be
// built again.
const std::vector<RomPtr>& MachineView::romList() const {
    if (!romsBuilt) {
        roms = buildRoms();
        // Runs before the list is handed out, since it renames items that callers would otherwise
        // already share.
        keepRomNamesApart(roms, machine->getName(), logger);
        // Set last: if building or renaming throws, the flag stays false and the next call starts
        // over.
        romsBuilt = true;
    }
    return roms;
}

// Follows the same steps as romList, with the disk rule for new names.
const std::vector<DiskPtr>& MachineView::diskList() const {
    if (!disksBuilt) {
        disks = buildDisks();
        keepDiskNamesApart(disks, machine->getName(), logger);
        disksBuilt = true;
    }
    return disks;
}

// Samples get no renaming pass; the names chosen by buildSamples stand.
const std::vector<SamplePtr>& MachineView::sampleList() const {
    if (!samplesBuilt) {
        samples = buildSamples();
        samplesBuilt = true;
    }
    return samples;
}

// Copies the vector but not the items, which all callers share with the view.
std::vector<RomPtr> MachineView::getRoms() const { return romList(); }
// An index past the end throws std::out_of_range. The list is built first if need be, so an index
// can be used without calling getRoms before.
RomPtr MachineView::getRom(std::size_t index) const { return romList().at(index); }
std::vector<DiskPtr> MachineView::getDisks() const { return diskList(); }
DiskPtr MachineView::getDisk(std::size_t index) const { return diskList().at(index); }
std::vector<SamplePtr> MachineView::getSamples() const { return sampleList(); }
SamplePtr MachineView::getSample(std::size_t index) const { return sampleList().at(index); }

// ---- ViewSplit ----

ViewSplit::ViewSplit(MachinePtr machine, const std::string& name, bool quietSamples, const Logger& logger)
    : MachineView(std::move(machine), name, quietSamples, logger) {}

// Only roms with no merge name and a known dump are kept, under their own names.
std::vector<RomPtr> ViewSplit::buildRoms() const {
    std::vector<RomPtr> list;
    // A software-list clone leaves out what its parent holds, whatever its name.
    bool listClone = !machine->getSoftwareListName().empty() && machine->isClone();
    std::unordered_set<std::string> parentSha1s;
    // The temporary parent pointer lives until the end of this statement, long enough for romSha1s
    // to copy the values out. The set owns its strings and doesn't depend on the parent
    // afterwards.
    if (listClone) parentSha1s = romSha1s(machine->getParent().get());
    std::string machineName = machine->getName();
    for (const auto& rom : machine->getRoms()) {
        if (!rom->getMerge().empty() || rom->isNoDump()) continue;
        // Needed besides the merge test, because this rom has no merge name and would otherwise be
        // stored in both sets.
        if (listClone && parentSha1s.count(rom->getSha1())) continue;
        list.push_back(std::make_shared<ViewNamedRom>(logger, rom, rom->getName(), machineName));
    }
    return list;
}

// Applies the rom rules to disks, with the parent's disks as the reference.
std::vector<DiskPtr> ViewSplit::buildDisks() const {
    std::vector<DiskPtr> list;
    bool listClone = !machine->getSoftwareListName().empty() && machine->isClone();
    std::unordered_set<std::string> parentSha1s;
    if (listClone) parentSha1s = diskSha1s(machine->getParent().get());
    std::string machineName = machine->getName();
    for (const auto& disk : machine->getDisks()) {
        if (!disk->getMerge().empty() || disk->isNoDump()) continue;
        if (listClone && parentSha1s.count(disk->getSha1())) continue;
        list.push_back(std::make_shared<ViewNamedDisk>(logger, disk, disk->getName(), machineName));
    }
    return list;
}

std::vector<SamplePtr> ViewSplit::buildSamples() const {
    // A sample clone's split set holds no samples, not even ones its sample parent lacks.
    if (machine->isSampleClone()) return {};
    return uniqueSamples({machine.get()}, machine->getName(), quietSamples, logger);
}

// ---- ViewNonMerged ----

ViewNonMerged::ViewNonMerged(MachinePtr machine, const std::string& name, bool quietSamples, const Logger& logger)
    : MachineView(std::move(machine), name, quietSamples, logger) {}

// Starts from the machine's own rom entries, which include the merged ones, so nothing has to be
// fetched from the parent.
std::vector<RomPtr> ViewNonMerged::buildRoms() const {
    std::unordered_set<std::string> biosNames;
    // Without a bios the name set stays empty and no merged rom is dropped.
    if (auto bios = machine->getBios())
        for (const auto& rom : bios->getRoms()) biosNames.insert(rom->getName());
    bool isBios = machine->isBios();
    std::string machineName = machine->getName();
    std::vector<RomPtr> list;
    for (const auto& rom : machine->getRoms()) {
        if (rom->isNoDump()) continue;
        // A bios set keeps its merged roms, since the exclusion is meant for sets that use a bios.
        if (!isBios) {
            std::string merge = rom->getMerge();
            // The merge name is looked up, not the rom's own. A rom "a.bin" merging "x.bin" is
            // dropped if the bios has "x.bin"; if "x.bin" is found only in the parent, the rom
            // stays, as "a.bin".
            if (!merge.empty() && biosNames.count(merge)) continue;
        }
        list.push_back(std::make_shared<ViewNamedRom>(logger, rom, rom->getName(), machineName));
    }
    return list;
}

std::vector<DiskPtr> ViewNonMerged::buildDisks() const {
    std::unordered_set<std::string> biosNames;
    if (auto bios = machine->getBios())
        for (const auto& disk : bios->getDisks()) biosNames.insert(disk->getName());
    bool isBios = machine->isBios();
    std::string machineName = machine->getName();
    std::vector<DiskPtr> list;
    for (const auto& disk : machine->getDisks()) {
        if (disk->isNoDump()) continue;
        if (!isBios) {
            std::string merge = disk->getMerge();
            // The merge text gets the .chd extension first, so that it has the form of the disk
            // names collected from the bios.
            if (!merge.empty() && biosNames.count(appendChdExtension(merge))) continue;
        }
        list.push_back(std::make_shared<ViewNamedDisk>(logger, disk, disk->getName(), machineName));
    }
    return list;
}

// Samples come from the datfile machine; this list is never asked for.
std::vector<SamplePtr> ViewNonMerged::buildSamples() const { return machine->getSamples(); }

// ---- ViewMerged ----

ViewMerged::ViewMerged(MachinePtr machine, const std::string& name, bool archived, bool hasOnlySamples,
                       bool quietSamples, const Logger& logger)
    : MachineView(std::move(machine), name, quietSamples, logger), archived(archived), onlySamples(hasOnlySamples) {}

// Lists the machine's own roms first and the clones' after them, so in a name clash the machine's
// rom keeps the plain name.
std::vector<RomPtr> ViewMerged::buildRoms() const {
    std::vector<RomPtr> list;
    // A set made for samples alone has no roms, whatever the datfile machine lists.
    if (onlySamples) return list;
    NameTable table(logger, "rom");
    std::string machineName = machine->getName();
    auto ownRoms = machine->getRoms();
    for (const auto& rom : ownRoms) {
        if (!rom->getMerge().empty() || rom->isNoDump()) continue;
        // Archived sets need no clash test between machines, because each clone's roms get a
        // folder of their own below.
        std::string name = table.take(rom->getName(), rom->getSha1(), !archived);
        list.push_back(std::make_shared<ViewNamedRom>(logger, rom, name, machineName));
    }
    if (!machine->hasClones()) return list;
    std::unordered_set<std::string> ownSha1s;
    // Covers all of the machine's roms, also the merged and nodump ones that the loop above left
    // out.
    for (const auto& rom : ownRoms) ownSha1s.insert(rom->getSha1());
    for (const auto& clone : machine->getClones()) {
        bool listClone = !clone->getSoftwareListName().empty();
        for (const auto& rom : clone->getRoms()) {
            if (!rom->getMerge().empty() || rom->isNoDump()) continue;
            // Only software-list clones are compared by SHA-1; another clone's rom stays even when
            // its content is already in the set.
            if (listClone && ownSha1s.count(rom->getSha1())) continue;
            std::string name = table.take(rom->getName(), rom->getSha1(), !archived);
            // Replaces the name from the table. With "a.bin" in the machine and another "a.bin"
            // with SHA-1 "22" in clone "c1", the clone's rom is "c1/a.bin" when archived and
            // "22_a.bin" otherwise.
            if (archived) name = memberInFolder(*clone, rom->getName());
            list.push_back(std::make_shared<ViewNamedRom>(logger, rom, name, machineName));
        }
    }
    return list;
}

// Gathers disks in the order used for roms, but archived plays no part: clones' disks get no
// sub-folder.
std::vector<DiskPtr> ViewMerged::buildDisks() const {
    std::vector<DiskPtr> list;
    if (onlySamples) return list;
    NameTable table(logger, "disk");
    std::string machineName = machine->getName();
    auto ownDisks = machine->getDisks();
    for (const auto& disk : ownDisks) {
        if (!disk->getMerge().empty() || disk->isNoDump()) continue;
        // Always tests for a clash, because all disks of the set share one level in either form.
        std::string name = table.take(disk->getName(), disk->getSha1(), true);
        list.push_back(std::make_shared<ViewNamedDisk>(logger, disk, name, machineName));
    }
    if (!machine->hasClones()) return list;
    std::unordered_set<std::string> ownSha1s;
    for (const auto& disk : ownDisks) ownSha1s.insert(disk->getSha1());
    for (const auto& clone : machine->getClones()) {
        bool listClone = !clone->getSoftwareListName().empty();
        for (const auto& disk : clone->getDisks()) {
            if (!disk->getMerge().empty() || disk->isNoDump()) continue;
            if (listClone && ownSha1s.count(disk->getSha1())) continue;
            std::string name = table.take(disk->getName(), disk->getSha1(), true);
            list.push_back(std::make_shared<ViewNamedDisk>(logger, disk, name, machineName));
        }
    }
    return list;
}

std::vector<SamplePtr> ViewMerged::buildSamples() const {
    // The sample parent's view holds these.
    if (machine->isSampleClone() && !onlySamples) return {};
    // The machine comes first, so its sample is the one kept when a sample clone has the same
    // name.
    std::vector<const Machine*> sources{machine.get()};
    // Held in a local because sources stores bare pointers, which must stay valid until
    // uniqueSamples returns.
    auto sampleClones = machine->getSampleClones();
    for (const auto& clone : sampleClones) sources.push_back(clone.get());
    return uniqueSamples(sources, machine->getName(), quietSamples, logger);
}

// ---- ViewStandAlone ----

ViewStandAlone::ViewStandAlone(MachinePtr machine, const std::string& name, bool archived, bool quietSamples,
                               const Logger& logger)
    : ViewMerged(std::move(machine), name, archived, false, quietSamples, logger) {}

// Works in two steps: the machine's own roms are listed or noted as wanted, then the dependencies
// supply the wanted ones. The first loop must finish before the second starts, or names would be
// missing from mergeNames.
std::vector<RomPtr> ViewStandAlone::buildRoms() const {
    std::vector<RomPtr> list;
    NameTable table(logger, "rom");
    std::unordered_set<std::string> mergeNames;
    std::string machineName = machine->getName();
    for (const auto& rom : machine->getRoms()) {
        // Tested before the merge name is noted, so a nodump entry does not pull in a rom from a
        // dependency.
        if (rom->isNoDump()) continue;
        std::string merge = rom->getMerge();
        if (!merge.empty()) {
            // The rom is taken from its origin under the origin's name. If "a.bin" merges "p.bin",
            // the set gets the "p.bin" of the dependency: as "p.bin", or "parent/p.bin" when
            // archived and the dependency is called "parent".
            mergeNames.insert(std::move(merge));
            continue;
        }
        std::string name = table.take(rom->getName(), rom->getSha1(), !archived);
        list.push_back(std::make_shared<ViewNamedRom>(logger, rom, name, machineName));
    }
    for (const auto& dependency : machine->getDependencies()) {
        bool device = dependency->isDevice();
        for (const auto& rom : dependency->getRoms()) {
            // A dependency's own merged rom is skipped here; it can enter the set only through a
            // dependency that lists it without a merge name.
            if (!rom->getMerge().empty() || rom->isNoDump()) continue;
            // A device gives all its remaining roms, since the machine has no merge entries to ask
            // for them by. Other dependencies give only what was asked for by name.
            if (!device && !mergeNames.count(rom->getName())) continue;
            std::string name = table.take(rom->getName(), rom->getSha1(), !archived);
            if (archived) name = memberInFolder(*dependency, rom->getName());
            list.push_back(std::make_shared<ViewNamedRom>(logger, rom, name, machineName));
        }
    }
    return list;
}

// Follows the two steps of the rom list, except that disks are never put in sub-folders.
std::vector<DiskPtr> ViewStandAlone::buildDisks() const {
    std::vector<DiskPtr> list;
    NameTable table(logger, "disk");
    std::unordered_set<std::string> mergeNames;
    std::string machineName = machine->getName();
    for (const auto& disk : machine->getDisks()) {
        if (disk->isNoDump()) continue;
        std::string merge = disk->getMerge();
        if (!merge.empty()) {
            // The extension makes the stored text comparable with the disk names of the
            // dependencies.
            mergeNames.insert(appendChdExtension(std::move(merge)));
            continue;
        }
        std::string name = table.take(disk->getName(), disk->getSha1(), true);
        list.push_back(std::make_shared<ViewNamedDisk>(logger, disk, name, machineName));
    }
    for (const auto& dependency : machine->getDependencies()) {
        bool device = dependency->isDevice();
        for (const auto& disk : dependency->getDisks()) {
            if (!disk->getMerge().empty() || disk->isNoDump()) continue;
            if (!device && !mergeNames.count(disk->getName())) continue;
            // Tested even when archived, because a dependency's disk lies beside the machine's
            // own.
            std::string name = table.take(disk->getName(), disk->getSha1(), true);
            list.push_back(std::make_shared<ViewNamedDisk>(logger, disk, name, machineName));
        }
    }
    return list;
}

// Replaces the merged rule as well: a sample clone is not left empty here. The samples of every
// dependency are added without asking for merge names, and the machine's own win a shared name.
std::vector<SamplePtr> ViewStandAlone::buildSamples() const {
    std::vector<const Machine*> sources{machine.get()};
    // Keeps the dependencies alive while sources points to them.
    auto dependencies = machine->getDependencies();
    for (const auto& dependency : dependencies) sources.push_back(dependency.get());
    return uniqueSamples(sources, machine->getName(), quietSamples, logger);
}

ViewMaps buildSplitViews(const std::shared_ptr<DatFile>& datFile, const std::set<std::string>& selectedNames,
                         std::size_t& totalCount, std::size_t& selectedCount, const Logger& logger) {
    return buildViews<ViewSplit>(datFile, selectedNames, totalCount, selectedCount, logger);
}

ViewMaps buildNonMergedViews(const std::shared_ptr<DatFile>& datFile, const std::set<std::string>& selectedNames,
                             std::size_t& totalCount, std::size_t& selectedCount, const Logger& logger) {
    return buildViews<ViewNonMerged>(datFile, selectedNames, totalCount, selectedCount, logger);
}

// The comparison is case-sensitive, so "Full" gives split just as an empty text does.
int mergeModeFromText(const std::string& text) {
    if (text == "full") return static_cast<int>(MergeMode::Full);
    if (text == "standalone") return static_cast<int>(MergeMode::StandAlone);
    if (text == "nonmerged") return static_cast<int>(MergeMode::NonMerged);
    return static_cast<int>(MergeMode::Split);
}

// The case numbers repeat the values of MergeMode, so a change to the enum has to be made here
// too.
std::string mergeModeName(int mode) {
    switch (mode) {
        case 0: return "split";
        case 1: return "full";
        case 2: return "standalone";
        case 3: return "nonmerged";
        default: return "unknown";
    }
}

bool reportNamesWithoutFile(const Logger& logger, const Machine& view) {
    const auto* setView = dynamic_cast<const MachineView*>(&view);
    // The datfile's name is logged, because the set name may be the very one that is empty. A
    // machine that is no view can only give its own name.
    const std::string machineName = setView ? setView->getWrapped()->getName() : view.getName();
    if (view.getName().empty()) {
        logger->warn("machine name '{}' is no file name; nothing is written for it", machineName);
        // Stops at once: without a set name nothing of the set is written, so its members need no
        // warnings of their own.
        return true;
    }
    auto report = [&](const std::string& kind, const std::string& name) {
        logger->warn("{} name '{}' in machine '{}' is no file name; nothing is written for it", kind, name,
                      machineName);
    };
    // A rom named so is refused, with its line, where it would be written.
    for (const auto& disk : view.getDisks())
        if (disk->getName().empty()) {
            // The wrapped item still has the name from the datfile. An item of another type has no
            // such name to show, and the warning then quotes an empty one.
            const auto* item = dynamic_cast<const DiskView*>(disk.get());
            report("disk", item ? item->getWrapped()->getName() : std::string());
        }
    for (const auto& sample : view.getSamples())
        if (sample->getName().empty()) {
            const auto* item = dynamic_cast<const SampleView*>(sample.get());
            report("sample", item ? item->getWrapped()->getName() : std::string());
        }
    // Also the result when disks or samples were reported; those warnings do not stop the rest of
    // the set.
    return false;
}

}  // namespace kavrin
