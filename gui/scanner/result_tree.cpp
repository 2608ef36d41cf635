/*
 * Builds the scan result tree in two stages, so that filtering and sorting need no second pass
 * over the result. buildScanTreeModel joins the result document with the views into sets with
 * finished nodes, both labels and a stored name order; arrangeScanTree then picks and orders those
 * nodes by the switches. arrangesOnly tells which commands need just the second stage. The nodes
 * are shared between the model and the arranged trees, and arranging rewrites their texts, so a
 * later arrangement also changes the nodes of an earlier tree.
 */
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

// An unknown media falls back to image 0 instead of failing.
int mediaIcon(const std::string& media) {
    static const std::unordered_map<std::string, int> icons{
        {"rom", ScanIconRom},   {"sample", ScanIconSample}, {"disk", ScanIconDisk},
        {"file", ScanIconFile}, {"folder", ScanIconFolder}, {"machine", ScanIconMachine}};
    auto found = icons.find(media);
    return found == icons.end() ? 0 : found->second;
}

// Missing nodes and missing attributes both give an empty string, which is why callers test for
// empty values only.
std::string attr(const pugi::xml_node& node, const char* name) { return node.attribute(name).as_string(); }

// Puts one issue on one line: type, media and name, then the checksums the switches ask for, then
// what is wrong. A "missing" "rom" named "a.bin" starts as "missing rom: a.bin".
std::string issueText(const pugi::xml_node& issue, const ScanTreeInput& in) {
    const auto& s = in.switches;
    const std::string type = attr(issue, "type"), media = attr(issue, "media"), name = attr(issue, "name");
    std::string archive = attr(issue, "archive");
    const std::string from = attr(issue, "from"), version = attr(issue, "version");
    // Prepares the archive as a path prefix: "x.zip" and a source "a.bin" give "x.zip/a.bin". An
    // empty archive stays empty, so the source does not gain a leading slash.
    if (!archive.empty() && !archive.ends_with('/')) archive += '/';
    // The version and source entries are built only when their attribute is there; otherwise the
    // fixed text around them would make an empty value look filled.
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
    // Disks have their own SHA1 switch, 32795, apart from 32792 for roms, though both read the
    // same attribute.
    const std::string diskText =
        on(s, 32795) ? buildInfoText({{"sha1: ", attr(issue, "sha1")}}, false, ", ") : std::string();
    std::string text = type + " " + media + ": " + name;
    if (media == "disk" && !diskText.empty()) text += " [" + diskText + "]";
    if (media == "rom" && !romText.empty()) text += " [" + romText + "]";
    if (!problem.empty()) text += " " + problem;
    return text;
}

// Machine, file and folder issues have no switch and are shown; a media not named here is hidden.
bool mediaShown(const std::string& media, const std::map<int, bool>& s) {
    if (media == "machine" || media == "file" || media == "folder") return true;
    if (media == "rom") return on(s, 32827);
    if (media == "disk") return on(s, 32828);
    if (media == "sample") return on(s, 32829);
    return false;
}

