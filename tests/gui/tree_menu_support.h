#pragma once
// What the result-tree tests share: a tree's texts and a menu's command.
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
