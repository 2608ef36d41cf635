/*
 * Decides what kind of datfile an XML document is and loads it, with quick checks that look only
 * at the start of a file. makeDatFile picks the class by the root element, and openDatFile feeds
 * it a file read whole. loadLeanDatFile leaves out what machines do not read; it first tries to
 * read the file in parts and falls back to a whole read followed by dropUnreadElements. Its
 * document and parts are in the form makeDatFile takes. Nothing here calls load, so the machines
 * do not exist until the caller does, and refuseEmptyDatFile makes sense only after that.
 */
#include "model/datfile_open.h"

#include <string_view>

#include "foundation/common/regular_file.h"
#include "foundation/settings/xml_file.h"
#include "model/software_list.h"

namespace kavrin {

std::shared_ptr<DatFile> makeDatFile(DocumentPtr document, HashFileMap hashFiles, std::vector<DocumentPtr> parts) {
    // The document must not be null. The view points into its memory, which stays alive after the
    // move because documents then owns it.
    std::string_view root = document->document_element().name();
    std::vector<DocumentPtr> documents{std::move(document)};
    if (root == "softwarelist") return std::make_shared<DatFileSoftwareList>(std::move(documents));
    if (root == "softwarelists")
        return std::make_shared<DatFileSoftwareListCollection>(std::move(documents), std::move(hashFiles));
    // Any other root counts as a machine list. Parts are used only here, and hash files only for a
    // collection.
    return std::make_shared<DatFileStandard>(std::move(documents), std::move(parts));
}

std::shared_ptr<DatFile> openDatFile(const std::filesystem::path& path, HashFileMap hashFiles, const Logger& logger) {
    auto document = std::make_shared<pugi::xml_document>();
    std::string reason;
    // A failed read is logged here and gives null, so callers have to test the result.
    if (!loadXmlFile(*document, path, reason)) {
        logger->error("can't parse {} due to {}", pathText(path), reason);
        return nullptr;
    }
    return makeDatFile(std::move(document), std::move(hashFiles));
}

namespace {

bool isMachineElement(const pugi::xml_node& node) {
    std::string_view tag = node.name();
    return node.type() == pugi::node_element && (tag == "machine" || tag == "game");
}

// Appends a child of a machine list's document element: a machine with its
// attributes and only the children machines read, anything else whole.
void appendLean(pugi::xml_node leanRoot, const pugi::xml_node& element) {
    if (!isMachineElement(element)) {
        leanRoot.append_copy(element);
        return;
    }
    // Child elements not named here are gone after a lean load. A machine that is to read a
    // further element needs its tag added to this list. Nodes that are not elements are kept.
    auto kept = [](const pugi::xml_node& child) {
        if (child.type() != pugi::node_element) return true;
        std::string_view tag = child.name();
        return tag == "rom" || tag == "device_ref" || tag == "sample" || tag == "disk" || tag == "description" ||
               tag == "year" || tag == "manufacturer";
    };
    pugi::xml_node machine = leanRoot.append_child(element.name());
    for (auto attribute : element.attributes()) machine.append_copy(attribute);
    for (auto child : element.children())
        if (kept(child)) machine.append_copy(child);
}

bool isSoftwareListRoot(std::string_view rootName) {
    return rootName == "softwarelist" || rootName == "softwarelists";
}

}  // namespace

void dropUnreadElements(pugi::xml_document& document) {
    pugi::xml_node root = document.document_element();
    // appendLean knows only the children of machines, so software lists are left whole.
    if (!root || isSoftwareListRoot(root.name())) return;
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
            // Taken before the removal, which destroys the element and its link to the next one.
            pugi::xml_node next = element.next_sibling();
            appendLean(leanRoot, element);
            root.remove_child(element);
            element = next;
        }
    }
    // The old tree ends here, so node handles a caller took from the document before are no longer
    // valid.
    document = std::move(lean);
}

bool loadLeanDatFile(DocumentPtr& document, std::vector<DocumentPtr>& parts, const std::filesystem::path& path,
                     unsigned threads, std::string& reason, std::size_t partBytes, ProgressBar* progress,
                     const CancelHandler* cancel) {
    // The same two tags as in isMachineElement; if they differed, machines would be split off but
    // not thinned out.
    static constexpr std::string_view machineTags[] = {"machine", "game"};
    reason.clear();
    parts.clear();
    document = std::make_shared<pugi::xml_document>();
    // In a part the machines are top-level nodes without a root around them, so each child goes
    // straight to appendLean.
    auto dropUnread = [](pugi::xml_document& part) {
        pugi::xml_document lean;
        for (auto node : part.children()) appendLean(lean, node);
        part = std::move(lean);
    };
    // The order of these calls becomes the order of the machines, and load keeps the first of two
    // sets with the same name.
    auto take = [&parts](std::unique_ptr<pugi::xml_document> part) { parts.push_back(std::move(part)); };
    if (loadXmlFileInParts(*document, path, machineTags, threads, partBytes, dropUnread, take, progress, cancel) &&
        !isSoftwareListRoot(document->document_element().name()))
        return true;
    // Tested before the fallback, since a stopped read would otherwise start again as a whole
    // read. The caller gets an empty document and no parts.
    if (cancel && cancel->isCancelled()) {
        parts.clear();
        document = std::make_shared<pugi::xml_document>();
        reason = "stopped";
        return false;
    }
    // Not a machine list in parts: read whole, which also gives the reason
    // of a parse error as it stands.
    parts.clear();
    if (!loadXmlFile(*document, path, reason)) return false;
    dropUnreadElements(*document);
    return true;
}

