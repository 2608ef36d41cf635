/*
 * Builds the machines of a datfile from parsed XML, then links and repairs them. load creates one
 * machine for each full name, and insertMachine enters it in three containers that must agree: the
 * map owns the keys, machineOrder fixes the order, and positions turns a key into an index of that
 * order. Repairs starts once the document's machines are all in, since references may point
 * forward as well as back. Its repairs go into the XML nodes, so later steps work on the repaired
 * values. finishLinking comes last, because the walk hands out cached link copies until its end.
 */
#include "model/datfile.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "model/xml_access.h"

namespace kavrin {

DatFileStandard::DatFileStandard() = default;

DatFileStandard::DatFileStandard(std::vector<DocumentPtr> docs, std::vector<DocumentPtr> parts)
    : documents(std::move(docs)), machineParts(std::move(parts)) {
    // With an empty list, document stays null. load accepts that: it records one software-list
    // entry and creates no machines.
    if (!documents.empty()) document = documents.front();
}

bool DatFileStandard::insertMachine(std::string key, std::shared_ptr<MachineStandard> machine) {
    // try_emplace leaves its arguments alone when the key is taken, and machine is passed as a
    // copy so that the pointer can still be moved into machineOrder below.
    auto [it, inserted] = machines.try_emplace(std::move(key), machine);
    if (!inserted) return false;
    // The view points at the key stored in the map. The map's nodes stay put when it rehashes, so
    // the view holds as long as the entry is not erased. The size is read before the push_back and
    // is therefore the index the machine is about to get.
    positions.emplace(std::string_view(it->first), machineOrder.size());
    machineOrder.push_back(std::move(machine));
    return true;
}

std::ptrdiff_t DatFileStandard::findIndex(std::string_view key) const {
    auto it = positions.find(key);
    return it == positions.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
}

MachineStandard* DatFileStandard::findMachine(std::string_view key) const {
    auto index = findIndex(key);
    return index < 0 ? nullptr : &machineAt(static_cast<std::size_t>(index));
}

void DatFileStandard::linkClone(MachineStandard& machine, const Logger& logger) {
    if (!machine.isClone()) return;
    std::string cloneOf = machine.getCloneOf();
    MachineStandard* parent = findMachine(machine.getListPrefix() + cloneOf);
    if (!parent) {
        logger->warn("{} has bad cloneof reference {} -> remove parent/clone relationship", machine.getName(), cloneOf);
        // The attribute stays, with an empty value. A device whose cloneof is emptied here can
        // still get a parent from its romof in linkDeviceParent, which asks only that cloneof be
        // empty.
        machine.getElement().attribute("cloneof").set_value("");
        return;
    }
    parent->addClone(machine.linkCopy());
    machine.setParent(parent->linkCopy());
}

void DatFileStandard::finishLinking() {
    // Generated sample-only sets are covered too, since insertMachine has put them in
    // machineOrder.
    for (const auto& machine : machineOrder) static_cast<MachineStandard&>(*machine).releaseLinkCopy();
}

// The walk over all machines that links them and repairs bad references.
// Every repair is written into the document and logged at warn level.
class DatFileStandard::Repairs {
public:
    // Only references are kept, so the datfile and the logger must outlive this object.
    Repairs(DatFileStandard& datFile, bool quiet, const Logger& logger)
        : dat(datFile), quiet(quiet), logger(logger) {}

    // The order of the steps matters. linkDeviceParent writes a cloneof, so it runs after
    // linkClone, which would otherwise link the same pair again. It also clears a device's bad
    // romof before followRomOf would report it a second time. linkDevices comes after followRomOf,
    // so the chains of devices are added behind the machine's own romof chain.
    void run() {
        // Sets generated on the way hold nothing the steps would change.
        const std::size_t count = dat.machineOrder.size();
        for (std::size_t i = 0; i < count; ++i) {
            // The reference outlives a growth of machineOrder by linkSampleParent, because the
            // vector holds pointers and the machine itself does not move.
            MachineStandard& machine = dat.machineAt(i);
            const std::string prefix = machine.getListPrefix();
            renameRoms(machine);
            renameDisks(machine);
            dat.linkClone(machine, logger);
            linkDeviceParent(machine, prefix);
            linkSampleParent(machine, prefix);
            followRomOf(machine, prefix);
            linkDevices(machine, prefix);
        }
    }

private:
    // Result of following romof from one machine. For a chain that ends at a missing set, last is
    // the machine that names it; for a loop, it is the machine reached a second time.
    struct ChainEnd {
        MachineChain chain;  // the first machine, then every machine reached
        MachineStandard* last;
        bool broken;  // a missing machine or a loop
    };

