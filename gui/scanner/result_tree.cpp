#include "gui/scanner/result_tree.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "foundation/common/strings.h"
#include "foundation/run/progress.h"
#include "gui/rebuilder/result_tree.h"
#include "model/machine.h"
#include "model/view_builder.h"
#include "scanner/result_xml.h"

namespace kavrin {

namespace {

bool on(const std::map<int, bool>& switches, int command) { return switchOn(switches, command); }

TreeItemPtr node(int image, std::string text, std::string name) {
    return makeNode(image, std::move(text), std::move(name));
}

int mediaIcon(const std::string& media) {
    static const std::unordered_map<std::string, int> icons{
        {"rom", ScanIconRom},   {"sample", ScanIconSample}, {"disk", ScanIconDisk},
        {"file", ScanIconFile}, {"folder", ScanIconFolder}, {"machine", ScanIconMachine}};
    auto found = icons.find(media);
    return found == icons.end() ? 0 : found->second;
}

std::string attr(const pugi::xml_node& node, const char* name) { return node.attribute(name).as_string(); }

struct MachineNodes {
    std::vector<TreeItemPtr> nodes;
    std::uint64_t total = 0;
    bool anyShown = false, allEmpty = true, allMissing = true, anyEmpty = false;
};

std::string issueText(const pugi::xml_node& issue, const ScanTreeInput& in) {
    const auto& s = in.switches;
    const std::string type = attr(issue, "type"), media = attr(issue, "media"), name = attr(issue, "name");
    std::string archive = attr(issue, "archive");
    const std::string from = attr(issue, "from"), version = attr(issue, "version");
    if (!archive.empty() && !archive.ends_with('/')) archive += '/';
    const std::string problem = buildInfoText(
        {{"wrong name: ", attr(issue, "wrong")},
         {"wrong version: ",
          version.empty() ? std::string() : version + ", expected: " + std::to_string(in.requiredChdVersion)},
         {"fixable via: ", from.empty() ? std::string() : archive + from},
         {"dupes: ", attr(issue, "dupe")}},
        true, " ");
    std::vector<std::pair<std::string, std::string>> romPairs;
    if (on(s, 32793)) romPairs.emplace_back("size: ", attr(issue, "size"));
    if (on(s, 32791)) romPairs.emplace_back("crc: ", attr(issue, "crc"));
    if (on(s, 32792)) romPairs.emplace_back("sha1: ", attr(issue, "sha1"));
    const std::string romText = buildInfoText(romPairs, false, ", ");
    const std::string diskText =
        on(s, 32795) ? buildInfoText({{"sha1: ", attr(issue, "sha1")}}, false, ", ") : std::string();
    std::string text = type + " " + media + ": " + name;
    if (media == "disk" && !diskText.empty()) text += " [" + diskText + "]";
    if (media == "rom" && !romText.empty()) text += " [" + romText + "]";
    if (!problem.empty()) text += " " + problem;
    return text;
}

bool mediaShown(const std::string& media, const std::map<int, bool>& s) {
    if (media == "machine" || media == "file" || media == "folder") return true;
    if (media == "rom") return on(s, 32827);
    if (media == "disk") return on(s, 32828);
    if (media == "sample") return on(s, 32829);
    return false;
}

MachineNodes buildMachineNodes(const pugi::xml_node& element, const std::string& listName, const ScanTreeInput& in,
                               bool sortByName, const CancelHandler& cancel) {
    const auto& s = in.switches;
    MachineNodes out;
    // Result machines by name: two sets may share a description.
    std::unordered_map<std::string, pugi::xml_node> listed;
    for (pugi::xml_node machine : element.children("machine")) listed.try_emplace(attr(machine, "name"), machine);
    auto found = in.views->viewsBySoftwareList.find(listName);
    if (found == in.views->viewsBySoftwareList.end()) return out;
    std::vector<MachinePtr> views = found->second;
    if (sortByName)
        stableSortNoCase(views, [](const MachinePtr& view) { return view->getName(); });
    for (const MachinePtr& view : views) {
        // A full list holds tens of thousands of sets: a stop takes effect at the next one.
        if (cancel.isCancelled()) return out;
        const bool empty = view->getRoms().empty() && view->getSamples().empty() && view->getDisks().empty();
        out.allEmpty = out.allEmpty && empty;
        const std::string label = sortByName ? labelled(view->getName(), view->getDescription())
                                             : labelled(view->getDescription(), view->getName());
        out.total += view->getSize();
        const std::string cloneOf = view->getCloneOf(), romOf = view->getRomOf(), sampleOf = view->getSampleOf();
        const MachinePtr bios = view->getBios();
        std::vector<std::pair<std::string, std::string>> pairs;
        auto add = [&](int command, std::pair<std::string, std::string> pair) {
            if (on(s, command)) pairs.push_back(std::move(pair));
        };
        add(32781, {"cloneof: ", cloneOf});
        add(32782, {"romof: ", romOf == cloneOf ? std::string() : romOf});
        add(32783, {"sampleof: ", sampleOf == cloneOf ? std::string() : sampleOf});
        add(32796, {"bios: ", bios ? bios->getName() : std::string()});
        add(32784, makeManufacturerInfo(view->getManufacturer()));
        add(32786, {"year: ", view->getYear()});
        add(32785, {"source: ", view->getSourceFile()});
        add(32802, {"size: ", formatByteSize(view->getSize())});
        const std::string info = buildInfoText(pairs, false, ", ");
        const std::string fullName = view->getFullName();
        bool shown = false;
        int image = 0;
        std::vector<TreeItemPtr> issues;
        std::string shortClones, fullClones;
        auto result = listed.find(datMachineName(*view));
        if (result != listed.end()) {
            std::set<std::string> clones;
            if (in.fullMergeMode)
                for (const auto& clone : view->getClones()) clones.insert(clone->getName());
            bool bad = false;
            std::set<std::string> issueNames;
            for (pugi::xml_node issue : result->second.children("issue")) {
                const std::string media = attr(issue, "media");
                issueNames.insert(attr(issue, "name"));
                if (media == "machine" && attr(issue, "type") == "missing") bad = true;
                if (mediaShown(media, s)) {
                    shown = true;
                    issues.push_back(node(mediaIcon(media), issueText(issue, in), fullName));
                }
            }
            if (on(s, 32815) && in.fullMergeMode && !clones.empty() && !issueNames.empty()) {
                std::set<std::string> withIssues;
                for (const auto& name : issueNames) {
                    const auto slash = name.find_last_of("\\/");
                    if (slash != std::string::npos && clones.contains(name.substr(0, slash)))
                        withIssues.insert(name.substr(0, slash));
                }
                int count = 0;
                for (const auto& clone : withIssues) {
                    fullClones += (fullClones.empty() ? "" : ", ") + clone;
                    if (count++ < 5) shortClones += (shortClones.empty() ? "" : ", ") + clone;
                }
                if (withIssues.size() > 5) shortClones += ", ...";
            }
            image = bad ? ScanIconBad : ScanIconWarning;
            out.allMissing = out.allMissing && bad;
        } else if (empty) {
            image = ScanIconEmpty;
            out.anyEmpty = true;
            shown = true;
        } else {
            if (in.hasSamplePaths || !view->getRoms().empty() || !view->getDisks().empty()) {
                image = ScanIconGood;
                shown = true;
            }
            out.allMissing = false;
        }
        out.anyShown = out.anyShown || shown;
        if (!shown) continue;
        std::string text = label;
        if (!shortClones.empty()) text += " [" + shortClones + "]";
        if (!info.empty()) text += " [" + info + "]";
        auto machine = node(image, text, fullName);
        if (!fullClones.empty() && fullClones != shortClones)
            machine->tooltip = label + "\n\nClones with issues:\n" + fullClones;
        machine->children = std::move(issues);
        out.nodes.push_back(std::move(machine));
    }
    return out;
}

bool passes(int image, const std::map<int, bool>& s) {
    switch (image) {
        case ScanIconGood: return on(s, 32797);
        case ScanIconBad: return on(s, 32798);
        case ScanIconWarning: return on(s, 32799);
        case ScanIconEmpty: return on(s, 32800);
        default: return true;
    }
}

bool addFilteredMachines(const std::vector<TreeItemPtr>& machines, TreeItemInfo& parent,
                         const std::map<int, bool>& s, const CancelHandler& cancel) {
    for (const auto& machine : machines) {
        if (cancel.isCancelled()) return false;
        if (passes(machine->image, s)) parent.children.push_back(machine);
    }
    return true;
}

}  // namespace

TreeItemPtr buildScanResultTree(const ScanTreeInput& in, const CancelHandler& cancel) {
    if (!in.views || !in.result) return nullptr;
    const auto& s = in.switches;
    const bool sortByName = on(s, 32820);
    const pugi::xml_node top = in.result->document_element();
    std::string description = attr(top.child("mame"), "description");
    if (description.empty()) description = attr(top.child("softwarelist"), "description");
    auto root = node(ScanIconDatabase, description.empty() ? "Collection" : description, "");
    if (pugi::xml_node unneeded = top.child("unneeded")) {
        auto unneededNode = node(ScanIconError, "Unneeded files/folders", "");
        for (pugi::xml_node issue : unneeded.children("issue"))
            unneededNode->children.push_back(node(mediaIcon(attr(issue, "media")),
                                                  attr(issue, "type") + " " + attr(issue, "media") + ": " +
                                                      attr(issue, "name"),
                                                  ""));
        root->children.push_back(std::move(unneededNode));
    }
    if (pugi::xml_node collection = top.child("softwarelists")) {
        // Lists are joined by name; the datfile's lists stand in for those without problems.
        std::unordered_map<std::string, pugi::xml_node> resultLists;
        for (pugi::xml_node list : collection.children("softwarelist")) resultLists.try_emplace(attr(list, "name"), list);
        std::set<std::string> datfileLists;
        for (const auto& document : in.datfileDocuments)
            for (pugi::xml_node list : document->document_element().children("softwarelist"))
                datfileLists.insert(attr(list, "name"));
        auto lists = in.views->softwareListNames;
        if (sortByName)
            stableSortNoCase(lists, [](const auto& list) -> const std::string& { return list.second; });
        for (const auto& [listDescription, name] : lists) {
            if (cancel.isCancelled()) return nullptr;
            auto result = resultLists.find(name);
            const bool isListed = result != resultLists.end();
            if (!isListed && !datfileLists.contains(name)) continue;
            MachineNodes machines = buildMachineNodes(isListed ? result->second : pugi::xml_node(), name, in, sortByName, cancel);
            if (!machines.anyShown) continue;
            const int image = machines.allEmpty     ? ScanIconEmpty
                              : machines.allMissing ? ScanIconBad
                              : isListed            ? ScanIconWarning
                                                    : ScanIconGood;
            const bool hidden = (image == ScanIconBad && !on(s, 32810)) || (image == ScanIconWarning && !on(s, 32813)) ||
                                (image == ScanIconGood && !on(s, 32811)) || (image == ScanIconEmpty && !on(s, 32812));
            if (!(on(s, 32812) && machines.anyEmpty) && hidden) continue;
            std::string text = sortByName ? labelled(name, listDescription) : labelled(listDescription, name);
            if (on(s, 32802)) text += " [" + formatByteSize(machines.total) + "]";
            auto listNode = node(image, text, name);
            if (!addFilteredMachines(machines.nodes, *listNode, s, cancel)) return nullptr;
            root->children.push_back(std::move(listNode));
        }
    } else {
        pugi::xml_node element = top.child("softwarelist");
        if (!element) element = top.child("mame");
        if (element) {
            std::string listName = attr(element, "name");
            if (!in.views->viewsBySoftwareList.contains(listName) && in.views->viewsBySoftwareList.size() == 1)
                listName = in.views->viewsBySoftwareList.begin()->first;
            MachineNodes machines = buildMachineNodes(element, listName, in, sortByName, cancel);
            if (!addFilteredMachines(machines.nodes, *root, s, cancel)) return nullptr;
        }
    }
    return cancel.isCancelled() ? nullptr : root;
}

}  // namespace kavrin
