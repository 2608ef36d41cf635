#pragma once
// The sets of the four merge modes: each view presents one datfile machine as
// the set it forms in its mode, through the Machine interface. A view reports
// the machine's identity, attributes and relations, but its own set name and
// its own members (named view items).
//
// Member lists are built on the first call of their accessor and never
// change afterwards. That first call must not run alongside another call on
// the same view; afterwards any number of threads may read.
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "foundation/common/logging.h"
#include "model/datfile.h"
#include "model/machine.h"

namespace kavrin {

enum class MergeMode : int { Split = 0, Full = 1, StandAlone = 2, NonMerged = 3 };

// "full", "standalone" and "nonmerged" (exact text) give their mode; any
// other text gives split.
int mergeModeFromText(const std::string& text);
// "split", "full", "standalone", "nonmerged", or "unknown" for another value.
std::string mergeModeName(int mode);

// Names of the set that no file can bear: what the datfile calls the set, or
// one of its roms, disks or samples, leaves nothing once made fit for the
// file system (".", "..", blanks). Each is logged as a warning that names
// it: a fault of the datfile that no run can mend, not a failed change;
// true when it is the set's own name.
bool reportNamesWithoutFile(const Logger& logger, const Machine& view);

class MachineView : public Machine {
public:
    // name: the set name, made fit for the file system.
    MachineView(MachinePtr machine, const std::string& name, bool quietSamples, const Logger& logger);

    const MachinePtr& getWrapped() const { return machine; }

    std::string getName() const override { return setName; }

    std::string getFullName() const override { return machine->getFullName(); }
    std::string getListPrefix() const override { return machine->getListPrefix(); }
    std::string getSoftwareListName() const override { return machine->getSoftwareListName(); }
    std::string getDescription() const override { return machine->getDescription(); }
    std::string getYear() const override { return machine->getYear(); }
    std::string getManufacturer() const override { return machine->getManufacturer(); }
    std::string getSourceFile() const override { return machine->getSourceFile(); }
    std::string getSampleOf() const override { return machine->getSampleOf(); }
    std::string getCloneOf() const override { return machine->getCloneOf(); }
    std::string getRomOf() const override { return machine->getRomOf(); }
    bool isBios() const override { return machine->isBios(); }
    bool isDevice() const override { return machine->isDevice(); }
    bool isMechanical() const override { return machine->isMechanical(); }
    bool hasClones() const override { return machine->hasClones(); }
    bool hasSampleClones() const override { return machine->hasSampleClones(); }
    bool isClone() const override { return machine->isClone(); }
    bool isSampleClone() const override { return machine->isSampleClone(); }
    bool hasBios() const override { return machine->hasBios(); }
    bool hasDevices() const override { return machine->hasDevices(); }
    bool hasDeviceRefs() const override { return machine->hasDeviceRefs(); }
    std::vector<RomPtr> getRoms() const override;
    RomPtr getRom(std::size_t index) const override;
    std::vector<SamplePtr> getSamples() const override;
    SamplePtr getSample(std::size_t index) const override;
    std::vector<DiskPtr> getDisks() const override;
    DiskPtr getDisk(std::size_t index) const override;
    std::vector<MachinePtr> getClones() const override { return machine->getClones(); }
    std::vector<MachinePtr> getSampleClones() const override { return machine->getSampleClones(); }
    std::vector<std::string> getDeviceRefs() const override { return machine->getDeviceRefs(); }
    std::vector<MachinePtr> getDevices() const override { return machine->getDevices(); }
    std::vector<MachinePtr> getDependencies() const override { return machine->getDependencies(); }
    MachinePtr getBios() const override { return machine->getBios(); }
    MachinePtr getParent() const override { return machine->getParent(); }
    MachinePtr getSampleParent() const override { return machine->getSampleParent(); }
    bool hasOnlySamples() const override { return machine->hasOnlySamples(); }

protected:
    // The rules of the mode, run once per list.
    virtual std::vector<RomPtr> buildRoms() const = 0;
    virtual std::vector<DiskPtr> buildDisks() const = 0;
    virtual std::vector<SamplePtr> buildSamples() const = 0;
    const std::vector<RomPtr>& romList() const;
    const std::vector<DiskPtr>& diskList() const;
    const std::vector<SamplePtr>& sampleList() const;

