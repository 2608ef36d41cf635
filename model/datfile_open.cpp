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

}  // namespace kavrin
