#pragma once
// The machine model: machines (sets) with their roms, disks and samples.
//
// Datfile objects hold no copies of datfile values: each keeps the XML element
// of its machine, rom, disk or sample and reads it on every call, so a repair
// or rename written into the document is seen at once by every object over
// that element. The document must outlive every object made from it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace kavrin {

class Rom;
class Disk;
class Sample;
class Machine;
using RomPtr = std::shared_ptr<Rom>;
using DiskPtr = std::shared_ptr<Disk>;
using SamplePtr = std::shared_ptr<Sample>;
using MachinePtr = std::shared_ptr<Machine>;

// One machine of a dependency chain and the chain it leads on to. Machines
// whose romof chains run into one another share the common part.
struct MachineChainNode {
    MachinePtr machine;
    mutable std::shared_ptr<const MachineChainNode> next;
    MachineChainNode(MachinePtr machine, std::shared_ptr<const MachineChainNode> next)
        : machine(std::move(machine)), next(std::move(next)) {}
    // Unlinks a long chain node by node instead of recursing through it.
    ~MachineChainNode();
};
using MachineChain = std::shared_ptr<const MachineChainNode>;

class Rom {
public:
    virtual ~Rom() = default;
    virtual std::string getName() const = 0;
    virtual std::string getSizeText() const = 0;
    virtual std::string getCrcText() const = 0;
    virtual std::uint32_t getCrc() const = 0;
    virtual std::uint64_t getSize() const = 0;
    virtual std::string getSha1() const = 0;
    // The rom's name in the parent or bios set.
    virtual std::string getMerge() const = 0;
    virtual std::string getStatus() const = 0;
    virtual bool isNoDump() const = 0;
    virtual bool isBadDump() const = 0;
    virtual bool isGoodDump() const = 0;
    virtual void setName(const std::string& name) = 0;
    // Integer working flag of the scan and rebuild stages.
    virtual int getFlag() const = 0;
    virtual void setFlag(int value) = 0;
};

class Disk {
public:
    virtual ~Disk() = default;
    // Always ends in ".chd" (any letter case).
    virtual std::string getName() const = 0;
    virtual std::string getSha1() const = 0;
    virtual std::string getMerge() const = 0;
    virtual std::string getStatus() const = 0;
    virtual bool isNoDump() const = 0;
    virtual bool isBadDump() const = 0;
    virtual bool isGoodDump() const = 0;
    virtual void setName(const std::string& name) = 0;
    virtual int getFlag() const = 0;
    virtual void setFlag(int value) = 0;
};

class Sample {
public:
    virtual ~Sample() = default;
    // Without a trailing ".wav" or ".flac".
    virtual std::string getName() const = 0;
};

class Machine {
public:
    virtual ~Machine() = default;
    // List prefix and name: the key of the datfile's machine map.
    virtual std::string getFullName() const = 0;
    // Empty, or for a software-list machine the list name followed by "#".
    virtual std::string getListPrefix() const = 0;
    virtual std::string getName() const = 0;
    virtual std::string getSoftwareListName() const = 0;
    virtual std::string getDescription() const = 0;
    virtual std::string getYear() const = 0;
    virtual std::string getManufacturer() const = 0;
    virtual std::string getSourceFile() const = 0;
    virtual std::string getSampleOf() const = 0;
    virtual std::string getCloneOf() const = 0;
    virtual std::string getRomOf() const = 0;
    virtual bool isBios() const = 0;
    virtual bool isDevice() const = 0;
    virtual bool isMechanical() const = 0;
    virtual bool hasClones() const = 0;
    virtual bool hasSampleClones() const = 0;
    virtual bool isClone() const = 0;
    virtual bool isSampleClone() const = 0;
    virtual bool hasBios() const = 0;
    virtual bool hasDevices() const = 0;
    virtual bool hasDeviceRefs() const = 0;
    virtual std::vector<RomPtr> getRoms() const = 0;
    virtual RomPtr getRom(std::size_t index) const = 0;
    virtual std::vector<SamplePtr> getSamples() const = 0;
    virtual SamplePtr getSample(std::size_t index) const = 0;
    virtual std::vector<DiskPtr> getDisks() const = 0;
    virtual DiskPtr getDisk(std::size_t index) const = 0;
    virtual std::vector<MachinePtr> getClones() const = 0;
    virtual std::vector<MachinePtr> getSampleClones() const = 0;
    virtual std::vector<std::string> getDeviceRefs() const = 0;
    virtual std::vector<MachinePtr> getDevices() const = 0;
    // Romof chain, then every needed device followed by its romof chain.
    virtual std::vector<MachinePtr> getDependencies() const = 0;
    virtual MachinePtr getBios() const = 0;
    virtual MachinePtr getParent() const = 0;
    virtual MachinePtr getSampleParent() const = 0;
    // Sum of the sizes of getRoms(); on a view, of the view's own members.
    std::uint64_t getSize() const;
    // True only for a fully merged clone view that exists for its samples.
    virtual bool hasOnlySamples() const { return false; }
};