    MachinePtr machine;
    bool quietSamples;
    std::string setName;
    Logger logger;

private:
    mutable std::vector<RomPtr> roms;
    mutable std::vector<DiskPtr> disks;
    mutable std::vector<SamplePtr> samples;
    mutable bool romsBuilt = false;
    mutable bool disksBuilt = false;
    mutable bool samplesBuilt = false;
};

// Split: every set holds what is its own; merged and nodump items are left out.
class ViewSplit : public MachineView {
public:
    ViewSplit(MachinePtr machine, const std::string& name, bool quietSamples, const Logger& logger);

protected:
    std::vector<RomPtr> buildRoms() const override;
    std::vector<DiskPtr> buildDisks() const override;
    std::vector<SamplePtr> buildSamples() const override;
};

// Non-merged: every set also holds what it merges from its parent, but not
// what comes from its bios; samples are the datfile machine's own.
class ViewNonMerged : public MachineView {
public:
    ViewNonMerged(MachinePtr machine, const std::string& name, bool quietSamples, const Logger& logger);
    std::vector<SamplePtr> getSamples() const override { return machine->getSamples(); }
    SamplePtr getSample(std::size_t index) const override { return machine->getSample(index); }

protected:
    std::vector<RomPtr> buildRoms() const override;
    std::vector<DiskPtr> buildDisks() const override;
    std::vector<SamplePtr> buildSamples() const override;
};

// Fully merged: a parent's set also holds its clones' items (in a sub-folder
// per clone when archived) and its sample clones' samples. Clashing names get
// the SHA-1 in front.
class ViewMerged : public MachineView {
public:
    ViewMerged(MachinePtr machine, const std::string& name, bool archived, bool hasOnlySamples, bool quietSamples,
               const Logger& logger);
    bool hasClones() const override { return false; }
    bool hasSampleClones() const override { return false; }
    bool isClone() const override { return false; }
    bool isSampleClone() const override { return false; }
    std::vector<MachinePtr> getSampleClones() const override { return {}; }
    MachinePtr getParent() const override { return nullptr; }
    MachinePtr getSampleParent() const override { return nullptr; }
    bool hasOnlySamples() const override { return onlySamples; }

protected:
    std::vector<RomPtr> buildRoms() const override;
    std::vector<DiskPtr> buildDisks() const override;
    std::vector<SamplePtr> buildSamples() const override;

    bool archived;
    bool onlySamples;
};

// Standalone: every set also holds what it needs of its parent, its bios and
// its devices (in a sub-folder per machine when archived).
class ViewStandAlone : public ViewMerged {
public:
    ViewStandAlone(MachinePtr machine, const std::string& name, bool archived, bool quietSamples,
                   const Logger& logger);

protected:
    std::vector<RomPtr> buildRoms() const override;
    std::vector<DiskPtr> buildDisks() const override;
    std::vector<SamplePtr> buildSamples() const override;
};

// The views of the selected machines and of the others, by full name.
struct ViewMaps {
    MachineMap views;
    MachineMap unselectedViews;
};

// One view per datfile machine, selected when selectedNames is empty or holds
// its full name. Counts the machines and the selected ones.
ViewMaps buildSplitViews(const std::shared_ptr<DatFile>& datFile, const std::set<std::string>& selectedNames,
                         std::size_t& totalCount, std::size_t& selectedCount, const Logger& logger);
ViewMaps buildNonMergedViews(const std::shared_ptr<DatFile>& datFile, const std::set<std::string>& selectedNames,
                             std::size_t& totalCount, std::size_t& selectedCount, const Logger& logger);

}  // namespace kavrin
