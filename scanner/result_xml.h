#pragma once
// Pieces shared by the scan result and the fixdat: machine elements, issue
// and datfile entries, the fixdat document.
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "foundation/common/logging.h"
#include "foundation/settings/xml_file.h"

namespace kavrin {

class DatFile;
class Machine;
class MachineScanResult;
class Rom;
class Disk;
class Sample;

// Ordered (name, value) pairs of one element.
using AttributeList = std::vector<std::pair<std::string, std::string>>;

// The machine's name as the datfile gives it: its full name without the list
// prefix. The next scan's fastscan rebuilds full names from it, so it must
// not be the set name a view may have made safe for the file system.
std::string datMachineName(const Machine& machine);

// "name", then "softwarelist" (unless softwareListStyle) and the relations
// (unless omitRelations), then "description", "year" and "publisher" or
// "manufacturer", all three always written.
void appendMachine(pugi::xml_node element, const std::shared_ptr<Machine>& machine, bool softwareListStyle,
                   bool omitRelations);

// An item as the result and the fixdat describe it: "name", "size", "crc"
// and "sha1" of a rom, "name" and "sha1" of a disk, "name" of a sample.
AttributeList itemAttributes(const Rom& rom);
AttributeList itemAttributes(const Disk& disk);
AttributeList itemAttributes(const Sample& sample);

// The value as toXmlText gives it, copied only when it needs an escape: the
// names of the result and the fixdat are written one to one (a NUL, which
// the document can't hold, included).
void setXmlValue(pugi::xml_attribute attribute, const std::string& value);
// The same for an element's text.
void setXmlText(pugi::xml_node element, const std::string& value);

// One "issue" child with the non-empty attributes, long-path prefixes removed.
void appendIssue(pugi::xml_node parent, const AttributeList& attributes);

// One element named elementName with every attribute, values unchanged.
void appendDatEntry(pugi::xml_node parent, const std::string& elementName, const AttributeList& attributes);

// The datfile of what a scan still misses.
class Fixdat {
public:
    explicit Fixdat(const DatFile& datFile);

    // Marks the fixdat as the one of the datfile `datfile`'s scans (see
    // fixdatMarkOf), so that a later scan replaces only a fixdat of its own.
    void markDatfile(const std::filesystem::path& datfile);
    // Appends the machine with its missing roms, disks and samples.
    void addMachine(const std::shared_ptr<Machine>& machine, const MachineScanResult& result);
    bool hasEntries() const { return hasEntries_; }
    // Saves the fixdat when it has entries, else removes an older file.
    void write(const std::filesystem::path& file, const Logger& logger) const;
    // The same, with the failure handed back instead of logged.
    bool write(const std::filesystem::path& file, std::string& failure) const;

    const pugi::xml_document& document() const { return document_; }

private:
    pugi::xml_node parentFor(const Machine& machine);

    // Software list name -> description, taken once from the datfile.
    std::unordered_map<std::string, std::string> listDescriptions_;
    pugi::xml_document document_;
    pugi::xml_node root_;
    std::string mark_;
    std::unordered_map<std::string, pugi::xml_node> lists_;
    bool softwareLists_ = false;
    bool hasEntries_ = false;
};

// The datfile whose scan wrote the fixdat `file`, as its mark says (a
// comment before its list, which every reader of a datfile passes over);
// nullopt where the file carries no mark (another file, or a fixdat
// written before fixdats were marked) or can't be read.
std::optional<std::filesystem::path> fixdatMarkOf(const std::filesystem::path& file);

}  // namespace kavrin
