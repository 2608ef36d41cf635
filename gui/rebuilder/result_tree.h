#pragma once
// The Rebuilder's result as a tree model: the sets the last rebuild wrote
// ("rebuilt") or found in the output ("existing"), with their files, grouped
// per software list for collections. Built from the engine's views, off the
// UI thread; the page hands the model to its tree control.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <QColor>
#include <QIcon>

#include "gui/shell/tree_ctrl.h"

namespace pugi {
class xml_node;
}

namespace kavrin {

class CancelHandler;
class ViewBuilder;

// "1023b", "1kb", "2kb" ...: halves round up, at most "tb".
std::string formatByteSize(std::uint64_t bytes);

// Small rounded squares of the colours, for the result trees.
std::vector<QIcon> colourIcons(const std::vector<QColor>& colours);

// A switch of a build's snapshot; an unknown command is off.
bool switchOn(const std::map<int, bool>& switches, int command);
TreeItemPtr makeNode(int image, std::string text, std::string name);
// Shows a model in the tree: the root expanded, with autoExpand its children
// too, and with grandChildren also theirs.
void showTreeModel(CFastTreeCtrl* tree, const TreeItemPtr& root, bool autoExpand, bool grandChildren);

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