// Makes the sets of one software list. A set's machine element in the result means it has issues;
// a set without one is empty or good. A null element is allowed and means that no set has issues.
// After a cancel the sets are incomplete and have no name order, so the caller must discard them.
ScanTreeSets buildSets(const pugi::xml_node& element, const std::string& listName, const ScanTreeInput& in,
                       const CancelHandler& cancel) {
    const auto& s = in.switches;
    ScanTreeSets out;
    // Result machines by name: two sets may share a description.
    std::unordered_map<std::string, pugi::xml_node> listed;
    for (pugi::xml_node machine : element.children("machine")) listed.try_emplace(attr(machine, "name"), machine);
    auto found = in.views->viewsBySoftwareList.find(listName);
    // An unknown list returns the untouched defaults, with no sets.
    if (found == in.views->viewsBySoftwareList.end()) return out;
    const std::vector<MachinePtr>& views = found->second;
    // Runs parallel to out.sets, entry by entry, and serves only the sort at the end.
    std::vector<std::string> names;
    for (const MachinePtr& view : views) {
        // A full list holds tens of thousands of sets: a stop takes effect at the next one.
        if (cancel.isCancelled()) return out;
        const bool empty = view->getRoms().empty() && view->getSamples().empty() && view->getDisks().empty();
        out.allEmpty = out.allEmpty && empty;
        // Sums all sets of the list, also those left out below, so the size does not change with
        // the filters.
        out.total += view->getSize();
        const std::string cloneOf = view->getCloneOf(), romOf = view->getRomOf(), sampleOf = view->getSampleOf();
        const MachinePtr bios = view->getBios();
        std::vector<std::pair<std::string, std::string>> pairs;
        // Takes a whole pair instead of a label and a value, because makeManufacturerInfo supplies
        // both for the manufacturer.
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
        // The result names its machines by datMachineName, so the lookup must use the same form
        // and not the plain name.
        auto result = listed.find(datMachineName(*view));
        if (result != listed.end()) {
            std::set<std::string> clones;
            if (in.fullMergeMode)
                for (const auto& clone : view->getClones()) clones.insert(clone->getName());
            bool bad = false;
            std::set<std::string> issueNames;
            // One walk over the issues settles three things: whether the set is bad, which lines
            // it shows and which names the clone list is drawn from.
            for (pugi::xml_node issue : result->second.children("issue")) {
                const std::string media = attr(issue, "media");
                // Taken before the media test, so clones with issues are found even when their
                // kind of file is switched off.
                issueNames.insert(attr(issue, "name"));
                if (media == "machine" && attr(issue, "type") == "missing") bad = true;
                if (mediaShown(media, s)) {
                    // A set with issues appears only through a visible one; if the media switches
                    // hide them all, the set is left out.
                    shown = true;
                    issues.push_back(node(mediaIcon(media), issueText(issue, in), fullName));
                }
            }
            // Needs full merge mode, as only there clones is filled and a clone's files can be
            // told by their folder.
            if (on(s, 32815) && in.fullMergeMode && !clones.empty() && !issueNames.empty()) {
                std::set<std::string> withIssues;
                for (const auto& name : issueNames) {
                    // The part before the last slash is the clone's folder: "clonea/x.bin" gives
                    // "clonea". Names without a slash, or with a folder that is not a clone, are
                    // passed over.
                    const auto slash = name.find_last_of("\\/");
                    if (slash != std::string::npos && clones.contains(name.substr(0, slash)))
                        withIssues.insert(name.substr(0, slash));
                }
                // The node text takes at most five clones. Seven give five names and ", ..."
                // there, while the full text lists all seven for the tooltip.
                int count = 0;
                for (const auto& clone : withIssues) {
                    fullClones += (fullClones.empty() ? "" : ", ") + clone;
                    if (count++ < 5) shortClones += (shortClones.empty() ? "" : ", ") + clone;
                }
                if (withIssues.size() > 5) shortClones += ", ...";
            }
            image = bad ? ScanIconBad : ScanIconWarning;
            // One listed set that is not bad is enough to clear this for the list. Empty sets
            // leave it alone, good ones clear it.
            out.allMissing = out.allMissing && bad;
        } else if (empty) {
            image = ScanIconEmpty;
            out.anyEmpty = true;
            shown = true;
        } else {
            // A set that has only samples is shown as good just when sample paths are given;
            // without them nothing was there to check it against.
            if (in.hasSamplePaths || !view->getRoms().empty() || !view->getDisks().empty()) {
                image = ScanIconGood;
                shown = true;
            }
            out.allMissing = false;
        }
        out.anyShown = out.anyShown || shown;
        if (!shown) continue;
        ScanTreeSet set;
        // Both labels are prepared here, so changing the order later needs no access to the views.
        set.labels[0] = labelled(view->getDescription(), view->getName());
        set.labels[1] = labelled(view->getName(), view->getDescription());
        if (!shortClones.empty()) set.details += " [" + shortClones + "]";
        if (!info.empty()) set.details += " [" + info + "]";
        // Up to five clones the short and the full text are equal, and a tooltip would only repeat
        // the node.
        if (!fullClones.empty() && fullClones != shortClones) set.clonesTip = "\n\nClones with issues:\n" + fullClones;
        set.node = node(image, set.labels[0] + set.details, fullName);
        set.node->children = std::move(issues);
        out.sets.push_back(std::move(set));
        names.push_back(view->getName());
    }
    // The order by name is taken once: every Sort By Name after it only reads it.
    out.nameOrder.resize(out.sets.size());
    // Starts as 0, 1, 2 and so on, and the sort moves the indexes, not the sets. Names "b" and "A"
    // give the order 1, 0, while sets keeps the order of the views.
    for (std::size_t i = 0; i < out.nameOrder.size(); ++i) out.nameOrder[i] = i;
    stableSortNoCase(out.nameOrder, [&names](std::size_t i) -> const std::string& { return names[i]; });
    return out;
}

