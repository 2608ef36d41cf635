// The fixdat: one machine per set that still lacks roms, disks or samples,
// with an entry for each item that no source could supply.
#include <algorithm>
#include <fstream>
#include <type_traits>
#include <vector>
#include <system_error>

#include "foundation/common/strings.h"
#include "foundation/run/output_file.h"
#include "foundation/settings/xml_file.h"
#include "foundation/settings/xml_text.h"
#include "model/datfile.h"
#include "model/machine.h"
#include "model/view_items.h"
#include "scanner/machine_scan_result.h"
#include "scanner/result_xml.h"

namespace kavrin {

namespace fs = std::filesystem;

// Builds an XML document from scan records, then saves it or removes its file. The Fixdat
// constructor creates the root element, and parentFor picks or creates the list element that a
// machine belongs under. addMachine hangs the machine and its sorted items there and sets
// `hasEntries_`, which later decides in write between saving and removing. markDatfile puts the
// datfile's path into a leading comment, and fixdatMarkOf reads it back from a written file, so
// the two must agree on the opening text and on the escaping.
std::string datMachineName(const Machine& machine) {
    auto fullName = machine.getFullName();
    auto prefix = machine.getListPrefix();
    // With the prefix "list1#", the name "list1#beta" becomes "beta"; a name that doesn't start
    // with the prefix stays whole.
    if (!prefix.empty() && fullName.compare(0, prefix.size(), prefix) == 0) return fullName.substr(prefix.size());
    return fullName;
}

// Empty relations and an empty list name are left out, while description, year and maker get their
// elements even when empty. addMachine passes `omitRelations` as true, so its machines carry no
// relations.
void appendMachine(pugi::xml_node element, const std::shared_ptr<Machine>& machine, bool softwareListStyle,
                   bool omitRelations) {
    setXmlValue(element.append_attribute("name"), datMachineName(*machine));
    if (!softwareListStyle) {
        auto list = machine->getSoftwareListName();
        if (!list.empty()) setXmlValue(element.append_attribute("softwarelist"), list);
    }
    if (!omitRelations) {
        const std::pair<const char*, std::string> relations[] = {{"cloneof", machine->getCloneOf()},
                                                                 {"sampleof", machine->getSampleOf()},
                                                                 {"romof", machine->getRomOf()},
                                                                 {"sourcefile", machine->getSourceFile()}};
        for (const auto& [name, value] : relations)
            if (!value.empty()) setXmlValue(element.append_attribute(name), value);
    }
    setXmlText(element.append_child("description"), machine->getDescription());
    setXmlText(element.append_child("year"), machine->getYear());
    setXmlText(element.append_child(softwareListStyle ? "publisher" : "manufacturer"), machine->getManufacturer());
}

AttributeList itemAttributes(const Rom& rom) {
    return {{"name", shownName(rom)}, {"size", rom.getSizeText()}, {"crc", rom.getCrcText()}, {"sha1", rom.getSha1()}};
}

AttributeList itemAttributes(const Disk& disk) { return {{"name", disk.getName()}, {"sha1", disk.getSha1()}}; }

AttributeList itemAttributes(const Sample& sample) { return {{"name", sample.getName()}}; }

// pugixml copies the characters, so the temporary that toXmlText returns may end with the
// statement. Plain text skips that conversion.
void setXmlValue(pugi::xml_attribute attribute, const std::string& value) {
    if (isPlainXmlText(value))
        attribute.set_value(value.c_str(), value.size());
    else
        attribute.set_value(toXmlText(value).c_str());
}

void setXmlText(pugi::xml_node element, const std::string& value) {
    if (isPlainXmlText(value))
        element.text().set(value.c_str(), value.size());
    else
        element.text().set(toXmlText(value).c_str());
}

// Attributes keep the order of the list, and an empty value still gives an attribute, so a rom
// without a sha1 shows `sha1=""`.
void appendDatEntry(pugi::xml_node parent, const std::string& elementName, const AttributeList& attributes) {
    auto element = parent.append_child(elementName.c_str());
    for (const auto& [name, value] : attributes) setXmlValue(element.append_attribute(name.c_str()), value);
}

// A collection starts with `lists_` empty, so parentFor adds its list elements as machines arrive.
// The other two types register the root itself where they can, which keeps parentFor from nesting
// a second element for the same list.
Fixdat::Fixdat(const DatFile& datFile) : listDescriptions_(datFile.getSoftwareLists()) {
    const auto& lists = listDescriptions_;
    switch (datFile.getType()) {
        case DatFileType::SoftwareListCollection:
            root_ = document_.append_child("softwarelists");
            softwareLists_ = true;
            break;
        case DatFileType::SoftwareList:
            root_ = document_.append_child("softwarelist");
            softwareLists_ = true;
            if (!lists.empty()) {
                const auto& [name, description] = *lists.begin();
                setXmlValue(root_.append_attribute("name"), name);
                setXmlValue(root_.append_attribute("description"), description);
                lists_.emplace(name, root_);
            }
            break;
        case DatFileType::Standard:
            root_ = document_.append_child("mame");
            if (!lists.empty()) setXmlValue(root_.append_attribute("build"), lists.begin()->second);
            // Machines without a list name find the root under this empty key.
            lists_.emplace(std::string(), root_);
            break;
    }
}

pugi::xml_node Fixdat::parentFor(const Machine& machine) {
    auto listName = machine.getSoftwareListName();
    auto registered = lists_.find(listName);
    if (registered != lists_.end()) return registered->second;
    if (listName.empty()) return root_;
    auto element = root_.append_child("softwarelist");
    setXmlValue(element.append_attribute("name"), listName);
    auto description = listDescriptions_.find(listName);
    setXmlValue(element.append_attribute("description"),
                description == listDescriptions_.end() ? std::string() : description->second);
    // An xml_node is a handle, not a copy of the element: later machines of this list are appended
    // to the same element through the stored one.
    lists_.emplace(listName, element);
    return element;
}

// The record's maps are read without taking its mutex, so no task may still be changing the record
// during this call.
void Fixdat::addMachine(const std::shared_ptr<Machine>& machine, const MachineScanResult& result) {
    auto listName = machine->getSoftwareListName();
    auto element = parentFor(*machine).append_child("machine");
    // The style follows the machine's own list name, while the part elements below follow the
    // datfile's type through `softwareLists_`; the two can differ.
    appendMachine(element, machine, !listName.empty(), true);

    // Software lists keep roms in a data area and disks in a disk area of
    // their own part; samples follow whatever came last. Entries are sorted
    // by name so that the same findings always give the same file.
    auto sortedByName = [](const auto& items) {
        // Each item's name is taken once, not at every comparison.
        std::vector<std::pair<std::string, typename std::decay_t<decltype(items)>::mapped_type>> named;
        named.reserve(items.size());
        for (const auto& [key, item] : items) named.emplace_back(item->getName(), item);
        // The maps are hashed and have no usable order of their own. Names compare byte by byte,
        // so "B.bin" comes before "a.bin".
        std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<typename std::decay_t<decltype(items)>::mapped_type> sorted;
        sorted.reserve(named.size());
        for (auto& entry : named) sorted.push_back(std::move(entry.second));
        return sorted;
    };
    // Where the entries go moves along with what is missing. In a software list, a missing rom and
    // a missing sample both land in the data area; with a disk missing too, the sample lands in
    // the disk area. Otherwise all stay directly under the machine.
    auto container = element;
    auto roms = sortedByName(result.missingRoms);
    if (!roms.empty() && softwareLists_) container = element.append_child("part").append_child("dataarea");
    for (const auto& rom : roms) appendDatEntry(container, "rom", itemAttributes(*rom));
    auto disks = sortedByName(result.missingDisks);
    if (!disks.empty() && softwareLists_) container = element.append_child("part").append_child("diskarea");
    for (const auto& disk : disks) appendDatEntry(container, "disk", itemAttributes(*disk));
    for (const auto& sample : sortedByName(result.missingSamples))
        appendDatEntry(container, "sample", itemAttributes(*sample));
    // A machine that lacks nothing has its element by now but leaves the flag alone, so write can
    // still take the path of an empty fixdat.
    if (!roms.empty() || !disks.empty() || !result.missingSamples.empty()) hasEntries_ = true;
}

namespace {

const std::string kMarkOpening = " kavrin fixdat of ";

// The datfile's path as the mark holds it: escaped as the fixdat's texts
// are, and the first "-" of "--" escaped too, as a comment can't hold "--".
std::string markText(const fs::path& datfile) {
    // "a--b" becomes "a\x2d-b" and "a---b" becomes "a\x2d\x2d-b": a "-" is escaped whenever
    // another follows it, so no pair survives.
    const std::string escaped = toXmlText(datfile.string());
    std::string text;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '-' && i + 1 < escaped.size() && escaped[i + 1] == '-') text += "\\x2d";
        else text += escaped[i];
    }
    // The closing space keeps a path that ends in "-" from touching the comment's end, and
    // fixdatMarkOf looks for that space.
    return kMarkOpening + text + " ";
}

}  // namespace