    std::ptrdiff_t find(const std::string& prefix, std::string_view name) const {
        // Without a prefix the name is looked up as it is, which saves building a string for each
        // lookup.
        if (prefix.empty()) return dat.findIndex(name);
        return dat.findIndex(prefix + std::string(name));
    }

    // Identically named roms with different hashes: later ones get the hash
    // appended, so that every member name of the set is unique.
    void renameRoms(MachineStandard& machine) {
        const auto& elements = machine.romElementList();
        if (elements.size() < 2) return;
        // The keys are views of attribute text in the document. The map is a member only to reuse
        // its memory, so it must be emptied for each machine.
        romSha1ByName.clear();
        for (auto element : elements) {
            RomStandard rom(element);
            std::string_view name = element.attribute("name").value();
            std::string sha1 = rom.getSha1();
            // The first rom of a name sets the hash the others are compared with. For a/S1, a/S2,
            // a/S1 the second becomes a_S2, while the third has the hash of the first and keeps
            // its name.
            auto it = romSha1ByName.try_emplace(name, sha1).first;
            if (it->second == sha1) continue;
            std::string newName = std::string(name) + "_" + sha1;
            logger->warn("{} has identically named roms with different hashes {} -> rename to {}", machine.getName(),
                         name, newName);
            // name is a view of the attribute's text, so the message and the new name are made
            // before the name is changed.
            rom.setName(newName);
        }
    }

    void renameDisks(MachineStandard& machine) {
        const auto& elements = machine.diskElementList();
        if (elements.size() < 2) return;
        // Works as renameRoms does, but with copied names as keys.
        diskSha1ByName.clear();
        for (auto element : elements) {
            DiskStandard disk(element);
            std::string name = disk.getName();
            std::string sha1 = disk.getSha1();
            auto it = diskSha1ByName.try_emplace(name, sha1).first;
            if (it->second == sha1) continue;
            std::string newName = name + "_" + sha1;
            logger->warn("{} has identically named disks with different hashes{} -> rename to {}", machine.getName(),
                         name, newName);
            disk.setName(newName);
        }
    }

    // A device that names its bios through "romof" only becomes its clone.
    void linkDeviceParent(MachineStandard& machine, const std::string& prefix) {
        if (!machine.isDevice()) return;
        std::string romOf = machine.getRomOf();
        // A device that still has a cloneof was linked by linkClone and must not get a second
        // parent here.
        if (romOf.empty() || !machine.getCloneOf().empty()) return;
        auto index = find(prefix, romOf);
        if (index < 0) {
            logger->warn("device {} has bad romof reference {} -> remove device parent/clone relationship",
                         machine.getName(), romOf);
            // With the romof empty, followRomOf returns at once for this device, so its merge
            // names stay as they are.
            clearRomOf(machine);
            return;
        }
        MachineStandard& parent = dat.machineAt(static_cast<std::size_t>(index));
        parent.addClone(machine.linkCopy());
        machine.setParent(parent.linkCopy());
        // An emptied "cloneof" is set again rather than doubled: a second
        // attribute of the same name would never be read.
        auto element = machine.getElement();
        auto cloneOf = element.attribute("cloneof");
        if (!cloneOf) cloneOf = element.append_attribute("cloneof");
        // The romof is kept beside the new cloneof, so followRomOf still follows it.
        cloneOf.set_value(romOf.c_str());
    }

