/*
 * Turns software lists into machines, folding nameless roms into the named rom they continue.
 * Software is entered under a key made from its list's name, and clones are linked only after
 * that, so a parent may stand behind its clone. The collection takes the lists of its export
 * first, then hash files for lists still missing, and links once at the end. Machines hold XML
 * nodes, so the documents behind them must outlive them.
 */
#include "model/software_list.h"

#include <algorithm>
#include <cstring>

#include "foundation/settings/xml_file.h"
#include "model/xml_access.h"

namespace kavrin {

MachineSoftwareList::MachineSoftwareList(pugi::xml_node element, std::string listName, bool skipChildren)
    : MachineStandard(element, true), softwareListName(std::move(listName)) {
    // Enough for a caller that wants only the name; romPieces stays empty, so getRoms gives
    // nothing.
    if (skipChildren) return;
    std::vector<pugi::xml_node> disks;
    for (auto part : element.children("part")) {
        for (auto area : part.children("dataarea")) {
            for (auto rom : area.children("rom")) {
                std::uint64_t size = rom.attribute("size").as_ullong(0);
                // A named rom of 524288 bytes followed by a "continue" of 524288 ends as one piece
                // of 1048576. A nameless rom with another loadflag adds nothing, and one ahead of
                // the first named rom is dropped.
                if (rom.attribute("name")) {
                    romPieces.push_back({rom, size});
                } else if (!romPieces.empty()) {
                    const char* loadFlag = rom.attribute("loadflag").value();
                    if (std::strcmp(loadFlag, "continue") == 0 || std::strcmp(loadFlag, "ignore") == 0)
                        romPieces.back().size += size;
                }
            }
        }
        for (auto area : part.children("diskarea"))
            for (auto disk : area.children("disk")) disks.push_back(disk);
    }
    if (!disks.empty()) mutableItems().diskElements = std::move(disks);
}

std::string MachineSoftwareList::getManufacturer() const { return childText(element, "publisher"); }

std::vector<RomPtr> MachineSoftwareList::getRoms() const {
    std::vector<RomPtr> roms;
    roms.reserve(romPieces.size());
    for (const auto& piece : romPieces) roms.push_back(std::make_shared<RomSoftwareList>(piece.element, piece.size));
    return roms;
}

MachinePtr MachineSoftwareList::linkCopy() const {
    // Later calls get this same object, not a fresh copy.
    if (!snapshot) snapshot = std::make_shared<MachineSoftwareList>(*this);
    return snapshot;
}

void DatFileSoftwareList::loadSoftwareListMachines(pugi::xml_node list, const std::string& listName) {
    for (auto software : list.children("software")) {
        // A throwaway machine without children gives the key, so a duplicate is turned down before
        // its roms and disks are read.
        std::string key = MachineSoftwareList(software, listName, true).getFullName();
        if (findIndex(key) >= 0) continue;
        insertMachine(std::move(key), std::make_shared<MachineSoftwareList>(software, listName, false));
    }
}

void DatFileSoftwareList::linkSoftwareListClones(const Logger& logger) {
    for (std::size_t i = 0; i < machineOrder.size(); ++i) linkClone(machineAt(i), logger);
    finishLinking();
}

void DatFileSoftwareList::load(bool quiet, const Logger& logger) {
    // Without a document the root is a null node, which has no children, so no machine is added.
    pugi::xml_node root = document ? document->document_element() : pugi::xml_node();
    std::string name = attributeOrDefault(root, "name");
    softwareLists.emplace(name, attributeOrDefault(root, "description"));
    loadSoftwareListMachines(root, name);
    linkSoftwareListClones(logger);
}

void DatFileSoftwareListCollection::load(bool quiet, const Logger& logger) {
    pugi::xml_node root = document ? document->document_element() : pugi::xml_node();
    for (auto list : root.children("softwarelist")) {
        std::string name = attributeOrDefault(list, "name");
        softwareLists.emplace(name, attributeOrDefault(list, "description"));
        loadSoftwareListMachines(list, name);
    }
    // By list name, so that the result does not depend on the map's order.
    std::vector<std::pair<std::string, std::filesystem::path>> files(hashFiles.begin(), hashFiles.end());
    std::sort(files.begin(), files.end());
    // A list already loaded is skipped before its file is opened. addHashFile tests again with the
    // name inside the file, which may differ from the map's key.
    for (const auto& [listName, path] : files)
        if (!softwareLists.count(listName)) addHashFile(listName, path, logger);
    linkSoftwareListClones(logger);
}

void DatFileSoftwareListCollection::addHashFile(const std::string& listName, const std::filesystem::path& path,
                                                const Logger& logger) {
    auto hashDocument = std::make_shared<pugi::xml_document>();
    std::string reason;
    if (!loadXmlFile(*hashDocument, path, reason)) {
        logger->error("can't parse {} due to {}", pathText(path), reason);
        return;
    }
    pugi::xml_node root = hashDocument->document_element();
    if (std::strcmp(root.name(), "softwarelist") != 0) {
        logger->error("xml type not supported");
        return;
    }
    std::string name = attributeOrDefault(root, "name");
    std::string description = attributeOrDefault(root, "description");
    if (softwareLists.count(name)) {
        logger->error("hash file already in -listsoftware {}", pathText(path));
        return;
    }
    logger->info("adding hash file for {} [{}]", description, name);
    // Nodes only point into the document: with no owner kept here it would be freed on return and
    // leave the machines' nodes dangling.
    documents.push_back(hashDocument);
    softwareLists.emplace(name, description);
    loadSoftwareListMachines(root, name);
}

}  // namespace kavrin
