#pragma once
// The Rebuilder's result as a tree model: the sets the last rebuild wrote
// ("rebuilt") or found in the output ("existing"), with their files, grouped
// per software list for collections. Built from the engine's views, off the
// UI thread; the page hands the model to its tree control.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <QColor>
#include <QIcon>

#include "gui/shell/tree_ctrl.h"

namespace pugi {
class xml_node;
}

class QMenu;
class QAction;

namespace kavrin {

class CancelHandler;
class CFastListCtrl;
class ViewBuilder;

// "1023b", "1kb", "2kb" ...: halves round up, at most "tb".
std::string formatByteSize(std::uint64_t bytes);

// Small rounded squares of the colours, for the result trees.
std::vector<QIcon> colourIcons(const std::vector<QColor>& colours);

// A switch of a build's snapshot; an unknown command is off.
bool switchOn(const std::map<int, bool>& switches, int command);
// Shows a model in the tree: the root expanded, with autoExpand its children
// too, and with grandChildren also theirs; a full list a batch at a time
// from the event loop (CFastTreeCtrl::showRoot).
void showTreeModel(CFastTreeCtrl* tree, const TreeItemPtr& root, bool autoExpand, bool grandChildren);

// ---- the context menus of the result pages ----
using FilterMap = std::map<int, std::pair<std::string, bool>>;
// A command of a menu; a switch of the filter map is checkable and shows its flag.
QAction* addMenuCommand(QMenu* menu, int command, const char* text, const FilterMap& filterMap);
// The "Show &Info" pop-up; the Scanner's adds the clones with issues.
void addShowInfoMenu(QMenu* menu, const FilterMap& filterMap, bool withBadClones);
// The log menu: "&Copy To Clipboard", "Auto &Scroll".
QMenu* makeLogListMenu(QWidget* parent, bool autoscroll);
// The "&Clipboard" pop-up: each copy only when there is a node to copy.
void addClipboardMenu(QMenu* menu, const CFastTreeCtrl* tree, const FilterMap& filterMap);
// The copy commands of both menus; false for any other command.
bool runCopyCommand(int command, const CFastListCtrl* log, const CFastTreeCtrl* tree);
// A right click opens the menu (on a tree, a click on a node selects it
// first); the chosen command goes to onCommand.
void connectTreeMenu(CFastTreeCtrl* tree, std::function<QMenu*()> treeMenu, std::function<void(int)> onCommand);
void connectLogMenu(CFastListCtrl* log, std::function<QMenu*()> logMenu, std::function<void(int)> onCommand);

// The tree switches of a build, read once at its start (command -> flag).
using TreeSwitches = std::map<int, bool>;

// Image indexes of the tree's icons.
enum RebuildIcon : int {
    IconDatabase = 0,
    IconComplete,
    IconIncomplete,
    IconCompleteExisting,
    IconIncompleteExisting,
    IconRomExisting,
    IconDiskExisting,
    IconRom,
    IconDisk,
};

// The root of the result; root is the datfile's document element. Null
// when cancelled.
TreeItemPtr buildRebuildResultTree(const ViewBuilder& views, const pugi::xml_node& root, const TreeSwitches& switches,
                                   const CancelHandler& cancel);

}  // namespace kavrin
