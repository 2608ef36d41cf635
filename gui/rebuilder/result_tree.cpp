/*
 * Turns the flags a rebuild left on its files into a tree model, and holds menu helpers for result
 * pages. buildRebuildResultTree picks a grouped or a flat layout from the datfile's root element
 * and lets buildMachineNodes make the machine nodes. The icon chosen there doubles as the status
 * that passes filters on, so the two must change together. Switches are plain command numbers:
 * addMenuCommand stores one in its action, the connect functions read it back on a click, and the
 * build looks up the same numbers to choose fields and filters.
 */
#include "gui/rebuilder/result_tree.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_map>

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <pugixml.hpp>

#include "foundation/run/progress.h"
#include "gui/shell/bridges.h"
#include "foundation/common/strings.h"
#include "model/machine.h"
#include "model/view_builder.h"

namespace kavrin {

// Each step rounds on the already rounded value, so a size just below a limit can climb two units:
// 1048064 becomes (1048064 + 512) / 1024 = 1024 kb, which still meets the loop condition and ends
// as "1mb". 1535 gives 1 and 1536 gives 2 kb. From "tb" on the number just grows, as unit 4 is the
// last entry of the table.
std::string formatByteSize(std::uint64_t bytes) {
    static const char* const units[] = {"b", "kb", "mb", "gb", "tb"};
    int unit = 0;
    while (unit < 4 && bytes >= 1024) {
        bytes = (bytes + 512) / 1024;
        ++unit;
    }
    return std::to_string(bytes) + units[unit];
}

// Icon i belongs to colour i, so callers can use the position of a colour as the image index.
std::vector<QIcon> colourIcons(const std::vector<QColor>& colours) {
    std::vector<QIcon> icons;
    for (const QColor& colour : colours) {
        QPixmap pixmap(16, 16);
        // A new pixmap has undefined content; without the fill the corners outside the rounded
        // square would show it.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setBrush(colour);
        painter.setPen(colour.darker());
        painter.drawRoundedRect(2, 2, 11, 11, 3, 3);
        // The painter has to let go of the pixmap before the icon takes it, as a pixmap should not
        // be copied while it is painted on.
        painter.end();
        icons.emplace_back(pixmap);
    }
    return icons;
}

// Uses find because the map is const and operator[] would have to insert the unknown command.
bool switchOn(const std::map<int, bool>& switches, int command) {
    auto found = switches.find(command);
    return found != switches.end() && found->second;
}

// Folds the two flags into one depth for showRoot: 0 without autoExpand, 1 with it, 2 with both.
// grandChildren alone has no effect.
void showTreeModel(CFastTreeCtrl* tree, const TreeItemPtr& root, bool autoExpand, bool grandChildren) {
    tree->showRoot(root, !autoExpand ? 0 : grandChildren ? 2 : 1);
}

// The command number travels in the action's data, which is what the context menu handlers pass on
// after a click. An action without it would arrive as command 0.
QAction* addMenuCommand(QMenu* menu, int command, const char* text, const FilterMap& filterMap) {
    QAction* action = menu->addAction(QString::fromUtf8(text));
    action->setData(command);
    auto row = filterMap.find(command);
    // Only commands with a row in the filter map become check items; the flag is the second half
    // of the row's pair. Plain commands such as the copy ones stay ordinary entries as long as the
    // map has no row for them.
    if (row != filterMap.end()) {
        action->setCheckable(true);
        action->setChecked(row->second.second);
    }
    return action;
}

// The first eight commands are the ones machineInfo tests, in the same order; the ROM and DISK
// entries below them control the details of single file nodes. A command added here also needs a
// test in the tree builders to have an effect.
void addShowInfoMenu(QMenu* menu, const FilterMap& filterMap, bool withBadClones) {
    QMenu* info = menu->addMenu(QStringLiteral("Show &Info"));
    for (const auto& [command, text] : std::initializer_list<std::pair<int, const char*>>{
             {32781, "&CloneOf"}, {32782, "&RomOf"}, {32783, "&SampleOf"}, {32796, "&Bios"},
             {32784, "&Manufacturer"}, {32786, "&Year"}, {32785, "Source&File"}, {32802, "S&ize"}})
        addMenuCommand(info, command, text, filterMap);
    info->addSeparator();
    if (withBadClones) {
        addMenuCommand(info, 32815, "C&lones With Issues (Full Mode Only)", filterMap);
        info->addSeparator();
    }
    addMenuCommand(info, 32793, "ROM Si&ze", filterMap);
    addMenuCommand(info, 32791, "ROM CRC&32", filterMap);
    addMenuCommand(info, 32792, "ROM SHA&1", filterMap);
    info->addSeparator();
    addMenuCommand(info, 32795, "DIS&K SHA1", filterMap);
}

// Returns a new menu for each call. The caller may delete it early, as connectLogMenu does: a
// deleted QObject removes itself from its parent, so the parent does not delete it again.
QMenu* makeLogListMenu(QWidget* parent, bool autoscroll) {
    auto* menu = new QMenu(QStringLiteral("Menu"), parent);
    menu->addAction(QStringLiteral("&Copy To Clipboard"))->setData(32774);
    QAction* scroll = menu->addAction(QStringLiteral("Auto &Scroll"));
    scroll->setData(32772);
    scroll->setCheckable(true);
    // The check mark comes from the argument and not from a filter map, so the caller has to pass
    // the current state whenever it makes the menu.
    scroll->setChecked(autoscroll);
    return menu;
}

// The enabled states are taken once, while the menu is built, so the menu has to be made anew for
// each opening.
void addClipboardMenu(QMenu* menu, const CFastTreeCtrl* tree, const FilterMap& filterMap) {
    QMenu* clipboard = menu->addMenu(QStringLiteral("&Clipboard"));
    addMenuCommand(clipboard, 32804, "&Copy", filterMap)->setEnabled(tree->currentItem() != nullptr);
    const bool hasTree = tree->topLevelItemCount() > 0;
    addMenuCommand(clipboard, 32805, "Copy &Full Tree", filterMap)->setEnabled(hasTree);
    addMenuCommand(clipboard, 32823, "Copy Machine &Names", filterMap)->setEnabled(hasTree);
}

// The result tells whether the command belongs here, not whether something was copied: a copy
// command on an empty tree still returns true, so the caller does not try to handle it elsewhere.
bool runCopyCommand(int command, const CFastListCtrl* log, const CFastTreeCtrl* tree) {
    // The first top-level item stands for the whole tree, as showTreeModel shows a single root.
    QTreeWidgetItem* top = tree->topLevelItemCount() > 0 ? tree->topLevelItem(0) : nullptr;
    switch (command) {
        case 32774:
            copyTreeToClipboard(log, tree, nullptr, false, false);
            return true;
        case 32804:
            // No node selected: nothing of the tree to copy (not the log instead).
            if (QTreeWidgetItem* selected = tree->currentItem()) copyTreeToClipboard(log, tree, selected, false, false);
            return true;
        // Both commands start from the root and differ only in the last argument, which is true
        // for the machine names.
        case 32805:
        case 32823:
            if (top) copyTreeToClipboard(log, tree, top, true, command == 32823);
            return true;
        default:
            return false;
    }
}

// The lambda holds its own copies of both functions, so the caller's may go out of scope. Whatever
// they capture must live as long as the tree, which is the context object that ends the
// connection.
void connectTreeMenu(CFastTreeCtrl* tree, std::function<QMenu*()> treeMenu, std::function<void(int)> onCommand) {
    tree->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(tree, &QWidget::customContextMenuRequested, tree, [=](const QPoint& at) {
        // Selecting comes before treeMenu is called, because entries such as "&Copy" are enabled
        // by the current item. A click beside the nodes leaves the selection as it was.
        if (QTreeWidgetItem* hit = tree->itemAt(at)) tree->setCurrentItem(hit);
        // A fresh menu per click shows the present switches; the unique_ptr deletes it once the
        // command has run.
        std::unique_ptr<QMenu> menu(treeMenu());
        // The position is relative to the viewport, not to the whole widget, hence the mapping
        // through it. exec returns null when the menu is dismissed, and then no command is sent.
        if (QAction* chosen = menu->exec(tree->viewport()->mapToGlobal(at))) onCommand(chosen->data().toInt());
    });
}

// Works as connectTreeMenu does, without the selection step.
void connectLogMenu(CFastListCtrl* log, std::function<QMenu*()> logMenu, std::function<void(int)> onCommand) {
    log->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(log, &QWidget::customContextMenuRequested, log, [=](const QPoint& at) {
        std::unique_ptr<QMenu> menu(logMenu());
        if (QAction* chosen = menu->exec(log->viewport()->mapToGlobal(at))) onCommand(chosen->data().toInt());
    });
}

namespace {

bool on(const TreeSwitches& switches, int command) { return switchOn(switches, command); }

TreeItemPtr node(int image, std::string text, std::string name) {
    return makeNode(image, std::move(text), std::move(name));
}

// Compares without case; entries with equal text keep the order the machine lists them in.
void sortByText(std::vector<TreeItemPtr>& items) {
    stableSortNoCase(items, [](const TreeItemPtr& item) -> const std::string& { return item->text; });
}

// Collects the label and value pairs whose switches are on, in the order of the add calls, and
// joins them into one text.
std::string machineInfo(const Machine& machine, const TreeSwitches& s) {
    const std::string cloneOf = machine.getCloneOf();
    const std::string romOf = machine.getRomOf();
    const std::string sampleOf = machine.getSampleOf();
    // A machine may have no bios, so the pointer is tested before its name is read.
    const MachinePtr bios = machine.getBios();
    std::vector<std::pair<std::string, std::string>> pairs;
    auto add = [&](int command, const char* label, std::string value) {
        if (on(s, command)) pairs.emplace_back(label, std::move(value));
    };
    add(32781, "cloneof: ", cloneOf);
    // A romof or sampleof that only repeats cloneof is passed as an empty value. With cloneof "a"
    // and romof "a" the name is given once.
    add(32782, "romof: ", romOf == cloneOf ? std::string() : romOf);
    add(32783, "sampleof: ", sampleOf == cloneOf ? std::string() : sampleOf);
    add(32796, "bios: ", bios ? bios->getName() : std::string());
    add(32784, "manufacturer: ", machine.getManufacturer());
    add(32786, "year: ", machine.getYear());
    add(32785, "source: ", machine.getSourceFile());
    add(32802, "size: ", formatByteSize(machine.getSize()));
    return buildInfoText(pairs, false, ", ");
}

// Nodes and totals of one software list, gathered in a single pass by buildMachineNodes. The
// totals give the list node its icon, its filter status and its size.
struct MachineNodes {
    std::vector<TreeItemPtr> nodes;
    // Counts the whole list, including machines that get no node.
    std::uint64_t totalSize = 0;
    bool anyExisting = false;
    // Starts true and is lowered by listed machines only, so it says something just when anyListed
    // is set; the collection branch tests that first.
    bool allComplete = true;
    bool anyListed = false;
};

// A machine gets a node when at least one of its files was rebuilt or found and the switch of that
// file kind is on. The status filters are not applied here but afterwards, by addFilteredMachines,
// so the totals do not depend on them.
MachineNodes buildMachineNodes(const ViewBuilder& views, const std::string& listName, const TreeSwitches& s) {
    MachineNodes out;
    const std::vector<MachinePtr>* list = nullptr;
    auto found = views.viewsBySoftwareList.find(listName);
    // An empty name stands for the only list when there is just one, whatever its key is. With
    // several lists an empty name finds nothing unless a list really has an empty key.
    if (found != views.viewsBySoftwareList.end())
        list = &found->second;
    else if (listName.empty() && views.viewsBySoftwareList.size() == 1)
        list = &views.viewsBySoftwareList.begin()->second;
    if (!list) return out;
    const bool sortByName = on(s, 32820);
    // A copy, so that sorting leaves the order inside the views untouched.
    std::vector<MachinePtr> ordered = *list;
    if (sortByName)
        stableSortNoCase(ordered, [](const MachinePtr& machine) { return machine->getName(); });
    for (const MachinePtr& machine : ordered) {
        out.totalSize += machine->getSize();
        std::string text = sortByName ? labelled(machine->getName(), machine->getDescription())
                                      : labelled(machine->getDescription(), machine->getName());
        const std::string info = machineInfo(*machine, s);
        if (!info.empty()) text = labelled(text, info);
        bool complete = true, allExisting = true;
        // Holds the kind handled last that had a file with state 1 or 2. Disks follow roms, so a
        // machine with both ends as "disk".
        std::string kind;
        const std::string fullName = machine->getFullName();
        std::vector<TreeItemPtr> roms, disks;
        // One file node per state; a later entry of a name that was written counts as written.
        auto fileNodes = [&](const auto& files, const char* what, int icon, int iconExisting, auto infoOf,
                             std::vector<TreeItemPtr>& into) {
            // Made anew for each call, so a rom and a disk of the same name do not stand in for
            // each other.
            std::set<std::string> written;
            for (const auto& file : files) {
                const int state = file->getFlag();
                if (state == 1 || state == 2) {
                    std::string fileText = std::string(state == 1 ? "rebuilt " : "existing ") + what + ": " +
                                           file->getName();
                    const std::string fileInfo = infoOf(*file);
                    if (!fileInfo.empty()) fileText = labelled(fileText, fileInfo);
                    // File nodes carry the machine's full name, not their own, so each leads back
                    // to its machine.
                    into.push_back(node(state == 1 ? icon : iconExisting, fileText, fullName));
                    allExisting = allExisting && state == 2;
                    out.anyExisting = out.anyExisting || state == 2;
                    kind = what;
                    written.insert(file->getName());
                } else if (!written.contains(file->getName())) {
                    complete = false;
                }
            }
        };
        fileNodes(machine->getRoms(), "rom", IconRom, IconRomExisting,
                  [&](const Rom& rom) {
                      std::vector<std::pair<std::string, std::string>> pairs;
                      if (on(s, 32793)) pairs.emplace_back("size: ", rom.getSizeText());
                      if (on(s, 32791)) pairs.emplace_back("crc: ", rom.getCrcText());
                      if (on(s, 32792)) pairs.emplace_back("sha1: ", rom.getSha1());
                      return buildInfoText(pairs, false, ", ");
                  },
                  roms);
        fileNodes(machine->getDisks(), "disk", IconDisk, IconDiskExisting,
                  [&](const Disk& disk) {
                      std::vector<std::pair<std::string, std::string>> pairs;
                      if (on(s, 32795)) pairs.emplace_back("sha1: ", disk.getSha1());
                      return buildInfoText(pairs, false, ", ");
                  },
                  disks);
        // An empty kind means that nothing of the machine was written or found; it matches neither
        // test and the machine is skipped.
        const bool listed = (kind == "disk" && on(s, 32828)) || (kind == "rom" && on(s, 32827));
        if (!listed) continue;
        out.allComplete = out.allComplete && complete;
        out.anyListed = true;
        // Two flags give four icons. File states 2, 2 give IconCompleteExisting; 2, 1 give
        // IconComplete; 2, 0 give IconIncompleteExisting, since a file with neither state lowers
        // complete but not allExisting; 1, 0 give IconIncomplete.
        const int image = complete ? (allExisting ? IconCompleteExisting : IconComplete)
                                   : (allExisting ? IconIncompleteExisting : IconIncomplete);
        auto machineNode = node(image, text, fullName);
        // Roms and disks are sorted apart and joined afterwards, so the disks come last whatever
        // their names are.
        sortByText(roms);
        sortByText(disks);
        machineNode->children = std::move(roms);
        machineNode->children.insert(machineNode->children.end(), disks.begin(), disks.end());
        out.nodes.push_back(std::move(machineNode));
    }
    return out;
}

// Reads the status back from the icon that buildMachineNodes set. Images other than the four
// status icons pass.
bool passes(const TreeItemInfo& machine, const TreeSwitches& s) {
    switch (machine.image) {
        case IconComplete: return on(s, 32797);
        case IconCompleteExisting: return on(s, 32846);
        case IconIncomplete: return on(s, 32847);
        case IconIncompleteExisting: return on(s, 32852);
        default: return true;
    }
}

// The passing machines under parent; false when cancelled meanwhile.
bool addFilteredMachines(const std::vector<TreeItemPtr>& machines, TreeItemInfo& parent, const TreeSwitches& s,
                         const CancelHandler& cancel) {
    // On a cancel the parent is left partly filled, so the caller has to drop it.
    for (const auto& machine : machines) {
        if (cancel.isCancelled()) return false;
        if (passes(*machine, s)) parent.children.push_back(machine);
    }
    return true;
}

}  // namespace

// Reads the views and builds new nodes only. A null root yields just the "Collection" node,
// because pugixml returns empty strings for the name and attributes of a null node.
TreeItemPtr buildRebuildResultTree(const ViewBuilder& views, const pugi::xml_node& root, const TreeSwitches& s,
                                   const CancelHandler& cancel) {
    const std::string description = root.attribute("description").as_string();
    auto top = node(IconDatabase, description.empty() ? "Collection" : description, "");
    const std::string layout = root.name();
    if (layout == "softwarelists") {
        // Joins the views' list names with the datfile elements by description. When two elements
        // share one, try_emplace keeps the first.
        std::unordered_map<std::string, pugi::xml_node> byDescription;
        for (pugi::xml_node list : root.children("softwarelist"))
            byDescription.try_emplace(list.attribute("description").as_string(), list);
        // Copied for the sort; without sort by name the views' own order stands.
        auto lists = views.softwareListNames;
        const bool sortByName = on(s, 32820);
        if (sortByName)
            stableSortNoCase(lists, [](const auto& list) -> const std::string& { return list.second; });
        for (const auto& [listDescription, listName] : lists) {
            if (cancel.isCancelled()) return nullptr;
            auto element = byDescription.find(listDescription);
            const std::string name =
                element == byDescription.end() ? std::string() : element->second.attribute("name").as_string();
            MachineNodes machines = buildMachineNodes(views, name, s);
            if (!machines.anyListed) continue;
            // The list's own status has four switches of its own, apart from the machine ones:
            // complete with something existing asks 32850, complete and all new 32811, incomplete
            // with something existing 32853, incomplete and all new 32851.
            const bool shown = machines.anyExisting ? (machines.allComplete ? on(s, 32850) : on(s, 32853))
                                                    : (machines.allComplete ? on(s, 32811) : on(s, 32851));
            if (!shown) continue;
            const int image = machines.allComplete ? (machines.anyExisting ? IconCompleteExisting : IconComplete)
                                                   : (machines.anyExisting ? IconIncompleteExisting : IconIncomplete);
            std::string text = sortByName ? labelled(listName, listDescription) : labelled(listDescription, listName);
            if (on(s, 32802)) text = labelled(text, formatByteSize(machines.totalSize));
            auto listNode = node(image, text, listName);
            // Machines are filtered after the list's status is settled, so hiding some does not
            // change the list's icon. A list whose machines are all filtered out still gets its
            // node.
            if (!addFilteredMachines(machines.nodes, *listNode, s, cancel)) return nullptr;
            top->children.push_back(std::move(listNode));
        }
    } else if (root) {
        // Every other root (a single list, "mame", "datafile", ...) lists its sets directly.
        const std::string name = layout == "softwarelist" ? root.attribute("name").as_string() : std::string();
        MachineNodes machines = buildMachineNodes(views, name, s);
        if (!addFilteredMachines(machines.nodes, *top, s, cancel)) return nullptr;
    }
    // buildMachineNodes does not look at cancel itself, so a stop during it is noticed in the
    // filter loop or, with no machines left, here.
    return cancel.isCancelled() ? nullptr : top;
}

}  // namespace kavrin
