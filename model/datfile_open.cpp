#include "model/datfile_open.h"

#include <string_view>

#include "foundation/xml_file.h"
#include "model/software_list.h"

namespace kavrin {

std::shared_ptr<DatFile> makeDatFile(DocumentPtr document, HashFileMap hashFiles) {
    std::string_view root = document->document_element().name();
    std::vector<DocumentPtr> documents{std::move(document)};
    if (root == "softwarelist") return std::make_shared<DatFileSoftwareList>(std::move(documents));
    if (root == "softwarelists")
        return std::make_shared<DatFileSoftwareListCollection>(std::move(documents), std::move(hashFiles));
    return std::make_shared<DatFileStandard>(std::move(documents));
}

std::shared_ptr<DatFile> openDatFile(const std::filesystem::path& path, HashFileMap hashFiles, const Logger& logger) {
    auto document = std::make_shared<pugi::xml_document>();
    std::string reason;
    if (!loadXmlFile(*document, path, reason)) {
        logger->error("can't parse {} due to {}", pathText(path), reason);
        return nullptr;
    }
    return makeDatFile(std::move(document), std::move(hashFiles));
}

void dropUnreadElements(pugi::xml_document& document) {
    pugi::xml_node root = document.document_element();
    std::string_view rootName = root.name();
    if (!root || rootName == "softwarelist" || rootName == "softwarelists") return;
    auto kept = [](const pugi::xml_node& child) {
        if (child.type() != pugi::node_element) return true;
        std::string_view tag = child.name();
        return tag == "rom" || tag == "device_ref" || tag == "sample" || tag == "disk" || tag == "description" ||
               tag == "year" || tag == "manufacturer";
    };
    // Copied element by element into a new document, each original removed
    // once copied: the parser's memory pages empty in the order they were
    // filled and take the copies that follow, so the copy needs little beyond
    // what the parse held. The file's text goes with the old document.
    pugi::xml_document lean;
    for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
        if (node != root) {
            lean.append_copy(node);
            continue;
        }
        pugi::xml_node leanRoot = lean.append_child(root.name());
        for (auto attribute : root.attributes()) leanRoot.append_copy(attribute);
        for (pugi::xml_node element = root.first_child(); element;) {
            pugi::xml_node next = element.next_sibling();
            std::string_view tag = element.name();
            if (element.type() == pugi::node_element && (tag == "machine" || tag == "game")) {
                pugi::xml_node machine = leanRoot.append_child(element.name());
                for (auto attribute : element.attributes()) machine.append_copy(attribute);
                for (auto child : element.children())
                    if (kept(child)) machine.append_copy(child);
            } else {
                leanRoot.append_copy(element);
            }
            root.remove_child(element);
            element = next;
        }
    }
    document = std::move(lean);
}

}  // namespace kavrin
