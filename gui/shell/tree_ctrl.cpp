#include "gui/shell/tree_ctrl.h"

#include <functional>
#include <set>

#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QSignalBlocker>

#include "gui/shell/bridges.h"
#include "gui/shell/ui_support.h"

namespace kavrin {

namespace {

// A node that reads its text, icon and tip from the model item on demand.
class FastTreeNode final : public QTreeWidgetItem {
public:
    FastTreeNode(CFastTreeCtrl* tree, std::size_t index) : QTreeWidgetItem(UserType), tree_(tree), index_(index) {
        const auto item = tree->getInfoAt(index);
        setChildIndicatorPolicy(item && !item->children.empty() ? ShowIndicator : DontShowIndicatorWhenChildless);
    }

    QVariant data(int column, int role) const override {
        if (column != 0) return {};
        const auto item = tree_->getInfoAt(index_);
        if (!item) return {};
        switch (role) {
            case Qt::DisplayRole:
                return toQ(item->text);
            case Qt::DecorationRole:
                if (const QIcon* icon = tree_->image(item->image)) return *icon;
                return {};
            case Qt::ToolTipRole:
                if (item->tooltip.empty()) return {};
                return toQ(item->tooltip).left(CFastTreeCtrl::MaxTipLength);
            case Qt::UserRole:
                return static_cast<qulonglong>(index_);
            default:
                return QTreeWidgetItem::data(column, role);
        }
    }

private:
    CFastTreeCtrl* tree_;
    std::size_t index_;
};

}  // namespace

TreeItemPtr makeTreeItemInfo() { return std::make_shared<TreeItemInfo>(); }

TreeItemPtr makeNode(int image, std::string text, std::string name) {
    auto item = makeTreeItemInfo();
    item->image = image;
    item->text = std::move(text);
    item->name = std::move(name);
    return item;
}

CFastTreeCtrl::CFastTreeCtrl(QWidget* parent) : QTreeWidget(parent) {
    setHeaderHidden(true);
    setColumnCount(1);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // Long rows widen the column, and the tree scrolls sideways to them.
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    connect(this, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* node) { expandItem(node); });
}

bool CFastTreeCtrl::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip && showCutCellText(this, static_cast<QHelpEvent*>(event))) return true;
    return QTreeWidget::viewportEvent(event);
}

void CFastTreeCtrl::keyPressEvent(QKeyEvent* event) {
    if (!openContextMenuOnShiftF10(this, event)) QTreeWidget::keyPressEvent(event);
}

void CFastTreeCtrl::setImageList(std::vector<QIcon> images) { images_ = std::move(images); }

const QIcon* CFastTreeCtrl::image(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= images_.size()) return nullptr;
    return &images_[static_cast<std::size_t>(index)];
}

QTreeWidgetItem* CFastTreeCtrl::setRoot(const TreeItemPtr& root) {
    root_ = root;
    return insertItem(root, nullptr);
}

QTreeWidgetItem* CFastTreeCtrl::newNode(const TreeItemPtr& item) {
    item->inserted = true;
    const std::size_t index = items_.size();
    items_.push_back(item);
    firstByName_.try_emplace(item->name, index);
    return new FastTreeNode(this, index);
}

QTreeWidgetItem* CFastTreeCtrl::insertItem(const TreeItemPtr& item, QTreeWidgetItem* parent) {
    if (!item) return nullptr;
    if (!item->inserted) {
        auto* node = newNode(item);
        if (parent)
            parent->addChild(node);
        else
            addTopLevelItem(node);
        return node;
    }

    // Inserted before: merge its children into the first item of its name.
    auto first = firstByName_.find(item->name);
    if (first == firstByName_.end()) return nullptr;
    const TreeItemPtr& found = items_[first->second];
    for (const auto& child : std::vector<TreeItemPtr>(item->children)) {
        bool known = false;
        for (const auto& existing : found->children)
            if (existing->name == child->name) {
                known = true;
                break;
            }
        if (known) continue;
        found->children.push_back(child);
        const int count = parent ? parent->childCount() : topLevelItemCount();
        for (int i = 0; i < count; ++i) {
            QTreeWidgetItem* sibling = parent ? parent->child(i) : topLevelItem(i);
            const auto siblingItem = getItemInfo(sibling);
            if (siblingItem && siblingItem->name == item->name) {
                expandItem(sibling);
                break;
            }
        }
    }
    return nullptr;
}

