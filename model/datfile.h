#pragma once
// Datfiles: parsed XML documents turned into linked, repaired machines.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pugixml.hpp>

#include "foundation/common/logging.h"
#include "model/machine.h"

namespace kavrin {

enum class DatFileType : int { Standard = 0, SoftwareList = 1, SoftwareListCollection = 2 };

using DocumentPtr = std::shared_ptr<pugi::xml_document>;

// Hash of a std::string key that also accepts a string_view without a copy.
struct StringKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Full name (list prefix and name) to machine.
using MachineMap = std::unordered_map<std::string, MachinePtr, StringKeyHash, std::equal_to<>>;
// Software-list name to its description.
using SoftwareListMap = std::unordered_map<std::string, std::string>;

class DatFile {
public:
    virtual ~DatFile() = default;
    virtual DatFileType getType() const = 0;
    // Builds and repairs the machine map; quiet hides the two messages of
    // sample-parent repairs. Call once.
    virtual void load(bool quiet, const Logger& logger) = 0;
    virtual MachineMap getMachineMap() const = 0;
    virtual SoftwareListMap getSoftwareLists() const = 0;
    virtual std::vector<DocumentPtr> getDocuments() const = 0;
    // Documents whose top-level elements go on with the first document's
    // machines, in order, when it was read in parts; empty otherwise.
    virtual std::vector<DocumentPtr> getMachineParts() const { return {}; }

    // The machine map without a copy.
    virtual const MachineMap& machineMap() const = 0;
    // Every machine of the map once, in the order it was loaded (document
    // order, generated sets where they were made): a fixed order for walks.
    virtual const std::vector<MachinePtr>& machineList() const = 0;
};

class DatFileStandard : public DatFile {
public:
    DatFileStandard();
    // The first document is the datfile itself; its machines may go on in
    // parts (see getMachineParts).
    explicit DatFileStandard(std::vector<DocumentPtr> documents, std::vector<DocumentPtr> parts = {});

    DatFileType getType() const override { return DatFileType::Standard; }
    void load(bool quiet, const Logger& logger) override;
    MachineMap getMachineMap() const override { return machines; }
    SoftwareListMap getSoftwareLists() const override { return softwareLists; }
    std::vector<DocumentPtr> getDocuments() const override { return documents; }
    std::vector<DocumentPtr> getMachineParts() const override { return machineParts; }
    const MachineMap& machineMap() const override { return machines; }
    const std::vector<MachinePtr>& machineList() const override { return machineOrder; }

protected:
    // Adds a machine under key unless the key is taken (the first one stays).
    bool insertMachine(std::string key, std::shared_ptr<MachineStandard> machine);
    // The machine under key, or null.
    MachineStandard* findMachine(std::string_view key) const;
    // Position in machineOrder, or -1.
    std::ptrdiff_t findIndex(std::string_view key) const;
    MachineStandard& machineAt(std::size_t index) const {
        return static_cast<MachineStandard&>(*machineOrder[index]);
    }
    // Links a clone to its parent in its own list, or drops its "cloneof"
    // when no machine there has that name.
    void linkClone(MachineStandard& machine, const Logger& logger);
    // Drops the link copies cached while linking.
    void finishLinking();

    DocumentPtr document;
    std::vector<DocumentPtr> documents;
    std::vector<DocumentPtr> machineParts;
    // "game" or "machine", whichever the list's elements are named.
    const char* machineTag = "machine";
    MachineMap machines;
    std::vector<MachinePtr> machineOrder;
    SoftwareListMap softwareLists;

private:
    class Repairs;
    // Keys point into the nodes of machines.
    std::unordered_map<std::string_view, std::size_t> positions;
};

}  // namespace kavrin