    void linkSampleParent(MachineStandard& machine, const std::string& prefix) {
        if (!machine.isSampleClone()) return;
        std::string sampleOf = machine.getSampleOf();
        auto index = find(prefix, sampleOf);
        if (index < 0) {
            auto generated = std::make_shared<MachineSampleOnly>(dat.document->document_element(), machine, dat.machineTag);
            // The new set goes to the end of machineOrder, beyond the count that run took. Its
            // full name must be the prefix followed by sampleOf, because the index of the second
            // find is used without a test. Later machines with the same sampleof find this set and
            // create no other.
            dat.insertMachine(generated->getFullName(), generated);
            index = find(prefix, sampleOf);
            if (!quiet)
                logger->warn("{} has bad sampleof reference {} -> sample-only set was added", machine.getName(),
                             sampleOf);
        }
        MachineStandard& sampleParent = dat.machineAt(static_cast<std::size_t>(index));
        // A parent without sample elements takes over the machine's samples as a whole. Otherwise
        // only the names it lacks are added, without a message: a parent with a and b and a clone
        // with b and c ends up with a, b and c.
        if (sampleParent.sampleElementList().empty() && !machine.sampleElementList().empty()) {
            if (!quiet)
                logger->warn("{} is sample parent but misses samples -> samples were added", sampleParent.getName());
            sampleParent.addSamplesOf(machine);
        } else {
            std::unordered_set<std::string> names;
            for (const auto& sample : sampleParent.getSamples()) names.insert(sample->getName());
            for (const auto& sample : machine.getSamples()) {
                std::string name = sample->getName();
                if (!names.count(name)) sampleParent.addSampleOf(machine, name);
            }
        }
        sampleParent.addSampleClone(machine.linkCopy());
        machine.setSampleParent(sampleParent.linkCopy());
    }

    // The machine at start followed by every machine its romof chain reaches.
    // Each machine's chain is kept and shared by every chain that runs into
    // it, so long chains load in linear time. A chain that ends cleanly never
    // changes (only broken chains are repaired); one that ends at a missing
    // set is forgotten, with the chains that run into it, when a repair
    // clears a romof on the way. A loop is walked afresh each time: where it
    // stops depends on where the walk began.
    ChainEnd followChain(std::size_t start) {
        // A new epoch makes the stamps of earlier walks stale, so nothing has to be cleared
        // between walks.
        ++chainEpoch;
        std::vector<std::size_t> path{start};
        mark(chainStamps, start, chainEpoch);
        // Generated sets may have been added since the last walk, so the table is brought to the
        // current number of machines.
        if (knownChains.size() < dat.machineOrder.size()) knownChains.resize(dat.machineOrder.size());
        bool missing = false, loop = false;
        for (;;) {
            std::size_t current = path.back();
            // From a machine with a kept chain on, the rest is known, including whether it is
            // broken.
            if (knownChains[current].chain) break;
            MachineStandard& machine = dat.machineAt(current);
            std::string romOf = machine.getRomOf();
            if (romOf.empty()) break;
            auto index = find(machine.getListPrefix(), romOf);
            if (index < 0) {
                missing = true;
                break;
            }
            // mark returns false for a machine already on this path. Its index is still appended,
            // so the path shows where the loop closes: A to B to C to B gives A, B, C, B, and last
            // is B.
            loop = !mark(chainStamps, static_cast<std::size_t>(index), chainEpoch);
            path.push_back(static_cast<std::size_t>(index));
            if (loop) break;
        }
        if (loop) {
            // A node holds the chain behind it, so the chain is built from its end to its start.
            MachineChain chain;
            for (auto it = path.rbegin(); it != path.rend(); ++it)
                chain = std::make_shared<const MachineChainNode>(dat.machineAt(*it).linkCopy(), std::move(chain));
            return {std::move(chain), &dat.machineAt(path.back()), true};
        }
        std::size_t end = path.back();
        // A chain that was already kept for the end carries its own last and broken, so missing
        // counts only for an end met for the first time.
        if (!knownChains[end].chain)
            knownChains[end] = {std::make_shared<const MachineChainNode>(dat.machineAt(end).linkCopy(), nullptr),
                                &dat.machineAt(end), missing};
        // Filled backwards, since each entry needs the chain of its successor. For the path 4, 7,
        // 2 the entry of 2 exists, then 7 gets 7-2 and 4 gets 4-7-2, with the nodes behind shared.
        // A path of one machine skips the loop.
        for (std::size_t i = path.size() - 1; i-- > 0;) {
            knownChains[path[i]] = {std::make_shared<const MachineChainNode>(dat.machineAt(path[i]).linkCopy(),
                                                                             knownChains[path[i + 1]].chain),
                                    knownChains[end].last, knownChains[end].broken};
            // Recorded for broken chains only, since clean ones are never forgotten.
            if (knownChains[end].broken) predecessorsOf(path[i + 1]).push_back(path[i]);
        }
        return knownChains[start];
    }

