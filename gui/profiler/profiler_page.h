#pragma once
// The Profiler page: the datfile library below "datfiles" as folders and
// profiles, its header texts cached in "profiles.xml", with the companion
// folders "settings", "scans", "exports" and "fixdats" mirroring its tree.
// The frame does not show it yet; it is built and started on its own.
//
// Threads: `running` is the one library-busy state. The refresh and the add
// run take it on their own threads; every change made on the UI thread
// (delete, move, rename, create, import, opening a profile) takes it for its
// duration. Whoever holds it is the only writer of the library members;
// an add run's pool tasks write under `libraryMutex`. A change that finds
// the library busy is refused with a log line.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "gui/profiler/library.h"
#include "gui/shell/bridges.h"
#include "gui/shell/pages.h"
#include "gui/shell/status_line.h"
#include "gui/shell/tree_ctrl.h"

class QMenu;
class QProgressBar;
class QPushButton;
class QTreeWidgetItem;

namespace kavrin {

class AddExeDlg;
class CFastTreeCtrl;

// The log line of a change refused because another one holds the library.
inline constexpr const char* LibraryBusyMessage = "the library is busy; try again when the current work has ended";

// The work folder an add run takes archive members into before they are
// renamed into place; one left by a killed run holds only copies and is no
// part of the library.
inline constexpr const char* AddWorkFolderPrefix = ".kavrin-add-";

class ProfilerUIDlg final : public ToolPage {
public:
    enum : int { IdTree = 1063, IdProfiles = 1062, IdStatus = 1069, IdProgress = 1070, IdRefresh = 1072, IdLog = 1071 };
    // Menu command ids.
    enum : int {
        CmdCopyLog = 32774,
        CmdAutoScroll = 32772,
        CmdRenameFolder = 32838,
        CmdDeleteFolder = 32839,
        CmdAdd = 32840,
        CmdDelete = 32841,
        CmdAddFolder = 32842,
        CmdImport = 32845
    };

    // programFolder: where "datfiles", "profiles.xml" and the companion folders live.
    explicit ProfilerUIDlg(const std::filesystem::path& programFolder, QWidget* parent = nullptr);
    ~ProfilerUIDlg() override;

    std::string entryKey(const DirFilePtr& entry) const { return libraryEntryKey(datfilesRoot, *entry); }
    bool saveState() override;
    void storeState() override;

    // --- library-busy state (profiler_lookups.cpp) ---
    // Takes the busy state and disables the tree, the list and the Refresh
    // button; false (nothing changed) when another change holds it.
    bool beginLibraryChange();
    // Enables the three controls again and gives the busy state back.
    void endLibraryChange();
    // The tree, the list and the Refresh button; from any thread (waits for the UI thread).
    void setControlsEnabled(bool enabled);

    // --- refresh (profiler_page.cpp) ---
    // Reads the library again on the calling thread; returns at once when
    // the library is busy.
    void refreshProfiles();
    void onRefreshClicked();
    // The walk; false when a part of it could not be read (that part is
    // skipped, the rest is taken).
    bool collectLibraryEntries(const std::filesystem::path& folder, std::vector<DirFilePtr>& out);
    // Name, version and description from a datfile's header, its root
    // element or its file name; false (entry unchanged) when it does not parse.
    static bool readDatfileHeader(const DirFilePtr& entry);
    // The order of `entries`: paths compared name by name, so a folder's
    // contents follow the folder directly.
    static bool entryPathLess(const DirFilePtr& a, const DirFilePtr& b);