// The name without one trailing ".wav" or ".flac" (any letter case).
std::string removeSampleExtension(const std::string& name);

// The name with ".chd" appended unless it ends in ".chd" (any letter case).
std::string appendChdExtension(std::string name);

// What a datfile rom and disk read alike from their element: hash, merge
// name and dump status, and the name and working flag written back into it.
template <class Item>
class ElementItem : public Item {
public:
    explicit ElementItem(pugi::xml_node element) : element(element) {}
    std::string getSha1() const override;
    std::string getMerge() const override;
    std::string getStatus() const override;
    bool isNoDump() const override;
    bool isBadDump() const override;
    bool isGoodDump() const override;
    void setName(const std::string& name) override;
    int getFlag() const override;
    void setFlag(int value) override;
    pugi::xml_node getElement() const { return element; }

protected:
    pugi::xml_node element;
};

extern template class ElementItem<Rom>;
extern template class ElementItem<Disk>;

class RomStandard : public ElementItem<Rom> {
public:
    using ElementItem::ElementItem;
    std::string getName() const override;
    std::string getSizeText() const override;
    std::string getCrcText() const override;
    std::uint32_t getCrc() const override;
    std::uint64_t getSize() const override;
};

class DiskStandard : public ElementItem<Disk> {
public:
    using ElementItem::ElementItem;
    std::string getName() const override;
};

class SampleStandard : public Sample {
public:
    explicit SampleStandard(pugi::xml_node element) : element(element) {}
    std::string getName() const override;
    pugi::xml_node getElement() const { return element; }

protected:
    pugi::xml_node element;
};

// A machine of a datfile over its element.
//
// Links (clones, parent, devices, ...) hold copies of the linked machines,
// taken when the link was made: a copy shares the element and reads the same
// data, but keeps the links of its source as they stood at that moment. The
// element lists and the links are shared between a machine and its copies and
// copied only when the loader changes a machine that has been copied, so a
// copy costs a few pointers.
class MachineStandard : public Machine {
public:
    MachineStandard();
    // skipChildren: only the element, enough for getFullName.
    MachineStandard(pugi::xml_node element, bool skipChildren);
    MachineStandard(const MachineStandard& other);
    MachineStandard& operator=(const MachineStandard&) = delete;
    ~MachineStandard() override;

