#pragma once
// What the result-tree tests share: a tree's texts and a menu's command.
#include <map>
#include <string>
#include <vector>

#include <QAction>
#include <QMenu>

#include "gui/shell/tree_ctrl.h"
#include "gui/shell/ui_support.h"

namespace kavrin::test {

// The texts of every node, indented two blanks per level (children inserted on the way).
inline void treeLines(CFastTreeCtrl* tree, QTreeWidgetItem* node, int depth, std::vector<std::string>& lines) {
    tree->expandItem(node);
    lines.push_back(std::string(depth * 2, ' ') + fromQ(node->text(0)));
    for (int i = 0; i < node->childCount(); ++i) treeLines(tree, node->child(i), depth + 1, lines);
}

inline std::vector<std::string> treeLines(CFastTreeCtrl* tree) {
    std::vector<std::string> lines;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) treeLines(tree, tree->topLevelItem(i), 0, lines);
    return lines;
}

// What a tree holds, inserting nothing: each node's text indented two blanks
// per level, "+" when open, with its icon and whether it shows that it has children.
inline void treeState(const CFastTreeCtrl& tree, const QTreeWidgetItem* node, int depth,
                      std::vector<std::string>& lines) {
    const auto item = tree.getItemInfo(node);
    lines.push_back(std::string(depth * 2, ' ') + (node->isExpanded() ? "+ " : "  ") + fromQ(node->text(0)) + " (" +
                    std::to_string(item ? item->image : -1) +
                    (node->childIndicatorPolicy() == QTreeWidgetItem::ShowIndicator ? ", has children)" : ")"));
    for (int i = 0; i < node->childCount(); ++i) treeState(tree, node->child(i), depth + 1, lines);
}

inline std::vector<std::string> treeState(const CFastTreeCtrl& tree) {
    std::vector<std::string> lines;
    for (int i = 0; i < tree.topLevelItemCount(); ++i) treeState(tree, tree.topLevelItem(i), 0, lines);
    return lines;
}

// A copy of a model that no tree has shown yet; an item found twice is one copy.
inline TreeItemPtr freshCopy(const TreeItemPtr& item, std::map<const TreeItemInfo*, TreeItemPtr>& copies) {
    if (!item) return nullptr;
    if (auto known = copies.find(item.get()); known != copies.end()) return known->second;
    auto copy = makeNode(item->image, item->text, item->name);
    copy->tooltip = item->tooltip;
    copies[item.get()] = copy;
    for (const auto& child : item->children) copy->children.push_back(freshCopy(child, copies));
    return copy;
}

inline TreeItemPtr freshCopy(const TreeItemPtr& item) {
    std::map<const TreeItemInfo*, TreeItemPtr> copies;
    return freshCopy(item, copies);
}

// Opens (with what they hold) or closes `levels` levels below node as it was
// done in one go: one node after the other.
inline void openInOneGo(CFastTreeCtrl& tree, QTreeWidgetItem* node, bool open, int levels) {
    for (int i = 0; i < node->childCount(); ++i) {
        QTreeWidgetItem* child = node->child(i);
        if (open) tree.expandItem(child);
        child->setExpanded(open);
        if (levels > 1) openInOneGo(tree, child, open, levels - 1);
    }
}

// The tree as it was built in one go: the root open with its children, and
// `levels` levels below it open.
inline QTreeWidgetItem* showInOneGo(CFastTreeCtrl& tree, const TreeItemPtr& root, int levels) {
    tree.deleteAllItems();
    QTreeWidgetItem* top = tree.setRoot(root);
    tree.expandItem(top);
    top->setExpanded(true);
    if (levels > 0) openInOneGo(tree, top, true, levels);
    return top;
}

// The action of a command anywhere in the menu, or null.
inline QAction* findAction(QMenu* menu, int command) {
    for (QAction* action : menu->actions()) {
        if (action->data().toInt() == command) return action;
        if (action->menu())
            if (QAction* inner = findAction(action->menu(), command)) return inner;
    }
    return nullptr;
}

}  // namespace kavrin::test