// The image is the set's status; other images pass.
bool passes(int image, const std::map<int, bool>& s) {
    switch (image) {
        case ScanIconGood: return on(s, 32797);
        case ScanIconBad: return on(s, 32798);
        case ScanIconWarning: return on(s, 32799);
        case ScanIconEmpty: return on(s, 32800);
        default: return true;
    }
}

// The sets the status switches show, in the order asked for, under parent.
void addShownSets(ScanTreeSets& sets, TreeItemInfo& parent, const std::map<int, bool>& s, bool byName) {
    // Room for all sets is reserved once, on top of what the parent already holds, such as the
    // unneeded node.
    parent.children.reserve(parent.children.size() + sets.sets.size());
    for (std::size_t k = 0; k < sets.sets.size(); ++k) {
        // k is the position in the tree; by name it goes through nameOrder to the set's index.
        ScanTreeSet& set = sets.sets[byName ? sets.nameOrder[k] : k];
        if (!passes(set.node->image, s)) continue;
        const std::string& label = set.labels[byName ? 1 : 0];
        // The text is written on each arrangement, since the shared node may still carry the label
        // of the other order.
        set.node->text = label + set.details;
        set.node->tooltip = set.clonesTip.empty() ? std::string() : label + set.clonesTip;
        parent.children.push_back(set.node);
    }
}

}  // namespace

// Commands that can be answered by arranging the existing model again. Others, such as the
// checksum or media switches, change texts or nodes fixed while building and need a new model. A
// switch newly read in buildSets or issueText must not be listed here.
bool arrangesOnly(int command) {
    switch (command) {
        case 32797: case 32798: case 32799: case 32800:  // sets by status
        case 32810: case 32811: case 32812: case 32813:  // software lists by status
        case 32820:                                      // sort by name
            return true;
        default:
            return false;
    }
}

// Returns null on missing input as well as on a cancel, so callers cannot tell the two apart from
// the result.
std::shared_ptr<ScanTreeModel> buildScanTreeModel(const ScanTreeInput& in, const CancelHandler& cancel) {
    if (!in.views || !in.result) return nullptr;
    auto model = std::make_shared<ScanTreeModel>();
    const pugi::xml_node top = in.result->document_element();
    // The title comes from the "mame" element, then from a single software list, and last falls
    // back to "Collection".
    std::string description = attr(top.child("mame"), "description");
    if (description.empty()) description = attr(top.child("softwarelist"), "description");
    model->rootText = description.empty() ? "Collection" : description;
    // Kept from the build, so that the list sizes added while arranging agree with the set sizes
    // already in the node texts.
    model->withSizes = on(in.switches, 32802);
    if (pugi::xml_node unneeded = top.child("unneeded")) {
        model->unneeded = node(ScanIconError, "Unneeded files/folders", "");
        for (pugi::xml_node issue : unneeded.children("issue"))
            model->unneeded->children.push_back(node(mediaIcon(attr(issue, "media")),
                                                     attr(issue, "type") + " " + attr(issue, "media") + ": " +
                                                         attr(issue, "name"),
                                                     ""));
    }
    if (pugi::xml_node collection = top.child("softwarelists")) {
        model->collection = true;
        // Lists are joined by name; the datfile's lists stand in for those without problems.
        std::unordered_map<std::string, pugi::xml_node> resultLists;
        for (pugi::xml_node list : collection.children("softwarelist")) resultLists.try_emplace(attr(list, "name"), list);
        // Names of the lists the datfiles contain. They keep lists the result does not mention in
        // the tree, as lists without problems.
        std::set<std::string> datfileLists;
        for (const auto& document : in.datfileDocuments)
            for (pugi::xml_node list : document->document_element().children("softwarelist"))
                datfileLists.insert(attr(list, "name"));
        for (const auto& [listDescription, name] : in.views->softwareListNames) {
            if (cancel.isCancelled()) return nullptr;
            auto result = resultLists.find(name);
            const bool isListed = result != resultLists.end();
            // A list known to the views alone, in neither the result nor a datfile, is skipped.
            if (!isListed && !datfileLists.contains(name)) continue;
            // A list without a result element gets a null node, which makes buildSets treat its
            // sets as free of issues.
            ScanTreeList list{name, listDescription, isListed,
                              buildSets(isListed ? result->second : pugi::xml_node(), name, in, cancel)};
            // Only lists with a set to show are kept. A cancel inside buildSets can leave a
            // partial list here, but the next round or the final test discards the model.
            if (list.sets.anyShown) model->lists.push_back(std::move(list));
        }
        // Filled after the loop, because the indexes refer to the lists that were kept.
        model->listNameOrder.resize(model->lists.size());
        for (std::size_t i = 0; i < model->lists.size(); ++i) model->listNameOrder[i] = i;
        stableSortNoCase(model->listNameOrder,
                         [&model](std::size_t i) -> const std::string& { return model->lists[i].name; });
    } else {
        pugi::xml_node element = top.child("softwarelist");
        if (!element) element = top.child("mame");
        if (element) {
            std::string listName = attr(element, "name");
            // When the element's name is not a key of the views and they hold a single list, that
            // list is used. With several lists an unknown name yields no sets.
            if (!in.views->viewsBySoftwareList.contains(listName) && in.views->viewsBySoftwareList.size() == 1)
                listName = in.views->viewsBySoftwareList.begin()->first;
            model->sets = buildSets(element, listName, in, cancel);
        }
    }
    return cancel.isCancelled() ? nullptr : model;
}