    std::string getFullName() const override;
    std::string getListPrefix() const override;
    std::string getName() const override;
    std::string getSoftwareListName() const override;
    std::string getDescription() const override;
    std::string getYear() const override;
    std::string getManufacturer() const override;
    std::string getSourceFile() const override;
    std::string getSampleOf() const override;
    std::string getCloneOf() const override;
    std::string getRomOf() const override;
    bool isBios() const override;
    bool isDevice() const override;
    bool isMechanical() const override;
    bool hasClones() const override;
    bool hasSampleClones() const override;
    bool isClone() const override;
    bool isSampleClone() const override;
    bool hasBios() const override;
    bool hasDevices() const override;
    bool hasDeviceRefs() const override;
    std::vector<RomPtr> getRoms() const override;
    RomPtr getRom(std::size_t index) const override;
    std::vector<SamplePtr> getSamples() const override;
    SamplePtr getSample(std::size_t index) const override;
    std::vector<DiskPtr> getDisks() const override;
    DiskPtr getDisk(std::size_t index) const override;
    std::vector<MachinePtr> getClones() const override;
    std::vector<MachinePtr> getSampleClones() const override;
    std::vector<std::string> getDeviceRefs() const override;
    std::vector<MachinePtr> getDevices() const override;
    std::vector<MachinePtr> getDependencies() const override;
    MachinePtr getBios() const override;
    MachinePtr getParent() const override;
    MachinePtr getSampleParent() const override;

    // Written by the datfile loaders only.
    void addClone(MachinePtr machine);
    void addSampleClone(MachinePtr machine);
    void addDependency(MachinePtr machine);
    // Appends a whole chain of dependencies at once; chains are shared, so a
    // long romof chain costs each machine one link, not one per member.
    void addDependencyChain(MachineChain chain);
    void addDevice(MachinePtr machine);
    void setParent(MachinePtr machine);
    void setSampleParent(MachinePtr machine);
    void setBios(MachinePtr machine);
    // Appends the elements of every sample of other.
    void addSamplesOf(const Machine& other);
    // Appends the elements of every sample of other named exactly name.
    void addSampleOf(const Machine& other, const std::string& name);

    // The copy a link holds: taken now, frozen from then on. Copies taken
    // while the machine does not change are one and the same object.
    virtual MachinePtr linkCopy() const;
    // Drops the cached copy (the loader calls it once it is done).
    void releaseLinkCopy() const { snapshot.reset(); }

    pugi::xml_node getElement() const { return element; }
    const std::vector<pugi::xml_node>& romElementList() const;
    const std::vector<pugi::xml_node>& diskElementList() const;
    const std::vector<pugi::xml_node>& sampleElementList() const;
    // Sorted by bytes, free of duplicates; views into the document.
    const std::vector<std::string_view>& deviceRefList() const;

protected:
    struct Items {
        std::vector<pugi::xml_node> romElements;
        std::vector<pugi::xml_node> sampleElements;
        std::vector<pugi::xml_node> diskElements;
        std::vector<std::string_view> deviceRefs;
    };
    // A list that only grows at its end: a copy holds the node that was last
    // when it was taken, so a parent's copy costs nothing however many clones
    // it gains afterwards.
    struct LinkNode {
        MachinePtr machine;
        mutable std::shared_ptr<const LinkNode> previous;
        // Unlinks a long list node by node instead of recursing through it.
        ~LinkNode();
    };
    using LinkList = std::shared_ptr<const LinkNode>;
    static std::vector<MachinePtr> toVector(const LinkList& list);
    static void append(LinkList& list, MachinePtr machine);

    struct Links {
        LinkList clones;
        LinkList sampleClones;
        std::vector<MachinePtr> devices;
        // In order; each entry a machine followed by the chain it leads on to.
        std::vector<MachineChain> dependencies;
        MachinePtr bios;
        MachinePtr parent;
        MachinePtr sampleParent;
    };

    Items& mutableItems();
    Links& mutableLinks();
    const Items& itemsOrEmpty() const;
    const Links& linksOrEmpty() const;

    pugi::xml_node element;
    std::shared_ptr<Items> items;
    std::shared_ptr<Links> links;
    mutable MachinePtr snapshot;
};

// The sample set the loader generates for a "sampleof" that names no machine.
class MachineSampleOnly : public MachineStandard {
public:
    // Appends a new machine element, named tag, to root holding the samples
    // of referencing.
    MachineSampleOnly(pugi::xml_node root, const Machine& referencing, const char* tag);
};

}  // namespace kavrin