    // --- folder tree and lookups (profiler_lookups.cpp) ---
    // Fills the tree from a "DatFiles" document (UI thread).
    void buildFolderTree(const pugi::xml_document& document);
    void addFolderItems(const pugi::xml_node& element, const TreeItemPtr& parent, const std::string& parentKey);
    // A folder's tree info: the grey folder icon, the label text and the folder's id ("" while it has none).
    TreeItemPtr makeFolderItemInfo(const std::string& text, const std::string& id) const;
    // Appends item below the info named folderId, searched depth first from start.
    static bool attachTreeItem(const TreeItemPtr& start, const std::string& folderId, const TreeItemPtr& item);
    // The folder key a tree item stands for: "" for the root; nullopt-like
    // false when the item names an unknown folder.
    bool folderKeyOfItem(const QTreeWidgetItem* item, std::string& key) const;
    // The entry of the caret folder item; null for the root, an unknown item or none.
    DirFilePtr getCaretFolderEntry() const;
    // A profile row's item data: the index of its id in the shown folder's list.
    static constexpr int ProfileRowRole = 0x0100 + 1;  // Qt::UserRole + 1
    static int profileRowIndex(const QTreeWidgetItem* row);
    // The entries of the selected rows, in list order.
    std::vector<DirFilePtr> getSelectedProfiles() const;
    // Fills the list with the profiles of a folder ("" or unknown: the root).
    void showFolderProfiles(const std::string& folderId);
    // Companion paths of a library path: the four companion folders (the
    // settings folder first) joined with its path below the library, a
    // profile's name given ".xml" (appended, so that a.dat and a.xml keep
    // apart); none outside the library.
    std::vector<std::filesystem::path> companionPaths(const std::filesystem::path& path) const;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> companionPathPairs(
        const std::filesystem::path& from, const std::filesystem::path& to) const;

    // --- commands, menus, list, import (profiler_commands.cpp) ---
    void OnCommand(int command);
    void onLogContextMenu(const QPoint& at);
    void onTreeContextMenu(const QPoint& at);
    void onListContextMenu(const QPoint& at);
    void onTreeSelChanged();
    void onListColumnClick(int column);
    // Orders two rows by their item data (indexes into the shown folder's list).
    int compareProfiles(int a, int b) const;
    void sortProfiles();
    // The context menus as the context offers them (actions carry their command ids).
    QMenu* makeLogMenu();
    QMenu* makeTreeMenu();
    QMenu* makeListMenu();
    // Starts editing a folder item's label; its end goes to onEndLabelEdit.
    void startLabelEdit(QTreeWidgetItem* item);
    // The tree's label editor and the list's header clicks (construction).
    void connectTreeAndList();
    // Writes the import stub of an emulator executable into the caret folder.
    void importExecutable();
    // Runs the import dialog; tests put their own in. True when it ended with OK.
    std::function<bool(AddExeDlg&)> runAddExeDialog;

    // --- folder-tree operations and dragging (profiler_folders.cpp) ---
    bool profileNameClash(const QTreeWidgetItem* target) const;
    bool folderNameClash(const QTreeWidgetItem* dragged, const QTreeWidgetItem* target) const;
    void deleteEntries(const DirFilePtr& folder, const std::vector<DirFilePtr>& profiles, bool deleteFolder);
    void onListBeginDrag();
    void onTreeBeginDrag(QTreeWidgetItem* item);
    // Drag feedback and drop over the tree, in the tree viewport's coordinates.
    bool onDragMove(const QPoint& at);
    void onDrop(const QPoint& at);
    void dropOnFolder(QTreeWidgetItem* source, QTreeWidgetItem* target, const std::vector<DirFilePtr>& profiles);
    void onEndLabelEdit(QTreeWidgetItem* item, const std::string& text, bool cancelled);
    void renameOrCreateFolder(QTreeWidgetItem* item, const std::string& text, bool cancelled);
    // The tree node of a folder id; null when it is not inserted.
    QTreeWidgetItem* folderItemOf(const std::string& id) const;
    // Takes a folder's info out of its parent's children and deletes its node.
    void removeFolderItem(const std::string& id);
    // Gives every key at or below a moved or renamed folder its new place:
    // entry paths, both key maps and the contents lists follow; ids stay.
    void rekeyFolder(const std::string& from, const std::string& to);
    // The mime type of a drag of profiles or of a folder within the page.
    static constexpr const char* DragMimeType = "application/x-kavrin-profiler-drag";
    // The drops on the tree and the drag starts on the list and the tree.
    void installDragAndDrop();
    // Whether the drag may end on the item: not where it came from, a folder
    // not into itself, its own subfolders or its parent; with withNameTests
    // also no name taken in the target.
    bool dropAllowed(QTreeWidgetItem* target, bool withNameTests) const;
    // Whether the pointer still names a node of the tree.
    bool isTreeNode(const QTreeWidgetItem* item) const;
    // Marks the acceptable drop target (null: none).
    void showDropHighlight(QTreeWidgetItem* item);
    QTreeWidgetItem* dropHighlight = nullptr;

