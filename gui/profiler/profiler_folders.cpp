// The Profiler's changes of the library's folders and profiles: delete, move by dragging, rename and create.
// Each acts on the library file or folder first, then on its companion paths, then on the maps and the tree.
#include <QApplication>
#include <QColor>
#include <QDrag>
#include <QDragMoveEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QTreeWidgetItem>
#include <QTreeWidgetItemIterator>
#include <algorithm>
#include <functional>

#include "foundation/common/strings.h"
#include "foundation/files/folder_removal.h"
#include "foundation/files/user_files.h"
#include "foundation/settings/settings.h"
#include "gui/profiler/profiler_page.h"
#include "gui/shell/ui_support.h"

namespace fs = std::filesystem;

namespace kavrin {

namespace {

// A key equal to folderKey or lying below it.
bool keyAtOrBelow(const std::string& key, const std::string& folderKey) {
    // The '/' test keeps siblings apart: "a/bc" starts with "a/b", but its character at index 3 is
    // 'c', so it is not below "a/b". With an empty folderKey a key such as "a" fails the test as
    // well, so the root's key matches just itself.
    return key == folderKey || (key.size() > folderKey.size() && key.starts_with(folderKey) && key[folderKey.size()] == '/');
}

// "a/b/c" gives "a/b". A key without a slash gives the empty key, which stands for the library's
// root in the maps.
std::string parentKeyOf(const std::string& key) {
    const auto slash = key.rfind('/');
    return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

// The info whose child names the folder id, searched depth first.
TreeItemPtr parentInfoOf(const TreeItemPtr& start, const std::string& id) {
    if (!start) return nullptr;
    for (const auto& child : start->children) {
        // The match is made on the child but the info above it is returned, because callers need
        // the children list to erase from. The start info itself is not compared.
        if (child->name == id) return start;
        if (auto found = parentInfoOf(child, id)) return found;
    }
    return nullptr;
}

// The number of files below a folder (or 1 for a file) and their bytes.
std::pair<std::uintmax_t, std::uintmax_t> contentSize(const fs::path& path) {
    // This overload of file_size throws on an error, as does the iterator below, so the caller has
    // to catch filesystem_error.
    if (!fs::is_directory(path)) return {1, fs::file_size(path)};
    std::pair<std::uintmax_t, std::uintmax_t> total{0, 0};
    // Only regular files count. Two trees that differ just in empty folders give the same pair.
    for (const auto& entry : fs::recursive_directory_iterator(path))
        if (entry.is_regular_file()) total = {total.first + 1, total.second + entry.file_size()};
    return total;
}

// Moves a file or folder without replacing anything at the new name; to
// another file system by a copy, and the old one is removed only once the
// copy holds as many files and bytes.
bool moveNoReplace(const fs::path& from, const fs::path& to, std::error_code& ec) {
    // The plain rename is tried first, and only a cross-device error leads on to the copy. Any
    // other error, such as a taken name, is handed back with the source untouched.
    if (renameNoReplace(from, to, ec)) return true;
    if (ec != std::errc::cross_device_link) return false;
    // The source's state is read before the copy starts, so that the removal at the end is given
    // what was there then and not what may have been written since.
    const AsRead read{stateOfLinkItself(from), std::nullopt};
    // A folder goes file by file, each as it was before the copy.
    const bool folder = fs::is_directory(fs::symlink_status(from, ec));
    // The folder test above looks at the link itself, so a link to a folder takes the single-file
    // way and its target's contents are not listed.
    const auto readFolder = folder ? folderAsItStands(from) : BackedUpFolder{};
    if (!copyFileIntoPlace(from, to, ec)) return false;
    try {
        // Both numbers have to agree: 3 files with 500 bytes against 3 files with 480 bytes is a
        // mismatch and ends with io_error, before anything is removed from the source.
        if (contentSize(from) != contentSize(to)) {
            ec = std::make_error_code(std::errc::io_error);
            return false;
        }
    } catch (const fs::filesystem_error& error) {
        // contentSize reports its errors by throwing, while callers of this function expect them
        // in ec, so the exception is turned into a code here.
        ec = error.code();
        return false;
    }
    // What goes is what was copied.
    const bool failed = folder ? !whyFolderStays(removeBackedUpFolder(from, readFolder)).empty()
                               : removeUserFile(from, read).failed();
    if (failed) ec = std::make_error_code(std::errc::io_error);
    return !failed;
}

// Moves a library file or folder without replacing anything (throws when it
// can't), then carries its companion paths that exist to their new places
// (their folders made first); a companion whose new place is taken stays
// where it is, logged as "can't <action> ...".
void moveWithCompanions(const fs::path& from, const fs::path& to,
                        const std::vector<std::pair<fs::path, fs::path>>& companions, const Logger& logger,
                        const char* action) {
    std::error_code ec;
    // The library path goes first. When it can't be moved the exception leaves before any
    // companion is touched, so settings and results stay beside the old name.
    if (!moveNoReplace(from, to, ec)) throw fs::filesystem_error("rename", from, to, ec);
    for (const auto& [companionFrom, companionTo] : companions) {
        // The link itself is asked for, so a companion that is a dangling link still counts as
        // existing and is moved.
        if (!fs::exists(fs::symlink_status(companionFrom, ec))) continue;
        // One error code serves both steps: when the folders can't be made the move is skipped,
        // and the same log line reports the reason. A failure is only logged, since the library
        // path has already moved by now.
        fs::create_directories(companionTo.parent_path(), ec);
        if (!ec) moveNoReplace(companionFrom, companionTo, ec);
        if (ec)
            logger->trace("can't {} {} to {} due to {}", action, pathText(companionFrom), pathText(companionTo),
                          ec.message());
    }
}

// The key of the folder a tree item stands for; false for an item that is no
// folder yet (a new one whose name is being typed) or an unknown one.
bool folderKeyOf(const ProfilerUIDlg& page, const QTreeWidgetItem* item, std::string& key) {
    const TreeItemPtr info = item ? page.tree_->getItemInfo(item) : nullptr;
    // The root has an empty name too, but no parent, so it passes and gets the empty key. Without
    // this test folderKeyOfItem would take a missing or still unnamed item for the root, and a
    // drop on it would land at the top of the library.
    if (!info || (info->name.empty() && item->parent())) return false;
    return page.folderKeyOfItem(item, key);
}

// Takes a new folder item that did not become a folder out of the tree.
void dropNewItem(ProfilerUIDlg& page, QTreeWidgetItem* item) {
    const TreeItemPtr info = page.tree_->getItemInfo(item);
    // An item that already has an id, or the root, is left alone. Callers can therefore use this
    // on failure paths shared by renaming and creating: a failed rename keeps its item.
    if (!info || !info->name.empty() || !item->parent()) return;
    // The info leaves its parent's children before the node is deleted, or the list would still
    // hold a folder that was not made. The caller's item pointer is invalid afterwards.
    if (const TreeItemPtr parent = page.tree_->getItemInfo(item->parent())) std::erase(parent->children, info);
    delete item;
}

// Drags within the page: started by a mouse drag on a selected profile row
// or a tree item, dropped on a folder of the tree. Drags of other kinds (files
// from a file manager) are left to the page's own file drops.
class DragDropFilter final : public QObject {
public:
    // The page is the filter's QObject parent, so the filter is deleted with it and needs no other
    // owner.
    explicit DragDropFilter(ProfilerUIDlg* page) : QObject(page), page_(page) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Drops are taken by the tree alone; the list only starts drags. (Asked
        // only for these events: others still come while the page is destroyed.)
        auto onTree = [&] { return watched == page_->tree_->viewport(); };
        switch (event->type()) {
            case QEvent::MouseButtonPress: {
                const auto* mouse = static_cast<QMouseEvent*>(event);
                // A left press only marks where a drag may begin, and a press of another button
                // clears the mark. Returning false below lets the widget still handle the click,
                // for example to select a row.
                pressedIn_ = mouse->button() == Qt::LeftButton ? watched : nullptr;
                pressedAt_ = mouse->position().toPoint();
                return false;
            }
            case QEvent::MouseButtonRelease:
                pressedIn_ = nullptr;
                return false;
            case QEvent::MouseMove:
                return startDrag(watched, static_cast<QMouseEvent*>(event));
            case QEvent::DragEnter:
            case QEvent::DragMove: {
                auto* drag = static_cast<QDragMoveEvent*>(event);
                // Both conditions are needed: the filter also sits on the list's viewport, and the
                // tree's viewport also receives drags of other formats, which pass on unhandled.
                if (!onTree() || !drag->mimeData()->hasFormat(ProfilerUIDlg::DragMimeType)) return false;
                // An enter is always followed by a move, which decides.
                if (event->type() == QEvent::DragEnter || page_->onDragMove(drag->position().toPoint()))
                    drag->acceptProposedAction();
                else
                    drag->ignore();
                return true;
            }
            case QEvent::DragLeave:
                if (onTree()) page_->showDropHighlight(nullptr);
                return false;
            case QEvent::Drop: {
                auto* drop = static_cast<QDropEvent*>(event);
                // As with moves, a drop that is not this page's own format goes on to the other
                // handlers. Returning true at the end keeps the tree widget from handling the same
                // drop itself.
                if (!onTree() || !drop->mimeData()->hasFormat(ProfilerUIDlg::DragMimeType)) return false;
                drop->acceptProposedAction();
                page_->onDrop(drop->position().toPoint());
                return true;
            }
            default:
                return false;
        }
    }

private:
    bool startDrag(QObject* watched, const QMouseEvent* mouse) {
        // The moves must come to the viewport that got the press, with the left button still down.
        // While a library change is running no drag starts at all.
        if (pressedIn_ != watched || !(mouse->buttons() & Qt::LeftButton) || page_->running) return false;
        // The distance is the sum of both axes. With a start distance of 10, a press at (50, 50)
        // and a move to (54, 55) gives 9 and is still a click.
        if ((mouse->position().toPoint() - pressedAt_).manhattanLength() < QApplication::startDragDistance())
            return false;
        // The mark is cleared before the drag runs, so later moves of the same press can't start a
        // second one.
        pressedIn_ = nullptr;
        if (watched == page_->profiles_->viewport()) {
            // Only selected rows are dragged; elsewhere the mouse selects.
            const QTreeWidgetItem* row = page_->profiles_->itemAt(pressedAt_);
            if (!row || !row->isSelected()) return false;
            page_->onListBeginDrag();
        } else {
            // The item is looked up where the button went down, not where the mouse is now, which
            // may already be over a neighbouring item.
            QTreeWidgetItem* item = page_->tree_->itemAt(pressedAt_);
            if (!item) return false;
            page_->onTreeBeginDrag(item);
        }
        auto* drag = new QDrag(watched);
        auto* data = new QMimeData;
        // The format has no content. It only marks the drag as the page's own; what is being
        // dragged is kept in dragMode and dragSource.
        data->setData(ProfilerUIDlg::DragMimeType, QByteArray());
        drag->setMimeData(data);
        // This call returns only when the drag is over. Until then the drag events arrive in
        // eventFilter, so onDragMove and onDrop run inside it and the state set by the begin
        // methods must be complete before.
        drag->exec(Qt::MoveAction);
        // A drag that ended anywhere but on a folder leaves no state behind.
        page_->showDropHighlight(nullptr);
        page_->dragMode = -1;
        page_->dragSource = nullptr;
        page_->dropTarget = nullptr;
        return true;
    }

    ProfilerUIDlg* page_;
    QObject* pressedIn_ = nullptr;
    QPoint pressedAt_;
};

}  // namespace

void ProfilerUIDlg::installDragAndDrop() {
    // One filter serves both views and tells them apart by the watched viewport. The viewports are
    // watched because mouse and drag events of a scroll area arrive there and not at the widget
    // around them.
    auto* filter = new DragDropFilter(this);
    tree_->viewport()->setAcceptDrops(true);
    tree_->viewport()->installEventFilter(filter);
    profiles_->viewport()->installEventFilter(filter);
}

// Brings the maps and entry paths in line after a folder has moved on disk from one key to
// another. Ids stay the same, so tree items remain valid; only keys and paths change. It touches
// no file, so it must follow a successful move.
void ProfilerUIDlg::rekeyFolder(const std::string& from, const std::string& to) {
    struct Change {
        std::string id, oldKey, newKey;
    };
    // The changes are collected first, because the loops below erase from and insert into the very
    // map that is searched here.
    std::vector<Change> changes;
    // The part after the old key is kept: from "a" to "b/a" turns "a" into "b/a" and "a/x.dat"
    // into "b/a/x.dat".
    for (const auto& [key, id] : idByKey)
        if (keyAtOrBelow(key, from)) changes.push_back({id, key, to + key.substr(from.size())});
    std::vector<std::pair<std::string, std::vector<std::string>>> lists;
    for (const auto& change : changes) {
        if (auto entry = entryById.find(change.id); entry != entryById.end())
            entry->second->path = datfilesRoot / change.newKey;
        if (auto key = keyById.find(change.id); key != keyById.end()) key->second = change.newKey;
        idByKey.erase(change.oldKey);
        // Lists are taken out under the old keys and put back only after this loop, so a new key
        // can't be erased as an old one by a later change. Their contents are ids and need no
        // change.
        if (auto list = folderContents.find(change.oldKey); list != folderContents.end()) {
            lists.emplace_back(change.newKey, std::move(list->second));
            folderContents.erase(list);
        }
    }
    for (const auto& change : changes) idByKey[change.newKey] = change.id;
    for (auto& [key, list] : lists) folderContents[key] = std::move(list);
    // The folder shown in the list may be the moved one or lie below it, so its remembered key has
    // to follow.
    if (keyAtOrBelow(shownFolderKey, from)) shownFolderKey = to + shownFolderKey.substr(from.size());
    // The cache is written in this order, folders before their contents.
    std::sort(entries.begin(), entries.end(), entryPathLess);
}

// Searches the nodes that exist, so the result is null for a folder whose parent was not expanded
// yet. An empty id would match the root, which comes first in the walk.
QTreeWidgetItem* ProfilerUIDlg::folderItemOf(const std::string& id) const {
    for (QTreeWidgetItemIterator it(tree_); *it; ++it)
        if (const TreeItemPtr info = tree_->getItemInfo(*it); info && info->name == id) return *it;
    return nullptr;
}

void ProfilerUIDlg::removeFolderItem(const std::string& id) {
    // The root's info has an empty id, so without this test folderItemOf would return the root and
    // the whole tree would be deleted.
    if (id.empty()) return;
    // The info is erased even when the folder has no node yet, or expanding its parent later would
    // show it again. Deleting a null node below does nothing.
    if (const TreeItemPtr parent = parentInfoOf(tree_->root(), id))
        std::erase_if(parent->children, [&](const TreeItemPtr& child) { return child->name == id; });
    delete folderItemOf(id);
}

// Compares whole file names, letter case included, with the entries known for the target folder
// and not with the disk. A file the maps don't know is caught later by the move, which replaces
// nothing.
bool ProfilerUIDlg::profileNameClash(const QTreeWidgetItem* target) const {
    std::string key;
    if (!target || !folderKeyOfItem(target, key)) return false;
    const auto list = folderContents.find(key);
    if (list == folderContents.end()) return false;
    std::set<std::string> names;
    for (const auto& id : list->second)
        if (auto entry = entryById.find(id); entry != entryById.end()) names.insert(entry->second->path.filename().string());
    for (const auto& profile : getSelectedProfiles())
        if (names.count(profile->path.filename().string())) return true;
    return false;
}

bool ProfilerUIDlg::folderNameClash(const QTreeWidgetItem* dragged, const QTreeWidgetItem* target) const {
    const TreeItemPtr draggedInfo = dragged ? tree_->getItemInfo(dragged) : nullptr;
    const TreeItemPtr targetInfo = target ? tree_->getItemInfo(target) : nullptr;
    if (!draggedInfo || !targetInfo) return false;
    // The root has no entry, so dragging it gives no clash here; other tests keep it from being
    // moved.
    const auto folder = entryById.find(draggedInfo->name);
    if (folder == entryById.end()) return false;
    // The item infos, not the tree's nodes: a folder never expanded has no nodes yet.
    for (const auto& child : targetInfo->children) {
        // The names on disk are compared, taken from the entries' paths, and not the texts shown
        // in the tree. A child without an entry is passed over.
        const auto entry = entryById.find(child->name);
        if (entry != entryById.end() && entry->second->path.filename() == folder->second->path.filename()) return true;
    }
    return false;
}

// Works in two separate ways: with deleteFolder the folder and all below it go and the profiles
// are ignored; otherwise just the profiles go and folder only tells which list to show afterwards.
// Maps change only for what was really removed.
void ProfilerUIDlg::deleteEntries(const DirFilePtr& folder, const std::vector<DirFilePtr>& profiles, bool deleteFolder) {
    auto& boxes = *uiServices().messageBoxes;
    if (deleteFolder) {
        // The root has no entry and is never deleted.
        if (!folder) return;
        const std::string shown = removeLongPathPrefix(pathText(folder->path));
        // What the user agrees to is what the folder holds as the question
        // is asked: what is put there meanwhile stays.
        // The same for its companions (its settings and results), folders too.
        const auto read = folderAsItStands(folder->path);
        // A companion that is not a folder is paired with an empty record, and this decides
        // further down which kind of removal it gets.
        std::vector<std::pair<fs::path, BackedUpFolder>> companions;
        std::error_code ec;
        try {
            for (const auto& companion : companionPaths(folder->path))
                companions.emplace_back(companion, fs::is_directory(fs::symlink_status(companion, ec))
                                                       ? folderAsItStands(companion)
                                                       : BackedUpFolder{});
        } catch (const fs::filesystem_error& error) {
            // An error while reading companions does not stop the deletion. Those collected before
            // the error are still removed along with the folder.
            logger_->trace("error while removing {} due to {}", shown, error.code().message());
        }
        if (!boxes.askYesNo("kavrinUI", "Do you really want to delete '" + shown + "' and all its subfolders?")) return;
        try {
            // When something in the folder has to stay, the method ends here: companions, tree and
            // maps are left as they were, since the folder still exists.
            if (const auto stays = whyFolderStays(removeBackedUpFolder(folder->path, read)); !stays.empty()) {
                logger_->error("error while removing {} due to {}", shown, stays);
                return;
            }
            logger_->info("removed {}", shown);
            for (const auto& [companion, asRead] : companions) {
                const auto stays = asRead.state ? whyFolderStays(removeBackedUpFolder(companion, asRead))
                                                : removeUserFile(companion, {}).reason;
                if (!stays.empty()) logger_->trace("error while removing {} due to {}", pathText(companion), stays);
            }
            removeFolderItem(folder->id);
            const auto found = keyById.find(folder->id);
            if (found == keyById.end()) return;
            const std::string folderKey = found->second;
            std::vector<std::string> keys;
            std::set<std::string> ids;
            std::set<fs::path> paths;
            // Everything at or below the key is gathered before anything is erased. The paths must
            // be read now, because they come from entryById, which loses these ids below.
            for (const auto& [key, id] : idByKey) {
                if (!keyAtOrBelow(key, folderKey)) continue;
                keys.push_back(key);
                ids.insert(id);
                if (auto entry = entryById.find(id); entry != entryById.end()) paths.insert(entry->second->path);
            }
            // The records stay in entries and only lose their cached mark. They are matched by
            // path, as the ids are about to leave the maps.
            for (const auto& entry : entries)
                if (paths.count(entry->path)) entry->cached = false;
            for (const auto& id : ids) {
                entryById.erase(id);
                keyById.erase(id);
            }
            for (const auto& key : keys) {
                idByKey.erase(key);
                folderContents.erase(key);
            }
        } catch (const fs::filesystem_error& error) {
            logger_->error("error while removing {} due to {}", shown, error.code().message());
        }
        return;
    }

    if (profiles.empty()) return;
    const std::string question =
        profiles.size() == 1
            ? "Do you really want to delete '" + removeLongPathPrefix(pathText(profiles.front()->path)) + "'?"
            : "Do you really want to delete " + std::to_string(profiles.size()) + " profiles?";
    if (!boxes.askYesNo("kavrinUI", question)) return;
    // Successful removals are noted here and applied to the maps after the loop, so one profile
    // that can't be deleted neither stops the others nor loses its own entry.
    std::set<std::string> removedIds;
    std::set<fs::path> removedPaths;
    for (const auto& profile : profiles) {
        const std::string shown = removeLongPathPrefix(pathText(profile->path));
        try {
            const auto removal = removeUserFile(profile->path, {});
            // There are three outcomes: removed, failed with a reason, and neither of them, which
            // is logged without a reason. Only the first one enters the sets.
            if (removal.removed()) {
                logger_->info("removed file {}", shown);
                removedIds.insert(profile->id);
                removedPaths.insert(profile->path);
            } else if (removal.failed()) {
                logger_->error("error while removing {} due to {}", shown, removal.reason);
            } else {
                logger_->error("error while removing {}", shown);
            }
        } catch (const fs::filesystem_error& error) {
            logger_->error("error while removing {} due to {}", shown, error.code().message());
        }
        // Only this profile's own companions: a.dat and a.xml keep theirs apart.
        std::vector<fs::path> companions;
        // The profile is usually gone by now. That is fine, because companionPaths treats a
        // missing path as a file and still finds the names.
        try {
            companions = companionPaths(profile->path);
        } catch (const fs::filesystem_error& error) {
            logger_->trace("error while removing {} due to {}", shown, error.code().message());
        }
        for (const auto& companion : companions)
            if (const auto removal = removeUserFile(companion, {}); removal.failed())
                logger_->trace("error while removing {} due to {}", pathText(companion), removal.reason);
    }
    for (const auto& entry : entries)
        if (removedPaths.count(entry->path)) entry->cached = false;
    for (const auto& id : removedIds) {
        // The key is needed to find the parent's list, so that list is cleaned before the key
        // leaves the maps.
        const auto key = keyById.find(id);
        if (key != keyById.end()) {
            // The profile leaves the list of the folder it lay in.
            if (auto list = folderContents.find(parentKeyOf(key->second)); list != folderContents.end())
                std::erase(list->second, id);
            idByKey.erase(key->second);
            keyById.erase(key);
        }
        entryById.erase(id);
    }
    // The rows hold indexes into the folder's list, which has just become shorter, so the list is
    // filled anew; old rows could point at the wrong profile.
    showFolderProfiles(folder ? folder->id : std::string());
}

void ProfilerUIDlg::onListBeginDrag() {
    // For profiles the source is the folder they lie in, not the rows. The rows themselves are
    // read from the selection when the drop happens.
    dragSource = tree_->currentItem();
    dropTarget = nullptr;
    dragMode = 1;
}

void ProfilerUIDlg::onTreeBeginDrag(QTreeWidgetItem* item) {
    dragSource = item;
    dropTarget = nullptr;
    // The modes are -1 for no drag, 1 for profile rows and 2 for a folder, where the source is the
    // dragged item itself.
    dragMode = 2;
}

// Only compares addresses and never reads through the given pointer, so it can be asked about an
// item that may have been deleted since it was remembered.
bool ProfilerUIDlg::isTreeNode(const QTreeWidgetItem* item) const {
    for (QTreeWidgetItemIterator it(tree_); *it; ++it)
        if (*it == item) return true;
    return false;
}

bool ProfilerUIDlg::dropAllowed(QTreeWidgetItem* target, bool withNameTests) const {
    // The tree may have been built anew since the drag began.
    if (!target || !dragSource || target == dragSource || !isTreeNode(dragSource) || !isTreeNode(target)) return false;
    std::string key;
    // An item still being named is no target, while the root is one and has the empty key.
    if (!folderKeyOf(*this, target, key)) return false;
    if (dragMode == 1) return !withNameTests || !profileNameClash(target);
    // The folder already lies in its parent, so a drop there would change nothing. dropOnFolder
    // also relies on this when it edits the children lists.
    if (dragMode != 2 || target == dragSource->parent()) return false;
    // Never into itself or one of its own subfolders (the root is everyone's ancestor).
    for (const QTreeWidgetItem* up = target; up; up = up->parent())
        if (up == dragSource) return false;
    return !withNameTests || !folderNameClash(dragSource, target);
}

void ProfilerUIDlg::showDropHighlight(QTreeWidgetItem* item) {
    // The old highlight may belong to an item deleted meanwhile, so it is looked up in the tree
    // before it is touched. An empty variant gives the item its normal background back.
    if (dropHighlight && isTreeNode(dropHighlight)) dropHighlight->setData(0, Qt::BackgroundRole, QVariant());
    dropHighlight = item;
    if (!item) return;
    QColor colour = tree_->palette().color(QPalette::Highlight);
    colour.setAlpha(96);
    item->setBackground(0, colour);
}

bool ProfilerUIDlg::onDragMove(const QPoint& at) {
    dropTarget = nullptr;
    if (dragMode == -1) return false;
    dropTarget = tree_->itemAt(at);
    // Empty space gives a null target, which dropAllowed refuses. The name tests run here so that
    // a clash already shows while dragging.
    const bool acceptable = !running && dropAllowed(dropTarget, true);
    showDropHighlight(acceptable ? dropTarget : nullptr);
    return acceptable;
}

void ProfilerUIDlg::onDrop(const QPoint& at) {
    if (dragMode == -1) return;
    showDropHighlight(nullptr);
    // The target is found again from the drop position instead of being taken from the last move.
    dropTarget = tree_->itemAt(at);
    // The name tests come with the move, which reports a clash.
    if (dropAllowed(dropTarget, false)) {
        // The drop takes the same busy state as the other library changes. dropOnFolder catches
        // filesystem errors itself, so endLibraryChange is reached after them too.
        if (!beginLibraryChange()) {
            logger_->warn(LibraryBusyMessage);
        } else {
            // The selected profiles are fetched once before anything moves, because the moves
            // change the very list the rows point into.
            dropOnFolder(dragSource, dropTarget, dragMode == 1 ? getSelectedProfiles() : std::vector<DirFilePtr>{});
            endLibraryChange();
        }
    }
    dragMode = -1;
    dragSource = nullptr;
    dropTarget = nullptr;
}

void ProfilerUIDlg::dropOnFolder(QTreeWidgetItem* source, QTreeWidgetItem* target, const std::vector<DirFilePtr>& profiles) {
    std::string targetKey;
    if (!source || !folderKeyOf(*this, target, targetKey)) return;
    // Joining an empty key would leave a trailing separator on the root path, so the root is used
    // as it is. The lambda below avoids a leading slash likewise: "x.dat" at the root, "a/x.dat"
    // in "a".
    const fs::path targetPath = targetKey.empty() ? datfilesRoot : datfilesRoot / targetKey;
    auto joined = [&targetKey](const std::string& name) { return targetKey.empty() ? name : targetKey + "/" + name; };

    if (dragMode == 1) {
        // One clash refuses the whole selection before the first file moves. After that, each
        // profile succeeds or fails on its own.
        if (profileNameClash(target)) {
            logger_->error("at least one of the selected files already exists in {}", pathText(targetPath));
            return;
        }
        for (const auto& profile : profiles) {
            // A copy is needed, as the profile's path is overwritten below and the log line still
            // names the old place.
            const fs::path from = profile->path;
            const fs::path to = targetPath / from.filename();
            try {
                // This throws when the profile can't be moved, so path and maps keep their old
                // values in that case.
                moveWithCompanions(from, to, companionPathPairs(from, to), logger_, "move file");
                profile->path = to;
                const std::string newKey = joined(to.filename().string());
                if (auto key = keyById.find(profile->id); key != keyById.end()) {
                    // The old key must still be in place here, since it names the list the profile
                    // leaves.
                    if (auto list = folderContents.find(parentKeyOf(key->second)); list != folderContents.end())
                        std::erase(list->second, profile->id);
                    idByKey.erase(key->second);
                    idByKey[newKey] = profile->id;
                    key->second = newKey;
                }
                // A target folder without a list gets none here; folders made on this page receive
                // an empty one when they are created.
                if (auto list = folderContents.find(targetKey); list != folderContents.end())
                    list->second.push_back(profile->id);
                logger_->info("moved {} to {}", pathText(from), pathText(to));
            } catch (const fs::filesystem_error& error) {
                logger_->error("can't move file {} to {} due to {}", pathText(from), pathText(to), error.code().message());
            }
        }
        std::sort(entries.begin(), entries.end(), entryPathLess);
        const TreeItemPtr sourceInfo = tree_->getItemInfo(source);
        showFolderProfiles(sourceInfo ? sourceInfo->name : std::string());
        return;
    }

    const TreeItemPtr draggedInfo = tree_->getItemInfo(source);
    const auto found = draggedInfo ? entryById.find(draggedInfo->name) : entryById.end();
    // The root has no entry, so a drag of the root ends here.
    if (found == entryById.end()) return;
    const DirFilePtr folder = found->second;
    const fs::path from = folder->path;
    const fs::path to = targetPath / from.filename();
    if (folderNameClash(source, target)) {
        logger_->error("folder {} already exists", pathText(to));
        return;
    }
    try {
        // The old key is taken while the folder's path is still the old one; rekeyFolder replaces
        // that path.
        const std::string oldKey = entryKey(folder);
        moveWithCompanions(from, to, companionPathPairs(from, to), logger_, "move folder");
        rekeyFolder(oldKey, joined(from.filename().string()));
        const TreeItemPtr targetInfo = tree_->getItemInfo(target);
        // Both infos are fetched while the source node still exists, as its parent can't be asked
        // for once it is deleted.
        const TreeItemPtr parentInfo = tree_->getItemInfo(source->parent());
        if (targetInfo && parentInfo) {
            // The folder's items enter the tree again below the target, as it is expanded.
            std::function<void(const TreeItemPtr&)> clearInserted = [&](const TreeItemPtr& info) {
                info->inserted = false;
                for (const auto& child : info->children) clearInserted(child);
            };
            clearInserted(draggedInfo);
            targetInfo->children.push_back(draggedInfo);
            // Target and parent are different folders here, since dropAllowed refuses the parent.
            // Were they the same, this would erase the entry just added as well.
            std::erase(parentInfo->children, draggedInfo);
            // The highlight must not keep pointing at a node that is about to be deleted. Deleting
            // the node takes its child nodes along, while their infos live on in draggedInfo.
            if (dropHighlight == source) dropHighlight = nullptr;
            delete source;
            tree_->expandItem(target);
            target->setExpanded(true);
            // The old node is gone, so the new one is looked up by the folder's id, which the move
            // has not changed.
            if (QTreeWidgetItem* moved = folderItemOf(folder->id)) tree_->setCurrentItem(moved);
        }
        logger_->info("moved {} to {}", pathText(from), pathText(to));
    } catch (const fs::filesystem_error& error) {
        logger_->error("can't move folder {} to {} due to {}", pathText(from), pathText(to), error.code().message());
    }
}
void ProfilerUIDlg::onEndLabelEdit(QTreeWidgetItem* item, const std::string& text, bool cancelled) {
    if (!beginLibraryChange()) {
        logger_->warn(LibraryBusyMessage);
        // When the library is busy a new folder's item is taken out again, and an existing folder
        // keeps its item and name.
        if (item) dropNewItem(*this, item);
        return;
    }
    renameOrCreateFolder(item, text, cancelled);
    endLibraryChange();
}

void ProfilerUIDlg::renameOrCreateFolder(QTreeWidgetItem* item, const std::string& text, bool cancelled) {
    const TreeItemPtr info = item ? tree_->getItemInfo(item) : nullptr;
    // The root is never renamed.
    if (!info || !item->parent()) return;
    // A missing id marks a folder that is not yet on disk, so this one test separates creating
    // from renaming.
    const bool isNew = info->name.empty();
    // Cancelling falls back to the text the item already has. A rename then normally ends as
    // unchanged, but a new folder is still created under its proposed text.
    const std::string name =
        replaceCharacterRuns(cancelled ? info->text : text, Settings::illegalNameCharacters, "-");
    if (!isNew && name == info->text) return;
    std::string parentKey;
    std::string oldKey;
    // Both keys are resolved before the disk is touched. The old key is asked for only in a
    // rename, because a new item has none and would fail the test.
    if (name.empty() || !folderKeyOf(*this, item->parent(), parentKey) || (!isNew && !folderKeyOf(*this, item, oldKey))) {
        dropNewItem(*this, item);
        return;
    }
    const std::string newKey = parentKey.empty() ? name : parentKey + "/" + name;
    const fs::path newPath = datfilesRoot / newKey;
    // On a case-sensitive file system a name that differs only in letter case is free.
    std::error_code ec;
    // The link itself is tested, so a dangling link also counts as a taken name.
    if (fs::exists(fs::symlink_status(newPath, ec))) {
        logger_->error("folder {} already exists", newKey);
        dropNewItem(*this, item);
        return;
    }

    if (!isNew) {
        try {
            const fs::path oldPath = datfilesRoot / oldKey;
            moveWithCompanions(oldPath, newPath, companionPathPairs(oldPath, newPath), logger_, "rename folder");
            // Text and maps change only after the move; when it throws, the tree goes on showing
            // the old name.
            info->text = name;
            logger_->info("renamed {} to {}", oldKey, newKey);
            rekeyFolder(oldKey, newKey);
            tree_->viewport()->update();
        } catch (const fs::filesystem_error& error) {
            logger_->error("can't rename folder {} to {} due to {}", oldKey, newKey, error.code().message());
        }
        return;
    }

    try {
        // A false result means the folder was already there, made after the test above. It is
        // treated as an error, so that a folder from elsewhere is not taken for the new one.
        if (!fs::create_directories(newPath)) throw fs::filesystem_error("create_directories", newPath,
                                                                         std::make_error_code(std::errc::file_exists));
        for (const auto& companion : companionPaths(newPath)) {
            // Companion folders are not essential: a failure is only logged and the new folder
            // stays.
            fs::create_directories(companion, ec);
            if (ec) logger_->trace("can't create folder {} due to {}", pathText(companion), ec.message());
        }
        auto entry = std::make_shared<DirFile>(fs::directory_entry(newPath));
        info->text = name;
        // With an id the item counts as an existing folder from here on, and dropNewItem no longer
        // removes it.
        info->name = entry->id;
        logger_->info("created folder {}", newKey);
        entries.push_back(entry);
        std::sort(entries.begin(), entries.end(), entryPathLess);
        entryById[entry->id] = entry;
        idByKey[newKey] = entry->id;
        keyById[entry->id] = newKey;
        // The index operator creates an empty list on purpose. Without it showFolderProfiles would
        // return early for this folder, and profiles moved into it would be added to no list.
        folderContents[newKey];
        tree_->setCurrentItem(item);
    } catch (const fs::filesystem_error& error) {
        logger_->error("can't create folder {} due to {}", newKey, error.code().message());
        dropNewItem(*this, item);
    }
}

}  // namespace kavrin