    std::vector<std::size_t>& predecessorsOf(std::size_t index) {
        // Growing the table moves its lists, so a returned reference must not be held across
        // another call.
        if (predecessors.size() < dat.machineOrder.size()) predecessors.resize(dat.machineOrder.size());
        return predecessors[index];
    }

    // Clears a romof: the machine's chain now ends at it, so the broken
    // chains kept for it and for every machine whose chain ran through it
    // are forgotten.
    void clearRomOf(MachineStandard& machine) {
        machine.getElement().attribute("romof").set_value("");
        auto index = dat.findIndex(machine.getFullName());
        if (index < 0) return;
        // If A leads to B and B to C, whose romof is missing, clearing that of C forgets C, then
        // B, then A. The next walk from A ends cleanly at C.
        std::vector<std::size_t> pending{static_cast<std::size_t>(index)};
        while (!pending.empty()) {
            std::size_t current = pending.back();
            pending.pop_back();
            if (current < knownChains.size()) knownChains[current] = {};
            if (current >= predecessors.size()) continue;
            // Only chains still kept are queued. As each is reset when taken up, the walk ends
            // even when a machine is listed more than once.
            for (std::size_t before : predecessors[current])
                if (before < knownChains.size() && knownChains[before].chain && knownChains[before].broken)
                    pending.push_back(before);
            predecessors[current].clear();
        }
    }

    void followRomOf(MachineStandard& machine, const std::string& prefix) {
        std::string romOf = machine.getRomOf();
        // A bios is where a chain is meant to end, so its own romof is not followed from here.
        if (romOf.empty() || machine.isBios()) return;
        auto index = find(prefix, romOf);
        if (index < 0) {
            logger->warn("{} has bad romof reference {} -> remove merge information", machine.getName(), romOf);
            removeMergeInformation(machine, prefix);
            return;
        }
        // The chain starts at the machine that romof names, not at this one, and it is added even
        // when it turns out to be broken.
        ChainEnd end = followChain(static_cast<std::size_t>(index));
        machine.addDependencyChain(end.chain);
        if (end.broken) {
            // Logged before the repair: if a machine names itself, last is this very machine and
            // its romof would already be empty.
            logger->warn("{} has bad romof reference {} -> remove merge information", end.last->getName(),
                         end.last->getRomOf());
            // This machine loses its own romof even when the bad reference lies further down the
            // chain.
            removeMergeInformation(machine, prefix);
        } else if (end.last->isBios()) {
            machine.setBios(end.last->linkCopy());
        }
    }

    // Roms and disks that merge from a set that cannot be reached become
    // roms of their own: the merge name is cleared.
    void removeMergeInformation(MachineStandard& machine, const std::string& prefix) {
        clearRomOf(machine);
        std::string cloneOf = machine.getCloneOf();
        // Names whose merge may stay because the clone parent has them. Without a cloneof both
        // sets remain empty and every merge name is cleared. If the parent has only x.bin, a
        // merging x.bin keeps its merge and a merging y.bin loses it.
        std::set<std::string> romNames, diskNames;
        if (!cloneOf.empty()) {
            auto index = find(prefix, cloneOf);
            if (index < 0) return;
            const MachineStandard& parent = dat.machineAt(static_cast<std::size_t>(index));
            for (auto element : parent.romElementList()) romNames.insert(RomStandard(element).getName());
            for (auto element : parent.diskElementList()) diskNames.insert(DiskStandard(element).getName());
        }
        for (auto element : machine.romElementList()) {
            RomStandard rom(element);
            if (!rom.getMerge().empty() && !romNames.count(rom.getName())) element.attribute("merge").set_value("");
        }
        for (auto element : machine.diskElementList()) {
            DiskStandard disk(element);
            if (!disk.getMerge().empty() && !diskNames.count(disk.getName())) element.attribute("merge").set_value("");
        }
    }

    // Every device name reachable through device refs, each device expanded
    // once, names of missing devices included; ascending by bytes.
    std::vector<std::string_view> collectDeviceNames(const MachineStandard& machine) {
        ++deviceEpoch;
        std::vector<std::string_view> names;
        // A missing device has no index to stamp, so its name is remembered here to list it once.
        std::set<std::string_view> missing;
        std::vector<const MachineStandard*> pending{&machine};
        while (!pending.empty()) {
            const MachineStandard* current = pending.back();
            pending.pop_back();
            // References are resolved in the list of the machine that makes them, not in that of
            // the starting machine.
            const std::string prefix = current->getListPrefix();
            for (std::string_view name : current->deviceRefList()) {
                auto index = find(prefix, name);
                if (index < 0) {
                    if (missing.insert(name).second) names.push_back(name);
                } else if (mark(deviceStamps, static_cast<std::size_t>(index), deviceEpoch)) {
                    names.push_back(name);
                    pending.push_back(&dat.machineAt(static_cast<std::size_t>(index)));
                }
            }
        }
        // The sorted order makes the chains in linkDevices come in an order that does not depend
        // on the walk.
        std::sort(names.begin(), names.end());
        return names;
    }