// The comment goes before the root, which the constructor has already added. The text is kept in
// `mark_` as well, because write builds a second document when there are no entries.
void Fixdat::markDatfile(const fs::path& datfile) {
    mark_ = markText(datfile);
    document_.prepend_child(pugi::node_comment).set_value(mark_.c_str());
}

std::optional<fs::path> fixdatMarkOf(const fs::path& file) {
    // The mark comes before the list: the head of a large fixdat holds it.
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string head(64 * 1024, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A file shorter than the buffer makes the read fail, yet gcount still tells how much arrived;
    // the rest of the buffer is cut off.
    head.resize(static_cast<std::size_t>(in.gcount()));
    const std::string opening = "<!--" + kMarkOpening;
    // Only a comment before the list's first element counts.
    std::size_t at = 0;
    // Steps from one "<" to the next. An XML declaration, a doctype or some other comment is
    // passed over, while "<" before any other character is taken as the first element and ends the
    // search. Without the increment, find would return the same "<" forever.
    while ((at = head.find('<', at)) != std::string::npos && head.compare(at, opening.size(), opening) != 0) {
        if (at + 1 < head.size() && head[at + 1] != '?' && head[at + 1] != '!') return std::nullopt;
        ++at;
    }
    if (at == std::string::npos) return std::nullopt;
    // The path can't contain this ending, as its double hyphens are escaped. A mark that isn't
    // closed within the part read counts as none.
    const auto end = head.find(" -->", at + opening.size());
    if (end == std::string::npos) return std::nullopt;
    return fs::path(fromXmlText(std::string_view(head).substr(at + opening.size(), end - at - opening.size())));
}

bool Fixdat::write(const fs::path& file, std::string& failure) const {
    if (hasEntries_) return saveXmlDocument(document_, file, failure, XmlTexts::Escaped);
    // Nothing is missing: the fixdat goes, unless it leads elsewhere (a
    // link, another link of the file); there it is written as a list of
    // nothing, so that no name of it keeps the old list.
    bool writeInstead = false;
    std::string reason;
    // On false, `writeInstead` tells the two cases apart: write an empty list in place, or report
    // `reason` as the failure.
    if (removeOutputFile(file, writeInstead, reason)) return true;
    if (writeInstead) {
        pugi::xml_document empty;
        if (!mark_.empty()) empty.append_child(pugi::node_comment).set_value(mark_.c_str());
        auto root = empty.append_child(root_.name());
        // The root keeps its name and attributes, such as build or description, but none of its
        // machines.
        for (const auto& attribute : root_.attributes()) root.append_copy(attribute);
        return saveXmlDocument(empty, file, failure, XmlTexts::Escaped);
    }
    failure = "can't remove " + pathText(file) + " due to " + reason;
    return false;
}

void Fixdat::write(const fs::path& file, const Logger& logger) const {
    // The message is passed as an argument, not as the format, so braces in a path are not taken
    // for placeholders.
    if (std::string failure; !write(file, failure)) logger->error("{}", failure);
}

}  // namespace kavrin
