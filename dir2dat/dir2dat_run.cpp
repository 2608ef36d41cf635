#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dir2dat/dir2dat.h"
#include "foundation/archives/damaged_archives.h"
#include "foundation/common/regular_file.h"
#include "foundation/common/strings.h"
#include "foundation/run/folder_locks.h"
#include "foundation/run/output_file.h"
#include "foundation/run/stop_signals.h"
#include "foundation/run/thread_pool.h"
#include "foundation/settings/xml_file.h"
#include "foundation/settings/xml_text.h"
#include "model/datfile.h"
#include "model/datfile_open.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// Ascending by the lower-cased text; equal lower-cased texts by their own
// bytes, so that the order does not depend on the map.
bool lowerLess(const std::string& a, const std::string& b) {
    const std::string la = toLower(a);
    const std::string lb = toLower(b);
    return la != lb ? la < lb : a < b;
}

// Characters, not bytes, of a UTF-8 text.
std::size_t characterCount(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Names come from disks and archives as bytes; the document holds them as
// the file will, so the returned document and the file agree.
void appendText(pugi::xml_node parent, const char* name, const std::string& text) {
    parent.append_child(name).text().set(toXmlText(text).c_str());
}

void appendAttribute(pugi::xml_node element, const char* name, const std::string& value) {
    element.append_attribute(name).set_value(toXmlText(value).c_str());
}

// Attributes with a value only; the order of the list is the written order.
void appendAttributes(pugi::xml_node element, std::initializer_list<std::pair<const char*, const std::string*>> list) {
    for (const auto& [name, value] : list)
        if (!value->empty()) appendAttribute(element, name, *value);
}

}  // namespace

std::string Dir2Dat::setNameOf(const std::string& key) const {
    if (!removeExtension) return key;
    const auto dot = key.rfind('.');
    if (dot == std::string::npos) return key;
    const std::string_view tail = std::string_view(key).substr(dot);
    if (characterCount(tail) > 4) return key;
    if (tail.size() >= 2 && tail[1] == ' ') return key;
    return key.substr(0, dot);
}

bool Dir2Dat::loadMatchDatFile() {
    auto document = std::make_shared<pugi::xml_document>();
    // A pipe the caller handed over ("--match <(...)") is read once, as it
    // comes.
    InputPlace place;
    std::string reason;
    bool loaded = findInputPlace(matchDatFilePath, place, reason);
    // A device handed over (/dev/stdin at a terminal) is refused as it is by
    // its own name (/dev/tty): a terminal would wait for typing.
    if (struct stat info {}; loaded && place.stream && ::fstat(place.descriptor, &info) == 0 &&
                             S_ISCHR(info.st_mode)) {
        reason = "not a regular file (" + unreadableKind(fs::file_status(fs::file_type::character)) + ")";
        loaded = false;
    }
    loaded = loaded && (place.stream ? loadXmlStream(*document, place.descriptor, reason, EscapedNames::WhenMarked,
                                                     matchStreamLimit)
                                     : loadXmlFile(*document, matchDatFilePath, reason));
    if (!loaded) {
        logger->error("loading {} for data matching failed due to {}", pathText(matchDatFilePath), reason);
        return false;
    }
    matchDatFile = makeDatFile(std::move(document));
    matchDatFile->load(true, logger);
    return true;
}

pugi::xml_document Dir2Dat::run() {
    outputWritten_ = false;
    outcome_ = RunOutcome::Ran;
    // An output that can't be written is refused before the long work, not
    // after it.
    if (std::string reason; !outputWritable(outputPath, reason)) {
        logger->error("can't write {} due to {}", pathText(outputPath), reason);
        outcome_ = RunOutcome::WriteFailed;
        return {};
    }
    // The input is only read: runs that change it are kept out meanwhile.
    FolderLocks locks;
    if (std::string failure; !locks.acquire({{inputPath, FolderAccess::Read}}, failure)) {
        logger->error("{}", failure);
        outcome_ = locks.failureOutcome();
        return {};
    }
    const FifoWriterHeld fifo(outputPath);
    if (!fifo.problem().empty()) {
        logger->error("can't write {} due to {}", pathText(outputPath), fifo.problem());
        outcome_ = RunOutcome::WriteFailed;
        return {};
    }
    setStopHandler(this, [this] { stopOnSignal(); });
    progressBar->setMarquee(true, "preparing");
    threadCount = 0;
    sets.clear();
    hashedArchives.clear();
    sourceVanished_ = false;
    unreadPlaces_.reset();
    // Each archive that can't be opened is told once in this run.
    forgetDamagedArchives();
    logger->info("dir2dat start");
    const TimePoint start = std::chrono::steady_clock::now();

    pugi::xml_document document;
    bool dataMatching = false;
    if (!matchDatFilePath.empty()) {
        logger->info("loading {} for data matching", pathText(matchDatFilePath));
        dataMatching = loadMatchDatFile();
    }

    std::pair<std::uint64_t, std::uint64_t> counts;
    std::vector<fs::directory_entry> entries;
    analyzeSource(counts, entries);
    if (cancelHandler->isCancelled()) {
        outcome_ = RunOutcome::Stopped;
        cleanup();
        return document;
    }

    threadCount = determineThreadCount(logger, counts, threads, 0);
    buildDatFile(entries);
    // A stopped run leaves the output as it was: a datfile of part of the
    // tree would pass for the whole.
    if (cancelHandler->isCancelled()) {
        outcome_ = RunOutcome::Stopped;
        cleanup();
        return document;
    }

    if (sourceVanished_) {
        logger->error("can't write {} due to {}", pathText(outputPath), "files of the source vanished during the run");
        outcome_ = RunOutcome::WriteFailed;
        cleanup();
        return document;
    }
    if (const auto unread = unreadPlaces_.count(); unread != 0) {
        logger->error("can't write {} due to {} places of the source that could not be read (see the error lines "
                      "above)",
                      pathText(outputPath), unread);
        outcome_ = RunOutcome::ChangesFailed;
        cleanup();
        return document;
    }

    logger->info("generating datfile");
    generateDocument(document, dataMatching);
    // The output's folder was checked and is not created on a guess.
    std::string reason;
    outputWritten_ = writeXmlFile(document, outputPath, reason, false, XmlTexts::Escaped);
    if (!outputWritten_) {
        logger->error("can't write {} due to {}", pathText(outputPath), reason);
        outcome_ = RunOutcome::WriteFailed;
    }
    cleanup();
    if (outputWritten_) logger->info("dir2dat end, took {}", formatDuration(getElapsedMilliseconds(start)));
    // Data matching was asked for and could not be done: the datfile stands
    // without it, and the run does not end as a whole one.
    if (outputWritten_ && !matchDatFilePath.empty() && !dataMatching) {
        logger->error("{} is written without data matching: {} could not be loaded (see the error line above)",
                      pathText(outputPath), pathText(matchDatFilePath));
        outcome_ = RunOutcome::ChangesFailed;
    }
    return document;
}

