/*
 * Shows a tree model in a QTreeWidget whose rows hold only an index into items_ and read
 * everything else from there. showRoot empties the tree, puts in the root and leaves a Frame for
 * its children; runBatches works through the frames, at once for the first batch and from a timer
 * for the rest, so a large tree does not block the window. Below that, a row's children are made
 * when it is opened. The model items carry an inserted flag, which sends an item met again to a
 * merge by name. The clipboard text is built from the model, not from the rows.
 */
#include "gui/shell/tree_ctrl.h"

#include <functional>
#include <set>

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QSignalBlocker>

#include "foundation/common/strings.h"
#include "gui/shell/bridges.h"
#include "gui/shell/ui_support.h"

namespace kavrin {

namespace {

// A node that reads its text, icon and tip from the model item on demand.
class FastTreeNode final : public QTreeWidgetItem {
public:
    // The item must already be in items_ at this index, which is why newNode appends it first. The
    // indicator is shown for an item with children although no child rows exist yet; without it
    // the user could not open the row and so have them made.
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
                return nameToQ(item->text);
            case Qt::DecorationRole:
                if (const QIcon* icon = tree_->image(item->image)) return *icon;
                return {};
            case Qt::ToolTipRole:
                if (item->tooltip.empty()) return {};
                return nameToQ(item->tooltip).left(CFastTreeCtrl::MaxTipLength);
            case Qt::UserRole:
                // getItemInfo reads this index back to get from a row to its model item.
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
    // A node whose children a show is still putting in gets them from the batches.
    connect(this, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* node) {
        // Opening a row again adds no second copy of its children: their inserted flag sends them
        // to the merge in insertItem.
        if (!isFrameNode(node)) expandItem(node);
    });
    batchTimer_ = new QTimer(this);
    batchTimer_->setSingleShot(true);
    // With no interval the next batch runs as soon as the event loop has dealt with what is
    // waiting, so input and painting get their turn between batches. runBatches starts the timer
    // again itself while work is left.
    batchTimer_->setInterval(0);
    connect(batchTimer_, &QTimer::timeout, this, [this] { runBatches(false); });
}

CFastTreeCtrl::~CFastTreeCtrl() { stopBatches(); }

// Rows still under the holder are deleted with it. Of those taken out into ready, the tree owns
// the ones before handed: with 500 ready and 200 handed, the last 300 are deleted here.
CFastTreeCtrl::Frame::~Frame() {
    // What was made and not handed to the tree is no row of it.
    for (qsizetype i = handed; i < ready.size(); ++i) delete ready[i];
}

bool CFastTreeCtrl::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip && showCutCellText(this, static_cast<QHelpEvent*>(event))) return true;
    return QTreeWidget::viewportEvent(event);
}

void CFastTreeCtrl::keyPressEvent(QKeyEvent* event) {
    if (!openContextMenuOnShiftF10(this, event)) QTreeWidget::keyPressEvent(event);
}

void CFastTreeCtrl::setImageList(std::vector<QIcon> images) { images_ = std::move(images); }

// Null for an index outside the list, which data() turns into a row without an icon. The pointer
// holds only until setImageList replaces the list.
const QIcon* CFastTreeCtrl::image(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= images_.size()) return nullptr;
    return &images_[static_cast<std::size_t>(index)];
}

QTreeWidgetItem* CFastTreeCtrl::setRoot(const TreeItemPtr& root) {
    root_ = root;
    return insertItem(root, nullptr);
}

// Sets the flag and records the item in one place, so deleteAllItems can find each item this tree
// has flagged. try_emplace keeps the first index of a name: with "a", "b", "a" at 0, 1 and 2, "a"
// stays at 0, and later merges go there.
QTreeWidgetItem* CFastTreeCtrl::newNode(const TreeItemPtr& item) {
    item->inserted = true;
    const std::size_t index = items_.size();
    items_.push_back(item);
    firstByName_.try_emplace(item->name, index);
    return new FastTreeNode(this, index);
}

// Returns the new row, or null when the item is null or was only merged. A merge adds just the
// children whose names are missing: if the first item has "a" and "b" and this one has "b" and
// "c", only "c" is appended.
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
    // Flagged as inserted, but no item of that name is in this tree, so there is nothing to merge
    // into.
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
            // Expanding the row of that name makes a row for the child just appended. If no row
            // under this parent has the name, the child is in the model alone until expandItem
            // next runs on its item's row.
            if (siblingItem && siblingItem->name == item->name) {
                expandItem(sibling);
                break;
            }
        }
    }
    return nullptr;
}

