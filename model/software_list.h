#pragma once
// Software lists: a -listsoftware export, a single list file, and an export
// completed by the per-list files of the emulator's hash folder.
#include <string>
#include <vector>

#include "foundation/common/strings.h"
#include "model/datfile.h"

namespace kavrin {

// A rom of a software item: a named rom and the sizes of the nameless
// "continue" and "ignore" roms that follow it.
class RomSoftwareList : public RomStandard {
public:
    RomSoftwareList(pugi::xml_node element, std::uint64_t size) : RomStandard(element), size(size) {}
    std::string getSizeText() const override { return std::to_string(size); }
    std::uint64_t getSize() const override { return size; }

private:
    std::uint64_t size;
};

// A "software" element of a list; keyed by "list#name".
class MachineSoftwareList : public MachineStandard {
public:
    struct RomPiece {
        pugi::xml_node element;
        std::uint64_t size;
    };

    MachineSoftwareList(pugi::xml_node element, std::string listName, bool skipChildren);
    MachineSoftwareList(const MachineSoftwareList& other) = default;

    std::string getListPrefix() const override { return softwareListName + "#"; }
    std::string getSoftwareListName() const override { return softwareListName; }
    std::string getManufacturer() const override;
    std::vector<RomPtr> getRoms() const override;
    MachinePtr linkCopy() const override;

private:
    std::string softwareListName;
    std::vector<RomPiece> romPieces;
};

// One software list (document element "softwarelist").
class DatFileSoftwareList : public DatFileStandard {
public:
    DatFileSoftwareList() = default;
    explicit DatFileSoftwareList(std::vector<DocumentPtr> documents) : DatFileStandard(std::move(documents)) {}
    DatFileType getType() const override { return DatFileType::SoftwareList; }
    void load(bool quiet, const Logger& logger) override;

protected:
    // Adds a machine per "software" child of list; a taken key keeps its first.
    void loadSoftwareListMachines(pugi::xml_node list, const std::string& listName);
    // Links every clone to its parent in its own list, or drops its cloneof.
    void linkSoftwareListClones(const Logger& logger);
};

// A -listsoftware export (document element "softwarelists") together with
// the hash files of lists it lacks.
class DatFileSoftwareListCollection : public DatFileSoftwareList {
public:
    // hashFiles: list name to the path of its hash file.
    DatFileSoftwareListCollection(std::vector<DocumentPtr> documents, HashFileMap hashFiles)
        : DatFileSoftwareList(std::move(documents)), hashFiles(std::move(hashFiles)) {}
    DatFileType getType() const override { return DatFileType::SoftwareListCollection; }
    void load(bool quiet, const Logger& logger) override;

private:
    void addHashFile(const std::string& listName, const std::filesystem::path& path, const Logger& logger);

    HashFileMap hashFiles;
};

}  // namespace kavrin