bool refuseEmptyDatFile(const DatFile& datFile, const std::string& shownPath, const Logger& logger) {
    // True means that the caller has to stop.
    if (!datFile.machineMap().empty()) return false;
    logger->error("{} holds no machines; nothing was changed", shownPath.empty() ? "the datfile" : shownPath);
    return true;
}

bool isProgramFile(const std::filesystem::path& path) {
    char head[4] = {};
    std::string reason;
    const auto got = readFileStart(path, head, sizeof head, reason);
    if (!got) return false;
    // The view ends at the bytes actually read, so a shorter file is not compared with the zeros
    // behind them.
    const std::string_view start(head, *got);
    // ELF, a Windows program (as Wine runs it), a script.
    return start.starts_with("\x7f" "ELF") || start.starts_with("MZ") || start.starts_with("#!");
}

// Errs towards true: false is returned only when the name of the first element was read and is
// another one. Programs, unreadable files and unfinished markup all give true.
bool mayBeSoftwareListCollection(const std::filesystem::path& path) {
    if (isProgramFile(path)) return true;
    // A -listxml export's document type with its element list comes first.
    std::string head(std::size_t{1} << 20, '\0');
    std::string reason;
    const auto got = readFileStart(path, head.data(), head.size(), reason);
    if (!got) return true;
    // Cuts off the zeros behind a file shorter than the buffer.
    head.resize(*got);
    for (std::size_t at = head.find('<'); at != std::string::npos; at = head.find('<', at + 1)) {
        const std::string_view rest = std::string_view(head).substr(at + 1);
        std::size_t end = std::string::npos;
        if (rest.starts_with("?")) {
            end = head.find("?>", at);
        } else if (rest.starts_with("!--")) {
            end = head.find("-->", at);
        } else if (rest.starts_with("!")) {
            // A declaration; the document type's own list lies in brackets.
            const auto open = head.find_first_of("[>", at);
            // A bracket before the first > means an internal subset, as in <!DOCTYPE a [<!ELEMENT
            // a (b)>]>. Skipping to ] and then to > keeps the declarations inside from ending it
            // early.
            end = open != std::string::npos && head[open] == '[' ? head.find("]", open) : open;
            if (end != std::string::npos) end = head.find('>', end);
        } else {
            const auto nameEnd = rest.find_first_of(" \t\r\n/>");
            // The name may be cut off by the end of the buffer, so it cannot be judged.
            if (nameEnd == std::string::npos) return true;
            // The whole name is compared: <softwarelists> gives 13 characters and true,
            // <softwarelist name= gives 12 and false.
            return rest.substr(0, nameEnd) == "softwarelists";
        }
        if (end == std::string::npos) return true;
        at = end;
    }
    return true;
}

std::string packedDatFileError(const std::filesystem::path& path, const std::string& shownPath) {
    // The lengths are written out because one signature contains a zero byte, at which a plain
    // literal would end.
    static const std::pair<std::string_view, const char*> kinds[] = {
        {std::string_view("PK\x03\x04", 4), "a zip archive"},
        {std::string_view("PK\x05\x06", 4), "a zip archive"},
        {std::string_view("\x1f\x8b", 2), "a gzip file"},
        {std::string_view("7z\xbc\xaf\x27\x1c", 6), "a 7z archive"},
        {std::string_view("Rar!\x1a\x07", 6), "a rar archive"},
        {std::string_view("\xfd" "7zXZ\x00", 6), "an xz file"},
        {std::string_view("BZh", 3), "a bzip2 file"},
        {std::string_view("\x28\xb5\x2f\xfd", 4), "a zstd file"},
    };
    // As long as the longest signature; a longer one needs a larger buffer, or it could not match.
    char head[6] = {};
    std::string reason;
    const auto got = readFileStart(path, head, sizeof head, reason);
    // An unreadable file gives an empty text, just as one without a known signature does, so empty
    // does not mean that the file can be parsed.
    if (!got) return {};
    const std::string_view start(head, *got);
    for (const auto& [magic, kind] : kinds)
        if (start.starts_with(magic))
            return shownPath + " is " + kind + ", not a datfile: unpack it first and give the XML file it holds";
    return {};
}

}  // namespace kavrin
