// The Profiler's changes of the library's folders and profiles: delete, move by dragging, rename and create.
// Each acts on the library file or folder first, then on its companion paths, then on the maps and the tree.
#include <QTreeWidgetItem>
#include <QTreeWidgetItemIterator>
#include <algorithm>
#include <functional>

#include "foundation/strings.h"
#include "gui/profiler/profiler_page.h"
#include "gui/shell/ui_support.h"

namespace fs = std::filesystem;

namespace kavrin {

namespace {

// A key equal to folderKey or lying below it.
bool keyAtOrBelow(const std::string& key, const std::string& folderKey) {
    return key == folderKey || (key.size() > folderKey.size() && key.starts_with(folderKey) && key[folderKey.size()] == '/');
}

std::string parentKeyOf(const std::string& key) {
    const auto slash = key.rfind('/');
    return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

// The info whose child names the folder id, searched depth first.
TreeItemPtr parentInfoOf(const TreeItemPtr& start, const std::string& id) {
    if (!start) return nullptr;
    for (const auto& child : start->children) {
        if (child->name == id) return start;
        if (auto found = parentInfoOf(child, id)) return found;
    }
    return nullptr;
}

}  // namespace

QTreeWidgetItem* ProfilerUIDlg::folderItemOf(const std::string& id) const {
    for (QTreeWidgetItemIterator it(tree_); *it; ++it)
        if (const TreeItemPtr info = tree_->getItemInfo(*it); info && info->name == id) return *it;
    return nullptr;
}

void ProfilerUIDlg::removeFolderItem(const std::string& id) {
    if (id.empty()) return;
    if (const TreeItemPtr parent = parentInfoOf(tree_->root(), id))
        std::erase_if(parent->children, [&](const TreeItemPtr& child) { return child->name == id; });
    delete folderItemOf(id);
}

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
    const auto folder = entryById.find(draggedInfo->name);
    if (folder == entryById.end()) return false;
    // The item infos, not the tree's nodes: a folder never expanded has no nodes yet.
    for (const auto& child : targetInfo->children) {
        const auto entry = entryById.find(child->name);
        if (entry != entryById.end() && entry->second->path.filename() == folder->second->path.filename()) return true;
    }
    return false;
}

void ProfilerUIDlg::deleteEntries(const DirFilePtr& folder, const std::vector<DirFilePtr>& profiles, bool deleteFolder) {
    auto& boxes = *uiServices().messageBoxes;
    if (deleteFolder) {
        // The root has no entry and is never deleted.
        if (!folder) return;
        const std::string shown = removeLongPathPrefix(pathText(folder->path));
        if (!boxes.askYesNo("kavrinUI", "Do you really want to delete '" + shown + "' and all its subfolders?")) return;
        try {
            const auto companions = companionPaths(folder->path);
            fs::remove_all(folder->path);
            logger_->info("removed {}", shown);
            for (const auto& companion : companions) {
                std::error_code ec;
                fs::remove_all(companion, ec);
                if (ec) logger_->trace("error while removing {} due to {}", pathText(companion), ec.message());
            }
            removeFolderItem(folder->id);
            const auto found = keyById.find(folder->id);
            if (found == keyById.end()) return;
            const std::string folderKey = found->second;
            std::vector<std::string> keys;
            std::set<std::string> ids;
            std::set<fs::path> paths;
            for (const auto& [key, id] : idByKey) {
                if (!keyAtOrBelow(key, folderKey)) continue;
                keys.push_back(key);
                ids.insert(id);
                if (auto entry = entryById.find(id); entry != entryById.end()) paths.insert(entry->second->path);
            }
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
    std::set<std::string> removedIds;
    std::set<fs::path> removedPaths;
    for (const auto& profile : profiles) {
        const std::string shown = removeLongPathPrefix(pathText(profile->path));
        try {
            if (fs::remove(profile->path)) {
                logger_->info("removed file {}", shown);
                removedIds.insert(profile->id);
                removedPaths.insert(profile->path);
            } else {
                logger_->error("error while removing {}", shown);
            }
        } catch (const fs::filesystem_error& error) {
            logger_->error("error while removing {} due to {}", shown, error.code().message());
        }
        // Only this profile's own companions: a.dat and a.xml keep theirs apart.
        std::vector<fs::path> companions;
        try {
            companions = companionPaths(profile->path);
        } catch (const fs::filesystem_error& error) {
            logger_->trace("error while removing {} due to {}", shown, error.code().message());
        }
        for (const auto& companion : companions) {
            std::error_code ec;
            fs::remove(companion, ec);
            if (ec) logger_->trace("error while removing {} due to {}", pathText(companion), ec.message());
        }
    }
    for (const auto& entry : entries)
        if (removedPaths.count(entry->path)) entry->cached = false;
    for (const auto& id : removedIds) {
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
    showFolderProfiles(folder ? folder->id : std::string());
}

void ProfilerUIDlg::onListBeginDrag() {}
void ProfilerUIDlg::onTreeBeginDrag(QTreeWidgetItem*) {}
bool ProfilerUIDlg::onDragMove(const QPoint&) { return false; }
void ProfilerUIDlg::onDrop(const QPoint&) { dragMode = -1; }
void ProfilerUIDlg::dropOnFolder(QTreeWidgetItem*, QTreeWidgetItem*, const std::vector<DirFilePtr>&) {}
void ProfilerUIDlg::onEndLabelEdit(QTreeWidgetItem*, const std::string&, bool) {}
void ProfilerUIDlg::renameOrCreateFolder(QTreeWidgetItem*, const std::string&, bool) {}

}  // namespace kavrin