    // --- adding files (profiler_add.cpp) ---
    // Files and folders dropped on the page (from a file manager).
    void onDropFiles(const std::vector<std::filesystem::path>& paths);
    // Starts the add run on its own thread; refused when the library is busy.
    void startAddFiles(std::vector<std::filesystem::path> paths);
    // The whole add run, on the calling thread (the busy state already held).
    void addFiles(const std::vector<std::filesystem::path>& paths);
    // Reads one added file into its library entry (a task of the add run's pool).
    void addProfileTask(const std::filesystem::path& file);
    // Lets the page and the profile list take files dropped from a file manager.
    void installFileDrops();

    // --- profiles and their settings files (profile_settings.cpp) ---
    std::filesystem::path settingsFilePath(const std::string& profileId) const;
    void saveProfileSettings() override;
    bool saveOpenProfileSettings();
    void onProfileDoubleClick();
    // Opens one profile (the double-click's work).
    void openProfile(const std::string& profileId);
    // The settings file of an entry; empty outside the library.
    std::filesystem::path settingsPathOf(const DirFile& entry) const;
    // The open profile's entry, also after a refresh renewed the ids; null when none is open.
    DirFilePtr openProfileEntry() const;
    // The folders of an entry's companion files, made with their parents; failures logged.
    void createCompanionFolders(const DirFile& entry);
    // Shows an entry's status icon in the list.
    void showProfileStatus(const DirFile& entry);
    // The entry opened last (ids change with every refresh).
    DirFilePtr openProfile_;

    std::filesystem::path profilesXmlPath;
    std::filesystem::path datfilesRoot;
    std::filesystem::path settingsFolder;
    std::filesystem::path scansFolder;
    std::filesystem::path exportsFolder;
    std::filesystem::path fixdatsFolder;
    const std::set<std::string> acceptedExtensions{".zip", ".rar", ".7z", ".dat", ".xml"};

    std::map<std::string, int> iconIndex;
    std::vector<DirFilePtr> entries;
    std::map<std::string, DirFilePtr> entryById;
    std::map<std::string, std::string> idByKey;
    std::map<std::string, std::string> keyById;
    std::map<std::string, std::vector<std::string>> folderContents;
    std::mutex libraryMutex;
    std::string shownFolderKey;
    int sortColumn = 0;
    int sortDirection = 1;
    // Header reads of the last refresh (files whose cache entry was stale or missing).
    std::atomic<int> headersRead{0};

    // Drag state: -1 none, 1 profiles from the list, 2 a folder of the tree.
    int dragMode = -1;
    QTreeWidgetItem* dragSource = nullptr;
    QTreeWidgetItem* dropTarget = nullptr;

    CFastTreeCtrl* tree_;
    CFastListCtrl* profiles_;
    CFastListCtrl* log_;
    StatusLine* status_;
    QProgressBar* progress_;
    QPushButton* refresh_;
    std::shared_ptr<ProgressUI> progressUI_;

protected:
    void OnInitDialog() override;
    void deferredInit() override;

private:
    void startRefresh();
};

}  // namespace kavrin
