#pragma once
// The result trees: a model of shared items whose nodes enter the control
// only when their parent is expanded, and whose text, icon and tip the
// control reads from the item itself; plus the clipboard copies of a tree
// or a log list.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QIcon>
#include <QList>
#include <QTimer>
#include <QTreeWidget>

#include "foundation/common/strings.h"

namespace kavrin {

class CFastListCtrl;

struct TreeItemInfo {
    int image = 0;
    std::string text;
    std::string name;
    std::vector<std::shared_ptr<TreeItemInfo>> children;
    bool inserted = false;
    std::string tooltip;
};
using TreeItemPtr = std::shared_ptr<TreeItemInfo>;

TreeItemPtr makeTreeItemInfo();
TreeItemPtr makeNode(int image, std::string text, std::string name);

// Orders items by keyOf(item) compared without case, equal keys keeping
// their order. Each key is lowered once, not on every comparison: the lists
// are the sets and files of a whole collection.
template <class T, class KeyOf>
void stableSortNoCase(std::vector<T>& items, KeyOf keyOf) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(toLower(keyOf(items[i])), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<T> sorted;
    sorted.reserve(items.size());
    for (const auto& key : keys) sorted.push_back(std::move(items[key.second]));
    items = std::move(sorted);
}

class CFastTreeCtrl : public QTreeWidget {
public:
    // The longest tip shown, in characters; longer tips are cut.
    static constexpr int MaxTipLength = 1023;

    explicit CFastTreeCtrl(QWidget* parent = nullptr);

    // The icons that an item's image indexes.
    void setImageList(std::vector<QIcon> images);
    const QIcon* image(int index) const;

    QTreeWidgetItem* setRoot(const TreeItemPtr& root);
    // Null when the item was inserted before (its new children are merged
    // into the first inserted item of the same name instead).
    QTreeWidgetItem* insertItem(const TreeItemPtr& item, QTreeWidgetItem* parent);
    // Inserts the node's children; answers the node of the last child when
    // that child was new.
    QTreeWidgetItem* expandItem(QTreeWidgetItem* node);
    // Opens the node's children with what they hold, and with grandChildren
    // theirs too; with open false closes them again (the node stays open).
    // The opening goes a batch at a time (see showRoot); while the tree is
    // still being shown, the rest of it comes in as now asked.
    void openChildren(QTreeWidgetItem* node, bool open, bool grandChildren);
    // Empties the tree and shows root in it, open, with its children; with
    // openLevels 1 they are open too, with 2 their children as well. A full
    // list's tens of thousands of sets go in a batch per turn of the event
    // loop, so that the window answers meanwhile; a tree of at most
    // batchRows rows is whole at once. The rows, their order and what is
    // open end as if the tree were built in one go. Ended by the next show
    // or deleteAllItems.
    QTreeWidgetItem* showRoot(const TreeItemPtr& root, int openLevels);
    // Whether batches of a showRoot or openChildren are still to come.
    bool filling() const { return !frames_.empty() || opening_.has_value(); }
    // A batch makes or opens at least batchRows rows, and more while
    // batchTime lasts (the view lays itself out after each batch).
    std::size_t batchRows = 1000;
    std::chrono::milliseconds batchTime{50};
    TreeItemPtr getItemInfo(const QTreeWidgetItem* node) const;
    TreeItemPtr getInfoAt(std::size_t index) const;
    void deleteAllItems();
    ~CFastTreeCtrl() override;

    const std::vector<TreeItemPtr>& items() const { return items_; }
    const TreeItemPtr& root() const { return root_; }

protected:
    bool viewportEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The node of an item not inserted before, not yet under any parent.
    QTreeWidgetItem* newNode(const TreeItemPtr& item);
    // Inserts children[from, to) of parent's item under parent as
    // expandItem does; answers the node of the last child when it was new.
    QTreeWidgetItem* insertChildren(QTreeWidgetItem* parent, const std::vector<TreeItemPtr>& children,
                                    std::size_t from, std::size_t to);
    // The row'th child of parent, open or closed, without the search for a
    // node's row that a node of tens of thousands of siblings costs.
    void setRowExpanded(const QModelIndex& parent, int row, bool open);

    // A node whose children a showRoot is putting in: they are made outside
    // the tree (no row search, no layout for each), opened there as far as
    // levels asks, and then handed to the tree a batch at a time.
    struct Frame {
        QTreeWidgetItem* node = nullptr;
        int levels = 0;  // levels below node that open
        std::vector<TreeItemPtr> children;  // taken when the frame's turn comes, as expandItem takes them
        std::unique_ptr<QTreeWidgetItem> holder;  // the children made so far, outside the tree
        std::size_t made = 0;
        bool allMade = false;
        QList<QTreeWidgetItem*> ready;  // all made, to be handed over
        qsizetype handed = 0;
        ~Frame();
    };
    // An openChildren going on: the next child, and its next child.
    struct Opening {
        QTreeWidgetItem* node = nullptr;
        bool grandChildren = false;
        int child = 0;
        int grandChild = -1;  // -1: the child itself is next
    };
    // What one batch may still do.
    class Budget;
    // One batch of what is to come; true when all is done.
    bool fillBatch(Budget& budget);
    bool openBatch(Budget& budget);
    // The first batch runs at once, within the turn that asked, and only
    // its rows: the turn did its own work already.
    void runBatches(bool first);
    bool isFrameNode(const QTreeWidgetItem* node) const;
    void stopBatches();

    std::vector<TreeItemPtr> items_;
    // First inserted item of each name, for the merge of a repeated insertion.
    std::unordered_map<std::string, std::size_t> firstByName_;
    TreeItemPtr root_;
    std::vector<QIcon> images_;
    std::vector<std::unique_ptr<Frame>> frames_;  // a stack: the back one is worked on
    std::optional<Opening> opening_;
    QTimer* batchTimer_ = nullptr;
};

// Label/value pairs; pairs with an empty value are left out.
std::string buildInfoText(const std::vector<std::pair<std::string, std::string>>& pairs, bool bracketed,
                          const std::string& separator);
std::pair<std::string, std::string> makeManufacturerInfo(const std::string& value);
// "first [second]", the form of a node's text with its details.
std::string labelled(const std::string& first, const std::string& second);

// The text a copy puts on the clipboard: the log list's rows when node is
// null; the sorted distinct names below node when namesOnly; else node and
// its descendants, indented two blanks per level.
std::string buildClipboardText(const CFastListCtrl* list, const CFastTreeCtrl* tree, const QTreeWidgetItem* node,
                               bool fullTree, bool namesOnly);
// Puts that text on the clipboard; an empty text leaves the clipboard empty.
void copyTreeToClipboard(const CFastListCtrl* list, const CFastTreeCtrl* tree, const QTreeWidgetItem* node,
                         bool fullTree, bool namesOnly);

}  // namespace kavrin