// Puts in the children from "from" up to but not including "to", so a batch can go on where the
// last one ended. The parent must not be null here, unlike in insertItem. The result belongs to
// the last child of the range and is null if that one was merged or null.
QTreeWidgetItem* CFastTreeCtrl::insertChildren(QTreeWidgetItem* parent, const std::vector<TreeItemPtr>& children,
                                               std::size_t from, std::size_t to) {
    QTreeWidgetItem* last = nullptr;
    // New children go in at once: one by one, the view lays itself out again
    // for each of tens of thousands of sets.
    QList<QTreeWidgetItem*> added;
    for (std::size_t i = from; i < to; ++i) {
        const auto& child = children[i];
        if (child && !child->inserted) {
            last = newNode(child);
            added.push_back(last);
            continue;
        }
        // The rows collected so far must be under the parent before insertItem runs, because its
        // merge looks for the matching row among the parent's children.
        if (!added.isEmpty()) {
            parent->addChildren(added);
            added.clear();
        }
        last = insertItem(child, parent);
    }
    if (!added.isEmpty()) parent->addChildren(added);
    return last;
}

// Makes the rows of one level below the node and does not open the node itself; callers do that
// with setRowExpanded.
QTreeWidgetItem* CFastTreeCtrl::expandItem(QTreeWidgetItem* node) {
    const auto item = getItemInfo(node);
    if (!item) return nullptr;
    // A copy: a merge may append to this item's children while they are walked.
    const auto children = item->children;
    QTreeWidgetItem* last = insertChildren(node, children, 0, children.size());
    if (!children.empty()) node->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    return last;
}

// Callers know the row number, so the index is built from it and no search among the siblings is
// needed.
void CFastTreeCtrl::setRowExpanded(const QModelIndex& parent, int row, bool open) {
    QTreeView::setExpanded(model()->index(row, 0, parent), open);
}

void CFastTreeCtrl::openChildren(QTreeWidgetItem* node, bool open, bool grandChildren) {
    if (!node) return;
    // While the tree is still being shown, what is left comes in as now asked.
    if (!frames_.empty() && root_) {
        // Starts over from the root with 2 levels for children and grandchildren, 1 for children
        // and 0 for all closed, whichever node was asked for. showRoot deletes the rows, node
        // among them, so node must not be used after this call.
        showRoot(root_, open ? (grandChildren ? 2 : 1) : 0);
        return;
    }
    // A new request replaces an opening still under way; otherwise its next batch would reopen
    // what is closed below.
    opening_.reset();
    if (open) {
        opening_ = Opening{node, grandChildren};
        runBatches(true);
        return;
    }
    // While a layout of the whole view is pending, the view only notes each
    // change; one by one, it would lay out every row below it each time.
    scheduleDelayedItemsLayout();
    const QSignalBlocker quiet(this);
    const QModelIndex parent = indexFromItem(node);
    // Closing makes no rows, so it is done in one go, not in batches. Without grandChildren their
    // open state is kept and shows again when the child is reopened.
    for (int i = 0; i < node->childCount(); ++i) {
        setRowExpanded(parent, i, false);
        if (!grandChildren) continue;
        const QModelIndex child = model()->index(i, 0, parent);
        for (int j = 0; j < node->child(i)->childCount(); ++j) setRowExpanded(child, j, false);
    }
}

// openLevels 0 shows the root's children closed, 1 opens them, and 2 opens their children as well.
// The tree must be emptied first: a root shown before still has its inserted flag and would be
// merged instead of getting a row. A null root leaves the tree empty and returns null.
QTreeWidgetItem* CFastTreeCtrl::showRoot(const TreeItemPtr& root, int openLevels) {
    deleteAllItems();
    QTreeWidgetItem* top = setRoot(root);
    if (!top) return nullptr;
    {
        // Its children come from the batches, not all at once from the view's signal.
        const QSignalBlocker quiet(this);
        top->setExpanded(true);
    }
    auto frame = std::make_unique<Frame>();
    frame->node = top;
    frame->levels = openLevels;
    frames_.push_back(std::move(frame));
    if (openLevels > 0) scrollToItem(top);
    runBatches(true);
    return top;
}

// Limits one batch: work goes on until the minimum of rows is done, and after that for as long as
// the time allows. With a time of 0 it ends at the minimum. For a minimum of 1000, the chunks are
// 256, 256, 256 and 232, then 64 between looks at the clock.
class CFastTreeCtrl::Budget {
public:
    Budget(std::size_t rows, std::chrono::milliseconds time) : minRows_(rows), time_(time) { clock_.start(); }
    void spend(std::size_t rows) { rows_ += rows; }
    bool left() const { return rows_ < minRows_ || clock_.elapsed() < time_.count(); }
    // Rows to do before the next look at the clock.
    std::size_t chunk() const { return rows_ < minRows_ ? std::min<std::size_t>(minRows_ - rows_, 256) : 64; }

private:
    std::size_t minRows_, rows_ = 0;
    std::chrono::milliseconds time_;
    QElapsedTimer clock_;
};

