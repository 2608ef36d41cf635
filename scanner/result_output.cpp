// The scan result: every selected machine that is not complete with one
// "issue" per problem, the unneeded top-level entries, and the settings the
// next scan compares before it reuses the list (fastscan). The fixdat is
// built in the same walk.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include <pugixml.hpp>

#include "foundation/common/strings.h"
#include "foundation/run/side_by_side.h"
#include "foundation/settings/xml_file.h"
#include "foundation/settings/xml_text.h"
#include "model/datfile.h"
#include "model/machine.h"
#include "model/view_builder.h"
#include "scanner/result_xml.h"
#include "scanner/scanner.h"

namespace kavrin {

namespace fs = std::filesystem;

// Attributes are written in the order given, so "type" leads when the caller puts it first.
// Because empty values are skipped, callers can pass an attribute without testing it: the
// "archive" of a loose file is empty and leaves no attribute behind.
void appendIssue(pugi::xml_node parent, const AttributeList& attributes) {
    auto issue = parent.append_child("issue");
    for (const auto& [name, value] : attributes) {
        if (value.empty()) continue;
        auto attribute = issue.append_attribute(name.c_str());
        if (hasLongPathPrefix(value))
            setXmlValue(attribute, removeLongPathPrefix(value));
        else
            setXmlValue(attribute, value);
    }
}

namespace {

using SortedIssue = std::pair<std::string, AttributeList>;

// A status query that fails leaves the entry a file.
bool isExistingFolder(const std::string& name) {
    // With the error code passed in, a failed query does not throw, so an entry that vanished
    // since it was recorded can't end the output halfway. A link to a folder counts as a folder,
    // since the query follows links.
    std::error_code ec;
    return fs::is_directory(name, ec);
}

// Archive members are folders by their trailing separator only.
AttributeList unneededIssue(const FileInfo& entry) {
    // The disk is asked only about loose entries; a member's name is relative to its archive and
    // could match an unrelated folder on disk. In an archive "sub/" is a folder and "sub" a file.
    // A loose name ending in a separator counts as a folder even when nothing stands there.
    bool folder = (entry.archivePath.empty() && isExistingFolder(entry.name)) ||
                  (!entry.name.empty() && entry.name.back() == '/');
    return {{"type", "unneeded"}, {"media", folder ? "folder" : "file"}, {"name", entry.name},
            {"archive", entry.archivePath}};
}

// One issue of an item: its type and media, the item's own attributes, then
// whatever the issue adds; sorted by the item's name.
template <typename Item>
SortedIssue itemIssue(const char* type, const char* media, const Item& item, const AttributeList& more = {}) {
    auto attributes = itemAttributes(item);
    // Goes in at the front so that each issue reads alike: a wrong-named rom gives type, media,
    // name, size, crc, sha1, then wrong and archive.
    attributes.insert(attributes.begin(), {{"type", type}, {"media", media}});
    attributes.insert(attributes.end(), more.begin(), more.end());
    // The name is kept beside the attributes as the sort key, so appendSorted need not search the
    // list for it.
    return {item.getName(), std::move(attributes)};
}

// The file holding an item under a wrong name ("wrong") or supplying it ("from").
AttributeList sourceAttributes(const char* role, const FileInfo& source) {
    // A loose source has an empty archive path, which appendIssue drops. So "x.bin" in "a.zip"
    // gives from="x.bin" archive="a.zip", and a loose "x.bin" gives the first attribute alone.
    return {{role, source.name}, {"archive", source.archivePath}};
}

std::string joinPaths(const std::vector<std::string>& paths) { return joinStrings(paths, ";"); }

// Paths, pattern and filter can hold any text, so they go through setXmlText, which escapes what
// XML can't carry. The hash, the mode name and the flag are written directly.
void appendSettings(pugi::xml_node root, const Scanner& scanner, const std::string& datfileSha1) {
    auto settingsNode = root.append_child("settings");
    auto datfile = settingsNode.append_child("datfile");
    datfile.append_attribute("sha1").set_value(datfileSha1.c_str());
    setXmlText(datfile, scanner.datfilePath.string());
    settingsNode.append_child("mode").text().set(scanner.getMergeModeName().c_str());
    setXmlText(settingsNode.append_child("pattern"), scanner.pattern);
    setXmlText(settingsNode.append_child("filter"), scanner.filter);
    settingsNode.append_child("sha1Mode").text().set(scanner.sha1Mode ? "true" : "false");
    // The element is written even without paths, with one "path" child for each folder in the
    // scanner's order.
    auto romPaths = settingsNode.append_child("rompaths");
    for (const auto& path : scanner.romPaths) setXmlText(romPaths.append_child("path"), path.string());
    auto samplePaths = settingsNode.append_child("samplepaths");
    for (const auto& path : scanner.samplePaths) setXmlText(samplePaths.append_child("path"), path.string());
}

// Appends the issues of one list sorted by item name; equal names keep the
// order in which they were collected.
void appendSorted(pugi::xml_node element, std::vector<SortedIssue>& issues) {
    // Stability matters where one item has several issues: the caller collects wrong named before
    // fixable missing before missing, and equal names stay in that order. Names compare byte by
    // byte, so "B" comes before "a".
    std::stable_sort(issues.begin(), issues.end(),
                     [](const SortedIssue& a, const SortedIssue& b) { return a.first < b.first; });
    for (const auto& issue : issues) appendIssue(element, issue.second);
}

}  // namespace

// Works in three stages: it fixes the findings of each selected set in one list, builds the result
// and the fixdat from that list side by side, then adds the top-level unneeded entries and writes
// both files. A stop returns true without writing; false means that at least one of the two files
// could not be saved.
bool Scanner::saveOutput() {
    auto log = getLogger();
    log->info("saving output and fixdat");

    pugi::xml_document result;
    auto root = result.append_child("kavrin");
    appendSettings(root, *this, getDatfileSha1());
    Fixdat fixdat(*datFile);
    fixdat.markDatfile(datfilePath);

    auto softwareListMap = datFile->getSoftwareLists();
    // Software list name to the element its machines go under. A node is only a handle into the
    // result document, so copies of it name the same element and stay valid as long as that
    // document lives.
    std::unordered_map<std::string, pugi::xml_node> lists;
    pugi::xml_node header;
    // The datfile's type decides the element around the machines. A collection registers no list
    // here, so parentFor adds each one when its first machine is reported. The other two types
    // register the header itself under their list's name, so that machines of that list land
    // directly in it and no nested "softwarelist" is made.
    switch (datFile->getType()) {
        case DatFileType::SoftwareListCollection: header = root.append_child("softwarelists"); break;
        case DatFileType::SoftwareList:
            header = root.append_child("softwarelist");
            if (!softwareListMap.empty()) {
                const auto& [name, description] = *softwareListMap.begin();
                setXmlValue(header.append_attribute("name"), name);
                setXmlValue(header.append_attribute("description"), description);
                lists.emplace(name, header);
            }
            break;
        case DatFileType::Standard:
            header = root.append_child("mame");
            if (!softwareListMap.empty()) {
                const auto& [name, description] = *softwareListMap.begin();
                setXmlValue(header.append_attribute("name"), name);
                setXmlValue(header.append_attribute("description"), description);
                lists.emplace(name, header);
            }
            break;
    }
    // Finds or creates the element for a machine's list. The first reported machine of a list
    // creates its element and later ones get the same one, so a list with nothing to report never
    // appears. This changes both the lists map and the result document, so only the task building
    // the result may call it while the two run side by side.
    auto parentFor = [&](const Machine& machine) {
        auto listName = machine.getSoftwareListName();
        if (listName.empty()) return header;
        auto registered = lists.find(listName);
        if (registered != lists.end()) return registered->second;
        auto element = header.append_child("softwarelist");
        setXmlValue(element.append_attribute("name"), listName);
        auto description = softwareListMap.find(listName);
        setXmlValue(element.append_attribute("description"),
                    description == softwareListMap.end() ? std::string() : description->second);
        lists.emplace(listName, element);
        return element;
    };

    // What each selected set comes to, decided before the result and the
    // fixdat are built side by side from it: both only read the findings.
    struct SetOutput {
        // Both pointers reach into the scanner's own data: the views must not change, and the
        // records must stay in place while further ones are added, until both builders are done.
        const MachinePtr* view;
        const MachineScanResult* record;
        bool empty;        // no roms, disks or samples
        bool onlySamples;  // samples and nothing else
        bool hasIssues;    // anything to report
        bool inFixdat;     // something of it is missing
    };
    std::vector<SetOutput> sets;
    sets.reserve(viewBuilder->views.size());
    auto cancelled = [this] { return cancelHandler->isCancelled(); };
    bool stopped = false;
    // Walking list by list keeps the machines of one software list together. A list with no
    // selected machine has no views entry and is passed over.
    for (const auto& [description, listName] : viewBuilder->softwareListNames) {
        auto listViews = viewBuilder->viewsBySoftwareList.find(listName);
        if (listViews == viewBuilder->viewsBySoftwareList.end()) continue;
        for (const auto& view : listViews->second) {
            if (cancelled()) {
                // The break leaves only the inner loop; the flag ends the outer one.
                stopped = true;
                break;
            }
            auto fullName = view->getFullName();
            // This lookup adds an empty record for a set that has none. It is done here, on one
            // thread, so that the builders running side by side only read the map.
            const auto& record = machineResults[fullName];
            bool hasRoms = !view->getRoms().empty();
            bool hasDisks = !view->getDisks().empty();
            bool hasSamples = !view->getSamples().empty();
            bool empty = !hasRoms && !hasDisks && !hasSamples;
            // A set without any items has nothing that could be missing or misnamed, so it never
            // counts as having issues; whatever lies in it unneeded is reported in the branch for
            // empty sets.
            bool hasIssues = !empty && (dupes.count(fullName) || record.hasIssues() || wrongNamedSets.count(fullName) ||
                                        wrongNamedSampleSets.count(fullName));
            // Fixable missing items do not count here, since a source for them was found. A set
            // whose only problem is one fixable rom gets an issue in the result but stays out of
            // the fixdat.
            bool hasMissing = record.wholeSetMissing.load() || !record.missingRoms.empty() ||
                              !record.missingDisks.empty() || !record.missingSamples.empty();
            sets.push_back({&view, &record, empty, !hasRoms && !hasDisks && hasSamples, hasIssues,
                            hasIssues && hasMissing});
        }
        if (stopped) break;
    }

    // Only the result task and the code after it touch these counters, so they need no lock.
    std::uint64_t complete = 0, empty = 0, missing = 0, partlyWrong = 0, sampleOnly = 0, sampleOnlyComplete = 0,
                  unneeded = 0;
    // The total matches the steps below: one for each set, then one for each top-level unneeded
    // entry.
    progressBar->init(viewBuilder->views.size() + unneededFiles.size() + unneededSampleFiles.size());

    auto buildResult = [&] {
        for (const auto& set : sets) {
            if (cancelled()) break;
            const auto& view = *set.view;
            const auto& record = *set.record;
            if (set.onlySamples) ++sampleOnly;
            if (set.empty) {
                ++empty;
                // An empty set shows up in the result only when something unneeded lies in it.
                if (!record.unneeded.empty()) {
                    auto element = parentFor(*view).append_child("machine");
                    appendMachine(element, view, false, false);
                    std::vector<SortedIssue> issues;
                    for (const auto& entry : record.unneeded) issues.emplace_back(entry.name, unneededIssue(entry));
                    appendSorted(element, issues);
                }
            } else if (set.hasIssues) {
                auto fullName = view->getFullName();
                auto dupe = dupes.find(fullName);
                auto wrongNamedRom = wrongNamedSets.find(fullName);
                auto wrongNamedSample = wrongNamedSampleSets.find(fullName);
                bool wholeSetMissing = record.wholeSetMissing.load();
                // Each set with issues raises exactly one of the two counters, and a wholly
                // missing set is not counted as partly wrong as well.
                ++(wholeSetMissing ? missing : partlyWrong);
                auto element = parentFor(*view).append_child("machine");
                appendMachine(element, view, false, false);

                auto name = datMachineName(*view);
                if (dupe != dupes.end())
                    appendIssue(element, {{"type", "multiple"}, {"media", "machine"}, {"name", name},
                                          {"dupe", joinPaths(dupe->second)}});
                if (wholeSetMissing) appendIssue(element, {{"type", "missing"}, {"media", "machine"}, {"name", name}});
                // Wrong-named rom sets and sample sets share one issue, rom paths first: "a.zip"
                // and "b.zip" are reported as "a.zip;b.zip".
                std::vector<std::string> wrongPaths;
                if (wrongNamedRom != wrongNamedSets.end())
                    for (const auto& pair : wrongNamedRom->second) wrongPaths.push_back(pair.first);
                if (wrongNamedSample != wrongNamedSampleSets.end())
                    for (const auto& pair : wrongNamedSample->second) wrongPaths.push_back(pair.first);
                if (!wrongPaths.empty())
                    appendIssue(element, {{"type", "wrong named"}, {"media", "machine"}, {"name", name},
                                          {"wrong", joinPaths(wrongPaths)}});

                // Sorting four separate lists keeps the kinds apart: roms, disks, samples and then
                // unneeded entries, each by name. The order of the loops below decides how issues
                // of the same name follow each other.
                std::vector<SortedIssue> roms, disks, samples, unneededEntries;
                for (const auto& [key, found] : record.wrongNamedRoms)
                    roms.push_back(itemIssue("wrong named", "rom", *found.item, sourceAttributes("wrong", found.source)));
                for (const auto& [key, fixable] : record.fixableMissingRoms)
                    roms.push_back(
                        itemIssue("fixable missing", "rom", *fixable.item, sourceAttributes("from", fixable.source)));
                for (const auto& [key, rom] : record.missingRoms) roms.push_back(itemIssue("missing", "rom", *rom));
                for (const auto& [key, wrongVersion] : record.wrongVersionDisks)
                    disks.emplace_back(wrongVersion.disk->getName(),
                                       AttributeList{{"type", "wrong version"}, {"media", "disk"},
                                                     {"name", wrongVersion.disk->getName()},
                                                     {"version", std::to_string(wrongVersion.version)}});
                for (const auto& [key, found] : record.wrongNamedDisks)
                    disks.push_back(
                        itemIssue("wrong named", "disk", *found.item, sourceAttributes("wrong", found.source)));
                for (const auto& [key, fixable] : record.fixableMissingDisks)
                    disks.push_back(
                        itemIssue("fixable missing", "disk", *fixable.item, sourceAttributes("from", fixable.source)));
                for (const auto& [key, disk] : record.missingDisks) disks.push_back(itemIssue("missing", "disk", *disk));
                for (const auto& [key, found] : record.wrongNamedSamples)
                    samples.push_back(
                        itemIssue("wrong named", "sample", *found.item, sourceAttributes("wrong", found.source)));
                for (const auto& [key, sample] : record.missingSamples)
                    samples.push_back(itemIssue("missing", "sample", *sample));
                for (const auto& entry : record.unneeded) unneededEntries.emplace_back(entry.name, unneededIssue(entry));
                appendSorted(element, roms);
                appendSorted(element, disks);
                appendSorted(element, samples);
                appendSorted(element, unneededEntries);
            } else {
                ++complete;
                // Counted only together with complete, so taking it off later can't go below zero.
                // With 6 complete sets, 2 of them sample-only, and no sample paths, 4 are told as
                // complete.
                if (set.onlySamples) ++sampleOnlyComplete;
            }
            progressBar->step("generating result");
        }
    };
    // Reads the same findings in the same order but fills the fixdat's own document, so it shares
    // nothing with the result task that either of them changes.
    auto buildFixdat = [&] {
        for (const auto& set : sets) {
            if (cancelled()) break;
            if (set.inFixdat) fixdat.addMachine(*set.view, *set.record);
        }
    };
    // Both tasks use local variables by reference, and the code below reads the counters and
    // documents they fill, so both must have ended by then.
    runSideBySide({buildResult, buildFixdat});

    if (!unneededFiles.empty() || !unneededSampleFiles.empty()) {
        auto element = root.append_child("unneeded");
        const auto runFiles = runFilePlaces();
        for (const auto* list : {&unneededFiles, &unneededSampleFiles}) {
            for (const auto& entry : *list) {
                // Leaves the current list only; the second list then stops at its own first entry
                // in the same way.
                if (cancelled()) break;
                ++unneeded;
                // Built here rather than by unneededIssue: these entries carry no archive, and the
                // disk alone decides between folder and file.
                AttributeList attributes{{"type", "unneeded"},
                                         {"media", isExistingFolder(entry.name) ? "folder" : "file"},
                                         {"name", entry.name}};
                if (auto note = runFiles.note(entry); !note.empty()) attributes.emplace_back("note", std::move(note));
                appendIssue(element, attributes);
                progressBar->step("generating result");
            }
        }
    }

    // Without sample paths the sample-only machines cannot be complete; only
    // those that were counted complete come off that count.
    if (!hasSamplePaths) complete -= sampleOnlyComplete;
    log->info("{} of {} machines in selected filtered mode", viewBuilder->views.size(),
              datFile->machineMap().size());
    if (missing + partlyWrong > 0) log->warn("{} missing, {} partly wrong machines", missing, partlyWrong);
    if (complete + empty > 0) log->info("{} complete, {} empty machines", complete, empty);
    if (!hasSamplePaths && sampleOnly > 0) log->info("{} ignored sample only machines", sampleOnly);
    if (unneeded > 0) log->warn("{} unneeded files/folders", unneeded);

    // A stopped scan leaves the earlier result and fixdat as they were. The
    // two files are written side by side; failures are told in their order.
    if (cancelled()) return true;
    // Each writer has a failure text of its own, so neither waits for the other, and a failure of
    // one does not keep the other file from being written.
    std::string resultFailure, fixdatFailure;
    runSideBySide({[&] { saveXmlDocument(result, scanFile, resultFailure, XmlTexts::Escaped); },
                   [&] { fixdat.write(fixdatFile, fixdatFailure); }});
    // A reader of a FIFO meets the end of its stream once this is written.
    heldOutputs.clear();
    // Logging only after both writers are done keeps the order fixed, result before fixdat,
    // whichever ended first.
    for (const auto* failure : {&resultFailure, &fixdatFailure})
        if (!failure->empty()) log->error("{}", *failure);
    return resultFailure.empty() && fixdatFailure.empty();
}

}  // namespace kavrin