QTreeWidgetItem* CFastTreeCtrl::expandItem(QTreeWidgetItem* node) {
    const auto item = getItemInfo(node);
    if (!item) return nullptr;
    QTreeWidgetItem* last = nullptr;
    // A copy: a merge may append to this item's children while they are walked.
    const auto children = item->children;
    // New children go in at once: one by one, the view lays itself out again
    // for each of tens of thousands of sets.
    QList<QTreeWidgetItem*> added;
    for (const auto& child : children) {
        if (child && !child->inserted) {
            last = newNode(child);
            added.push_back(last);
            continue;
        }
        if (!added.isEmpty()) {
            node->addChildren(added);
            added.clear();
        }
        last = insertItem(child, node);
    }
    if (!added.isEmpty()) node->addChildren(added);
    if (!children.empty()) node->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    return last;
}

void CFastTreeCtrl::openChildren(QTreeWidgetItem* node, bool open, bool grandChildren) {
    // While a layout of the whole view is pending, the view only notes each
    // change; one by one, it would lay out every row below it each time.
    scheduleDelayedItemsLayout();
    // The children are inserted here; the view's own signal would insert them again.
    const QSignalBlocker quiet(this);
    auto set = [&](QTreeWidgetItem* child) {
        if (open) expandItem(child);
        child->setExpanded(open);
    };
    for (int i = 0; i < node->childCount(); ++i) {
        QTreeWidgetItem* child = node->child(i);
        set(child);
        if (grandChildren)
            for (int j = 0; j < child->childCount(); ++j) set(child->child(j));
    }
}

TreeItemPtr CFastTreeCtrl::getItemInfo(const QTreeWidgetItem* node) const {
    if (!node || node->type() != QTreeWidgetItem::UserType) return nullptr;
    bool ok = false;
    const auto index = node->data(0, Qt::UserRole).toULongLong(&ok);
    return ok ? getInfoAt(static_cast<std::size_t>(index)) : nullptr;
}

TreeItemPtr CFastTreeCtrl::getInfoAt(std::size_t index) const {
    return index < items_.size() ? items_[index] : nullptr;
}

void CFastTreeCtrl::deleteAllItems() {
    setUpdatesEnabled(false);
    clear();
    // A page may show the same items again (the switches that only arrange them).
    for (const auto& item : items_) item->inserted = false;
    items_.clear();
    firstByName_.clear();
    setUpdatesEnabled(true);
    viewport()->update();
}

std::string buildInfoText(const std::vector<std::pair<std::string, std::string>>& pairs, bool bracketed,
                          const std::string& separator) {
    std::string text;
    bool first = true;
    for (const auto& [label, value] : pairs) {
        if (value.empty()) continue;
        if (!first) text += separator;
        first = false;
        text += bracketed ? "[" + label + value + "]" : label + value;
    }
    return text;
}

std::pair<std::string, std::string> makeManufacturerInfo(const std::string& value) {
    return {"manufacturer: ", value};
}

std::string labelled(const std::string& first, const std::string& second) { return first + " [" + second + "]"; }

std::string buildClipboardText(const CFastListCtrl* list, const CFastTreeCtrl* tree, const QTreeWidgetItem* node,
                               bool fullTree, bool namesOnly) {
    std::string text;
    if (!node) {
        if (!list) return text;
        for (int row = 0; row < list->topLevelItemCount(); ++row) {
            const QTreeWidgetItem* item = list->topLevelItem(row);
            text += fromQ(item->text(0)) + "\t" + fromQ(item->text(1)) + "\t" + fromQ(item->text(2)) + "\n";
        }
        return text;
    }
    const TreeItemPtr start = tree ? tree->getItemInfo(node) : nullptr;
    if (!start) return text;
    if (namesOnly) {
        std::set<std::string> names;
        std::function<void(const TreeItemPtr&)> collect = [&](const TreeItemPtr& item) {
            if (!item->name.empty()) names.insert(item->name);
            for (const auto& child : item->children) collect(child);
        };
        collect(start);
        for (const auto& name : names) text += name + "\n";
        return text;
    }
    std::function<void(const TreeItemPtr&, std::size_t)> append = [&](const TreeItemPtr& item, std::size_t depth) {
        const bool opensBlock = !item->children.empty() || (item == start && fullTree);
        if (!text.empty() && opensBlock) text += "\n";
        text += std::string(2 * depth, ' ') + item->text + "\n";
        for (const auto& child : item->children) append(child, depth + 1);
    };
    append(start, 0);
    return text;
}

void copyTreeToClipboard(const CFastListCtrl* list, const CFastTreeCtrl* tree, const QTreeWidgetItem* node,
                         bool fullTree, bool namesOnly) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return;
    clipboard->clear();
    const std::string text = buildClipboardText(list, tree, node, fullTree, namesOnly);
    if (!text.empty()) clipboard->setText(toQ(text));
}

}  // namespace kavrin