// Works on the last frame of frames_ and returns true when none is left. A frame first makes its
// rows under the holder, then hands them to the tree; made and handed record how far each step
// got, so the next batch resumes there.
bool CFastTreeCtrl::fillBatch(Budget& budget) {
    // While a layout of the whole view is pending, each change is only noted:
    // the view lays itself out once after the batch.
    scheduleDelayedItemsLayout();
    const QSignalBlocker quiet(this);
    while (!frames_.empty() && budget.left()) {
        Frame& frame = *frames_.back();
        if (!frame.holder) {
            if (const auto item = getItemInfo(frame.node)) frame.children = item->children;
            // A stand-alone parent for the new rows: insertItem finds their siblings under it just
            // as it would under the real node.
            frame.holder = std::make_unique<QTreeWidgetItem>();
        }
        // The children are made outside the tree, in the order and with the
        // merges of expandItem; in the tree, each one's own children would
        // cost a search for its row among all its siblings.
        if (!frame.allMade) {
            // With 600 children, 512 made and a chunk of 256, this stops at 600 and spends 88.
            const std::size_t to = std::min(frame.children.size(), frame.made + budget.chunk());
            insertChildren(frame.holder.get(), frame.children, frame.made, to);
            budget.spend(to - frame.made);
            frame.made = to;
            if (frame.made < frame.children.size()) continue;
            frame.allMade = true;
            // ready can be shorter than children, as a null or merged child makes no row.
            frame.ready = frame.holder->takeChildren();
            if (!frame.children.empty()) frame.node->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
        }
        // Handed over a batch at a time, each opened with what it holds as
        // far as the levels ask; a node whose children open too (a list of a
        // collection) gets a frame of its own, the first one first.
        QList<QTreeWidgetItem*> batch;
        // All rows go over at once here, because the frames pushed below are made from this batch
        // alone; a child left out of it would never get its own children from a frame.
        if (frame.levels >= 2) {
            batch = frame.ready.mid(frame.handed);
            budget.spend(static_cast<std::size_t>(batch.size()));
        } else {
            while (frame.handed + batch.size() < frame.ready.size() && budget.left()) {
                for (std::size_t n = budget.chunk(); n > 0 && frame.handed + batch.size() < frame.ready.size(); --n) {
                    QTreeWidgetItem* child = frame.ready[frame.handed + batch.size()];
                    if (frame.levels == 1) {
                        // The child's own rows are made before it enters the tree, and they count
                        // too: a child with 30 of them spends 31.
                        expandItem(child);
                        budget.spend(static_cast<std::size_t>(child->childCount()));
                    }
                    budget.spend(1);
                    batch.push_back(child);
                }
            }
        }
        const QModelIndex parent = indexFromItem(frame.node);
        // Taken before the rows are added, as it gives their position: with 200 rows present, the
        // first of the batch is row 200.
        const int first = frame.node->childCount();
        frame.handed += batch.size();
        frame.node->addChildren(batch);
        if (frame.levels >= 1)
            for (int k = 0; k < batch.size(); ++k) setRowExpanded(parent, first + k, true);
        if (frame.handed < frame.ready.size()) continue;
        // Copied out because pop_back destroys the frame that the reference points to.
        const int levels = frame.levels;
        frames_.pop_back();
        if (levels < 2) continue;
        // The last frame is worked on first, so the children are pushed backwards: for A, B, C the
        // order is C, B, A, and A is filled next.
        for (auto child = batch.rbegin(); child != batch.rend(); ++child) {
            auto next = std::make_unique<Frame>();
            next->node = *child;
            next->levels = levels - 1;
            frames_.push_back(std::move(next));
        }
    }
    return frames_.empty();
}

// Opens the children of a node already in the tree, and their children if asked, resuming from the
// position kept in opening_. Returns true once the last child is done.
bool CFastTreeCtrl::openBatch(Budget& budget) {
    scheduleDelayedItemsLayout();
    // The children are inserted here; the view's own signal would insert them again.
    const QSignalBlocker quiet(this);
    Opening& at = *opening_;
    const QModelIndex parent = indexFromItem(at.node);
    auto open = [&](QTreeWidgetItem* child, const QModelIndex& childParent, int row) {
        const int before = child->childCount();
        expandItem(child);
        // Only rows made by this call are counted, plus one for the opening; a child filled
        // earlier costs just 1.
        budget.spend(1 + static_cast<std::size_t>(child->childCount() - before));
        setRowExpanded(childParent, row, true);
    };
    while (at.child < at.node->childCount() && budget.left()) {
        QTreeWidgetItem* child = at.node->child(at.child);
        // -1 marks a child not opened yet; from 0 on, grandChild is the next grandchild to open.
        if (at.grandChild < 0) {
            open(child, parent, at.child);
            at.grandChild = 0;
        }
        if (at.grandChildren) {
            const QModelIndex childIndex = model()->index(at.child, 0, parent);
            for (; at.grandChild < child->childCount() && budget.left(); ++at.grandChild)
                open(child->child(at.grandChild), childIndex, at.grandChild);
            // The budget ran out within this child, so its position is kept. Stopped after 20 of
            // 50 grandchildren, the next batch skips opening the child and goes on with number 20.
            if (at.grandChild < child->childCount()) break;
        }
        ++at.child;
        at.grandChild = -1;
    }
    return at.child >= at.node->childCount();
}