// Reads the stored orders and does no sorting, so it costs one pass over the sets. The model is
// not const because the node texts and tooltips are set on the way.
TreeItemPtr arrangeScanTree(ScanTreeModel& model, const std::map<int, bool>& s) {
    const bool byName = on(s, 32820);
    auto root = node(ScanIconDatabase, model.rootText, "");
    // Goes in first and is subject to no switch here, so it stays on top in either order.
    if (model.unneeded) root->children.push_back(model.unneeded);
    if (!model.collection) {
        addShownSets(model.sets, *root, s, byName);
        return root;
    }
    for (std::size_t k = 0; k < model.lists.size(); ++k) {
        ScanTreeList& list = model.lists[byName ? model.listNameOrder[k] : k];
        const ScanTreeSets& sets = list.sets;
        // The order of the tests matters: empty sets do not clear allMissing, so a list of nothing
        // but empty sets has to be caught before that test.
        const int image = sets.allEmpty     ? ScanIconEmpty
                          : sets.allMissing ? ScanIconBad
                          : list.listed     ? ScanIconWarning
                                            : ScanIconGood;
        const bool hidden = (image == ScanIconBad && !on(s, 32810)) || (image == ScanIconWarning && !on(s, 32813)) ||
                            (image == ScanIconGood && !on(s, 32811)) || (image == ScanIconEmpty && !on(s, 32812));
        // With 32812 on, a list holding at least one empty set stays even if its own status is
        // switched off. A good list with one empty set is thus kept when 32811 is off.
        if (!(on(s, 32812) && sets.anyEmpty) && hidden) continue;
        std::string text = byName ? labelled(list.name, list.description) : labelled(list.description, list.name);
        if (model.withSizes) text += " [" + formatByteSize(sets.total) + "]";
        auto listNode = node(image, text, list.name);
        // May add nothing if the set switches hide all its sets; the list node is kept all the
        // same.
        addShownSets(list.sets, *listNode, s, byName);
        root->children.push_back(std::move(listNode));
    }
    return root;
}

// Runs both stages with the same switches. A caller that wants to arrange again later should keep
// the model and call the stages itself.
TreeItemPtr buildScanResultTree(const ScanTreeInput& in, const CancelHandler& cancel) {
    auto model = buildScanTreeModel(in, cancel);
    return model ? arrangeScanTree(*model, in.switches) : nullptr;
}

}  // namespace kavrin