void Dir2Dat::noteVanished(const fs::path& path) {
    logger->error("analyzing {} failed due to {}", pathText(path), "it is no longer there");
    sourceVanished_ = true;
}

void Dir2Dat::generateDocument(pugi::xml_document& document, bool dataMatching) {
    pugi::xml_node root = document.append_child(softlistXML ? "softwarelist" : "datafile");
    if (softlistXML) {
        appendAttribute(root, "name", "-insert name-");
        appendAttribute(root, "description", "-insert description-");
    }
    if (addHeader) {
        pugi::xml_node header = root.append_child("header");
        for (const auto& [name, text] :
             {std::pair{"name", &headerName}, {"description", &headerDescription}, {"category", &headerCategory},
              {"version", &headerVersion}, {"date", &headerDate}, {"author", &headerAuthor},
              {"email", &headerEmail}, {"homepage", &headerHomepage}, {"url", &headerUrl},
              {"comment", &headerComment}})
            appendText(header, name, *text);
    }

    std::vector<std::string> keys;
    keys.reserve(sets.size());
    for (const auto& [key, entries] : sets) keys.push_back(key);
    std::sort(keys.begin(), keys.end(), lowerLess);

    const MachineMap* machines = dataMatching && matchDatFile ? &matchDatFile->machineMap() : nullptr;
    const char* const manufacturerName = softlistXML ? "publisher" : "manufacturer";
    for (const std::string& key : keys) {
        const std::vector<EntryPtr>& entries = sets.at(key);
        const std::string name = setNameOf(key);
        std::string description = name;
        std::string year;
        std::string manufacturer;
        if (addManufacturerFromFolder && !entries.empty()) manufacturer = entries.front()->folder;
        if (machines) {
            if (auto it = machines->find(name); it != machines->end()) {
                description = it->second->getDescription();
                year = it->second->getYear();
                manufacturer = it->second->getManufacturer();
            }
        }

        pugi::xml_node set = root.append_child(softlistXML ? "software" : "machine");
        appendAttribute(set, "name", name);
        appendText(set, "description", description);
        if (addYear) appendText(set, "year", year);
        if (addManufacturer || addManufacturerFromFolder) appendText(set, manufacturerName, manufacturer);

        std::vector<EntryPtr> roms;
        std::vector<EntryPtr> disks;
        for (const auto& entry : entries) (entry->kind == "disk" ? disks : roms).push_back(entry);
        auto byName = [](const EntryPtr& a, const EntryPtr& b) { return lowerLess(a->name, b->name); };
        std::sort(roms.begin(), roms.end(), byName);
        std::sort(disks.begin(), disks.end(), byName);

        // In a software list every item gets a part and an area of its own.
        auto itemParent = [&](const char* area) {
            if (!softlistXML) return set;
            pugi::xml_node part = set.append_child("part");
            appendAttribute(part, "name", "");
            appendAttribute(part, "interface", "");
            pugi::xml_node areaNode = part.append_child(area);
            appendAttribute(areaNode, "name", "");
            return areaNode;
        };
        for (const auto& rom : roms) {
            pugi::xml_node parent = itemParent("dataarea");
            if (softlistXML) appendAttribute(parent, "size", rom->size);
            pugi::xml_node element = parent.append_child(rom->kind.c_str());
            appendAttributes(element, {{"name", &rom->name},
                                       {"size", &rom->size},
                                       {"crc", &rom->crc},
                                       {"md5", &rom->md5},
                                       {"sha1", &rom->sha1}});
            if (softlistXML) appendAttribute(element, "offset", "0");
        }
        for (const auto& disk : disks) {
            pugi::xml_node element = itemParent("diskarea").append_child("disk");
            appendAttributes(element, {{"name", &disk->name}, {"sha1", &disk->sha1}});
        }
    }
}

}  // namespace kavrin