void CFastTreeCtrl::runBatches(bool first) {
    // The minimum is raised to 1 so that a batch gets something done even if batchRows is 0. The
    // first batch gets no extra time, so the call that started it returns quickly with its first
    // rows in place.
    Budget budget(std::max<std::size_t>(batchRows, 1), first ? std::chrono::milliseconds(0) : batchTime);
    const bool done = !frames_.empty() ? fillBatch(budget) : opening_ ? openBatch(budget) : true;
    if (done)
        stopBatches();
    else
        batchTimer_->start();
}

// True while a frame is still filling the node. The itemExpanded handler asks this, so that
// opening such a row does not make its children a second time beside the batches.
bool CFastTreeCtrl::isFrameNode(const QTreeWidgetItem* node) const {
    return std::any_of(frames_.begin(), frames_.end(), [node](const auto& frame) { return frame->node == node; });
}

// Dropping the frames also deletes the rows they made but had not handed over.
void CFastTreeCtrl::stopBatches() {
    if (batchTimer_) batchTimer_->stop();
    frames_.clear();
    opening_.reset();
}

TreeItemPtr CFastTreeCtrl::getItemInfo(const QTreeWidgetItem* node) const {
    // Only FastTreeNode rows carry an index; a plain item such as a frame's holder has another
    // type and gives null.
    if (!node || node->type() != QTreeWidgetItem::UserType) return nullptr;
    bool ok = false;
    const auto index = node->data(0, Qt::UserRole).toULongLong(&ok);
    return ok ? getInfoAt(static_cast<std::size_t>(index)) : nullptr;
}

TreeItemPtr CFastTreeCtrl::getInfoAt(std::size_t index) const {
    return index < items_.size() ? items_[index] : nullptr;
}

void CFastTreeCtrl::deleteAllItems() {
    // Must come before clear(): the frames and opening_ point to rows that clear() deletes, and a
    // later batch would use them.
    stopBatches();
    setUpdatesEnabled(false);
    clear();
    // A page may show the same items again (the switches that only arrange them).
    for (const auto& item : items_) item->inserted = false;
    items_.clear();
    firstByName_.clear();
    setUpdatesEnabled(true);
    viewport()->update();
}

// Pairs with an empty value are left out along with their separator. With ", " as separator,
// "year: " with "1990", "by: " with nothing and "rom: " with "x" give "year: 1990, rom: x", or
// "[year: 1990], [rom: x]" when bracketed.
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

// Without a node the text is the log list, one line per row with three columns parted by tabs.
// With a node it comes from the model below it, so children whose rows were never made are
// included. A node without a model item gives an empty text.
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
        // The set sorts the names and drops repeats, so their order in the tree is lost.
        std::set<std::string> names;
        std::function<void(const TreeItemPtr&)> collect = [&](const TreeItemPtr& item) {
            if (!item->name.empty()) names.insert(escapeControlCharacters(item->name));
            for (const auto& child : item->children) collect(child);
        };
        collect(start);
        for (const auto& name : names) text += name + "\n";
        return text;
    }
    std::function<void(const TreeItemPtr&, std::size_t)> append = [&](const TreeItemPtr& item, std::size_t depth) {
        // An item with children is set off by an empty line, except at the very start. A root with
        // a leaf "a" and a group "g" holding "b" gives root, a, an empty line, g, b, indented by
        // 0, 2, 2 and 4 spaces.
        const bool opensBlock = !item->children.empty() || (item == start && fullTree);
        if (!text.empty() && opensBlock) text += "\n";
        text += std::string(2 * depth, ' ') + escapeControlCharacters(item->text) + "\n";
        for (const auto& child : item->children) append(child, depth + 1);
    };
    append(start, 0);
    return text;
}

void copyTreeToClipboard(const CFastListCtrl* list, const CFastTreeCtrl* tree, const QTreeWidgetItem* node,
                         bool fullTree, bool namesOnly) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return;
    // Cleared before the text is built, so a copy that yields nothing leaves the clipboard empty
    // and not with its former content.
    clipboard->clear();
    const std::string text = buildClipboardText(list, tree, node, fullTree, namesOnly);
    if (!text.empty()) clipboard->setText(toQ(text));
}

}  // namespace kavrin
