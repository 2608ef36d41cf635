// The Profiler's shared pieces: the library-busy state, the folder tree
// built from a "DatFiles" document, the lookups from tree items and list
// rows to library entries, and the companion paths of a library path.
#include <QPushButton>
#include <algorithm>

#include "foundation/common/strings.h"
#include "gui/profiler/profiler_page.h"
#include "gui/shell/ui_support.h"

namespace fs = std::filesystem;

namespace kavrin {

bool ProfilerUIDlg::beginLibraryChange() {
    bool idle = false;
    // Test and set are one atomic step, so of two callers at the same moment just one gets true.
    // Whoever gets true must call endLibraryChange; a caller that got false must not.
    if (!running.compare_exchange_strong(idle, true)) return false;
    setControlsEnabled(false);
    return true;
}

void ProfilerUIDlg::endLibraryChange() {
    // The controls come back before the state is released, so a change that starts right
    // afterwards can't have its disabling undone by this call.
    setControlsEnabled(true);
    running = false;
}

void ProfilerUIDlg::setControlsEnabled(bool enabled) {
    // Qt widgets may be touched only on the user interface thread, hence the detour.
    runOnUiThread(
        this,
        [this, enabled] {
            tree_->setEnabled(enabled);
            profiles_->setEnabled(enabled);
            refresh_->setEnabled(enabled);
        },
        true);
}

TreeItemPtr ProfilerUIDlg::makeFolderItemInfo(const std::string& text, const std::string& id) const {
    auto item = makeTreeItemInfo();
    const auto grey = iconIndex.find("folder_grey");
    // Without the icon the item falls back to image 0.
    item->image = grey == iconIndex.end() ? 0 : grey->second;
    item->text = text;
    item->name = id;
    return item;
}

void ProfilerUIDlg::buildFolderTree(const pugi::xml_document& document) {
    tree_->deleteAllItems();
    // The root gets an empty id, and the lookups rely on that: an unnamed item without a parent
    // stands for the library itself.
    auto root = makeFolderItemInfo("Profiles", {});
    for (const pugi::xml_node child : document.document_element().children())
        if (child.type() == pugi::node_element) addFolderItems(child, root, "");
    if (QTreeWidgetItem* node = tree_->setRoot(root)) {
        node->setExpanded(true);
        tree_->setCurrentItem(node);
    }
}

void ProfilerUIDlg::addFolderItems(const pugi::xml_node& element, const TreeItemPtr& parent,
                                   const std::string& parentKey) {
    if (std::string_view(element.name()) != "Folder") return;
    const std::string text = element.attribute("name").value();
    // Keys grow along the recursion: "a" at the top level, then "a/b" for a folder "b" inside it.
    // They must match the keys of idByKey.
    const std::string key = parentKey.empty() ? text : parentKey + "/" + text;
    const auto id = idByKey.find(key);
    // A folder of the document that the library doesn't know is still shown, with an empty id.
    auto item = makeFolderItemInfo(text, id == idByKey.end() ? std::string() : id->second);
    for (const pugi::xml_node child : element.children())
        if (child.type() == pugi::node_element) addFolderItems(child, item, key);
    parent->children.push_back(item);
}

bool ProfilerUIDlg::attachTreeItem(const TreeItemPtr& start, const std::string& folderId, const TreeItemPtr& item) {
    if (!start) return false;
    // The start info is compared too, so an empty folderId attaches the item to the root. The
    // first match in depth-first order wins and ends the search.
    if (start->name == folderId) {
        start->children.push_back(item);
        return true;
    }
    for (const auto& child : start->children)
        if (attachTreeItem(child, folderId, item)) return true;
    return false;
}

// No item or an unnamed one counts as the root: the result is true with an empty key. False means
// the item has an id that no key belongs to.
bool ProfilerUIDlg::folderKeyOfItem(const QTreeWidgetItem* item, std::string& key) const {
    key.clear();
    const TreeItemPtr info = item ? tree_->getItemInfo(item) : nullptr;
    if (!info || info->name.empty()) return true;
    const auto found = keyById.find(info->name);
    if (found == keyById.end()) return false;
    key = found->second;
    return true;
}

DirFilePtr ProfilerUIDlg::getCaretFolderEntry() const {
    const TreeItemPtr info = tree_->currentItem() ? tree_->getItemInfo(tree_->currentItem()) : nullptr;
    if (!info) return nullptr;
    // The root has no entry, so null is returned for it as well as for no current item.
    const auto found = entryById.find(info->name);
    return found == entryById.end() ? nullptr : found->second;
}

std::vector<DirFilePtr> ProfilerUIDlg::getSelectedProfiles() const {
    std::vector<DirFilePtr> selected;
    std::string key;
    if (!folderKeyOfItem(tree_->currentItem(), key)) return selected;
    const auto list = folderContents.find(key);
    if (list == folderContents.end()) return selected;
    for (int row = 0; row < profiles_->topLevelItemCount(); ++row) {
        const QTreeWidgetItem* item = profiles_->topLevelItem(row);
        if (!item->isSelected()) continue;
        // The list is sorted for display, so a row's position says nothing about its profile; the
        // index stored in the row does. It is checked against the list's size, as the list may
        // have become shorter since.
        const int index = profileRowIndex(item);
        if (index < 0 || static_cast<std::size_t>(index) >= list->second.size()) continue;
        if (auto entry = entryById.find(list->second[index]); entry != entryById.end())
            selected.push_back(entry->second);
    }
    return selected;
}

int ProfilerUIDlg::profileRowIndex(const QTreeWidgetItem* row) { return row->data(0, ProfileRowRole).toInt(); }

void ProfilerUIDlg::showFolderProfiles(const std::string& folderId) {
    // The rows are cleared first, so a folder without a list shows as empty. In that case
    // shownFolderKey keeps its former value.
    profiles_->deleteAllItems();
    std::string key;
    // An empty or unknown id leaves the key empty, which shows the profiles at the library's root.
    if (!folderId.empty())
        if (auto found = keyById.find(folderId); found != keyById.end()) key = found->second;
    const auto list = folderContents.find(key);
    if (list == folderContents.end()) return;
    shownFolderKey = key;
    static const char* const StatusIcons[] = {"file_blue", "file_grey", "file_red", "file_green"};
    for (std::size_t index = 0; index < list->second.size(); ++index) {
        const auto entry = entryById.find(list->second[index]);
        // A missing entry is skipped but still uses up its index: with three ids and no entry for
        // the second, the rows carry 0 and 2 and still match the list.
        if (entry == entryById.end()) continue;
        const DirFile& file = *entry->second;
        auto* row = new QTreeWidgetItem(
            QStringList{nameToQ(file.datDescription), nameToQ(file.datVersion), nameToQ(file.date)});
        int image = 0;
        // A status outside 0 to 3 has no icon name and keeps image 0.
        if (file.status >= 0 && file.status < 4)
            if (auto icon = iconIndex.find(StatusIcons[file.status]); icon != iconIndex.end()) image = icon->second;
        if (const QIcon* icon = tree_->image(image)) row->setIcon(0, *icon);
        row->setData(0, ProfileRowRole, static_cast<int>(index));
        profiles_->insertTopLevelItem(0, row);
    }
    sortProfiles();
}

namespace {

// The path below the library, or nothing when path lies outside it.
bool belowLibrary(const fs::path& root, const fs::path& path, fs::path& relative) {
    // Both paths lose their long-path prefix and are normalized, or the same place written in two
    // ways would not compare as equal.
    const fs::path plainRoot = fs::path(removeLongPathPrefix(root.string())).lexically_normal();
    const fs::path plain = fs::path(removeLongPathPrefix(path.string())).lexically_normal();
    relative = plain.lexically_relative(plainRoot);
    // With the root "/lib", "/lib/a/x.dat" gives "a/x.dat". "/lib" itself gives "." and "/other"
    // gives "../other", and both are refused.
    if (relative.empty() || relative == "." || *relative.begin() == "..") return false;
    return true;
}

// The four companion folders joined with a path below the library, the settings folder's first.
std::vector<fs::path> inCompanionFolders(const ProfilerUIDlg& page, const fs::path& relative) {
    // The order is fixed, because companionPathPairs matches old and new places by position.
    return {page.settingsFolder / relative, page.scansFolder / relative, page.exportsFolder / relative,
            page.fixdatsFolder / relative};
}

}  // namespace

std::vector<fs::path> ProfilerUIDlg::companionPaths(const fs::path& path) const {
    fs::path relative;
    if (!belowLibrary(datfilesRoot, path, relative)) return {};
    std::error_code ec;
    const bool folder = fs::is_directory(path, ec);
    // A missing path counts as a file, which lets this work for a profile just deleted or not yet
    // moved. Other errors are thrown, since file or folder could not be told.
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("status", path, ec);
    // A profile's companions carry its whole file name, so that a.dat and
    // a.xml of one folder never share settings or results.
    if (!folder && toLower(relative.extension().string()) != ".xml") relative += ".xml";
    // By the rule above "a.dat" gives "a.dat.xml" in each folder, "a.xml" stays "a.xml", and a
    // folder keeps its plain name.
    return inCompanionFolders(*this, relative);
}

std::vector<std::pair<fs::path, fs::path>> ProfilerUIDlg::companionPathPairs(const fs::path& from,
                                                                             const fs::path& to) const {
    fs::path unused;
    if (!belowLibrary(datfilesRoot, from, unused) || !belowLibrary(datfilesRoot, to, unused)) return {};
    // This has to run before the move, as the source must still exist to be seen as a folder.
    const auto before = companionPaths(from);
    // The target does not exist yet: it is a folder when the source is.
    std::error_code ec;
    std::vector<fs::path> after;
    if (fs::is_directory(from, ec)) {
        fs::path relative;
        belowLibrary(datfilesRoot, to, relative);
        // companionPaths would take the missing target for a file and turn a folder "b" into
        // "b.xml", so the paths are built directly.
        after = inCompanionFolders(*this, relative);
    } else {
        after = companionPaths(to);
    }
    std::vector<std::pair<fs::path, fs::path>> pairs;
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) pairs.emplace_back(before[i], after[i]);
    return pairs;
}

}  // namespace kavrin