    void linkDevices(MachineStandard& machine, const std::string& prefix) {
        if (!machine.hasDeviceRefs()) return;
        auto names = collectDeviceNames(machine);
        // Devices the machine names itself are assigned to it. Those reached through other devices
        // only add their chains in the second loop.
        for (std::string_view name : machine.deviceRefList()) {
            auto index = find(prefix, name);
            if (index >= 0)
                machine.addDevice(dat.machineAt(static_cast<std::size_t>(index)).linkCopy());
            else
                logger->warn("{} has bad device reference {} -> no device assigned", machine.getName(), name);
        }
        for (std::string_view name : names) {
            auto index = find(prefix, name);
            if (index < 0) {
                logger->warn("{} has bad device reference {} -> no device assigned", machine.getName(), name);
                continue;
            }
            // This chain starts with the device itself, so the device is part of the dependencies.
            // A broken one is only reported here; the machine's romof and merge names are left
            // alone.
            ChainEnd end = followChain(static_cast<std::size_t>(index));
            machine.addDependencyChain(end.chain);
            if (end.broken)
                logger->warn("{} has bad romof reference {}", end.last->getName(), end.last->getRomOf());
        }
    }

    // Marks index for this epoch; false when it was marked already.
    bool mark(std::vector<std::uint32_t>& stamps, std::size_t index, std::uint32_t epoch) {
        // New entries are 0. The callers raise their epoch before the first mark, so 0 means not
        // marked yet.
        if (stamps.size() < dat.machineOrder.size()) stamps.resize(dat.machineOrder.size());
        if (stamps[index] == epoch) return false;
        stamps[index] = epoch;
        return true;
    }

    DatFileStandard& dat;
    bool quiet;
    const Logger& logger;
    std::unordered_map<std::string_view, std::string> romSha1ByName;
    std::unordered_map<std::string, std::string> diskSha1ByName;
    std::vector<std::uint32_t> chainStamps, deviceStamps;
    // Per machine: its chain unless it loops (empty until known), and the
    // machines whose kept broken chains run through it.
    std::vector<ChainEnd> knownChains;
    std::vector<std::vector<std::size_t>> predecessors;
    std::uint32_t chainEpoch = 0, deviceEpoch = 0;
};

void DatFileStandard::load(bool quiet, const Logger& logger) {
    pugi::xml_node root = document ? document->document_element() : pugi::xml_node();
    std::string build = attributeOrDefault(root, "build");
    // Entered before the test of the root, so a datfile without a root still has one entry.
    softwareLists.emplace(build, build);
    if (!root) return;

    // The document element's machines, then those of the parts it was read in.
    std::vector<pugi::xml_node> parents{root};
    for (const auto& part : machineParts) parents.push_back(*part);
    // One tag holds for the whole list: a single game element in the root or in a part makes load
    // read only game elements.
    machineTag = std::any_of(parents.begin(), parents.end(), [](const auto& parent) { return parent.child("game"); })
                     ? "game"
                     : "machine";
    // Counted first so that the containers are sized once. Duplicates are included, so the number
    // may be too high but not too low.
    std::size_t count = 0;
    for (const auto& parent : parents)
        for ([[maybe_unused]] auto element : parent.children(machineTag)) ++count;
    machines.reserve(count);
    positions.reserve(count);
    machineOrder.reserve(count);
    for (const auto& parent : parents) {
        for (auto element : parent.children(machineTag)) {
            // This object serves only to get the full name. The machine that is kept is made after
            // the key has proved free.
            std::string key = MachineStandard(element, true).getFullName();
            if (findIndex(key) >= 0) continue;  // a second set of that name is dropped
            insertMachine(std::move(key), std::make_shared<MachineStandard>(element, false));
        }
    }

    Repairs(*this, quiet, logger).run();
    finishLinking();
}

}  // namespace kavrin
