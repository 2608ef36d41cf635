#pragma once
// The tool pages whose values are kept per datfile source (Scanner and
// Rebuilder): the Source group and the stored entries per source, the link
// between the two pages, the result tree's switches and the menu commands
// both have, the Misc sub-page's values and the folders of a running operation.
// Settings keys start with the page's name ("Scanner/UI/xml", "Scanner/level").
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "foundation/settings/settings.h"
#include "gui/shell/bridges.h"
#include "gui/shell/page_entries.h"
#include "gui/shell/run_page.h"
#include "gui/shell/tree_ctrl.h"

class QMenu;

namespace kavrin {

class CComboBoxStorage;

// A switch of the result tree: its menu command, settings key and starting value.
struct FilterRow {
    int command;
    const char* key;
    bool starts;
};

class SourcePage : public RunPage {
public:
    // name: the caption and the first part of every settings key.
    SourcePage(const char* name, QWidget* parent);
    ~SourcePage() override;

    // ---- per-source settings ----
    // Reads the controls; stored under the source unless it is empty.
    PageEntry getSourceSettings(const std::string& source);
    // False, with no control changed, when no entry has the source.
    bool applySourceSettings(const std::string& source) override;
    void pruneSourceSettings();
    void onSourceChanged();
    void onSourceKillFocus();
    void storeCurrentSourceSettings() override { getSourceSettings(currentSource); }
    bool saveState() override;
    void storeState() override;

    CComboBoxStorage* sourceBox() override { return source_; }
    void setCurrentSource(const std::string& source) override { currentSource = source; }

    // With the pages linked, the other source page follows to the source,
    // first storing its own unsaved values; never while it runs.
    virtual void offerSourceToPartner(const std::string& source) = 0;

    void setLogLevel(const std::string& level);
    // The folders of a running operation (absolute, normalised); relative
    // paths are taken against the program's folder.
    void addUsedFolders(const std::vector<std::string>& paths);
    std::set<std::string> usedFolderSet() const override;

    std::chrono::milliseconds exportTimeLimit{std::chrono::minutes(15)};

    std::string currentSource;
    SettingsMap settingsMap;
    std::map<int, std::pair<std::string, bool>> filterMap;
    std::vector<std::string> threadTexts;

    CComboBoxStorage* source_ = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

    // The page's own controls into an entry and back from one.
    virtual void storeControls(PageEntry& entry) = 0;
    virtual void showControls(const PageEntry& entry) = 0;
    // After the page took over another source, before the linked page is offered it.
    virtual void sourceSwitched() {}
    // Rebuilds the result tree from the last run on a thread of its own.
    virtual void startRefresh() = 0;
    // UI thread: shows a tree model built from the last run.
    virtual void showResultTree(const TreeItemPtr& root, bool autoExpand) = 0;
    // UI thread, at the end of a refresh: a stopped refresh leaves an empty
    // tree, and its stop request ends with it.
    void showRefreshedTree(const TreeItemPtr& root, bool autoExpand);
    // The menu commands both pages have: a tree switch (the tree is rebuilt
    // unless a run goes on), the copies, the log's autoscroll and the link of
    // the Scanner and Rebuilder pages. False for any other command.
    bool onSharedCommand(int command);

    struct SourceControlIds {
        int group;
        int label;
        int box;
        int browse;
        int clear;
        int removeMissing;
    };
    // The "Source" group at the top left: the box with its label and its
    // browse, clear and remove-missing buttons. A choice in the box, or
    // leaving it with another text, switches the source.
    void addSourceControls(const SourceControlIds& ids, int labelWidth);
    // A press on one of those buttons; false for any other id.
    bool onSourceButton(int id);

    // The old source's values are stored under its own key before the
    // current one becomes the source box's and its values are shown.
    void takeOverSource();
    // The tree switches at their starting values.
    void resetFilterMap(std::span<const FilterRow> rows);
    // The tree switches' flags (command -> flag), for a tree build.
    std::map<int, bool> treeSwitches() const;
    // The source box's entries and the stored values of every source.
    void loadStoredSources();
    void clearUsedFolders();
    // The Misc sub-page's lists into and out of an entry, and taken over from
    // the other source page.
    void storeMiscSettings(PageEntry& entry) const;
    void showMiscSettings(const PageEntry& entry);
    void copyMiscFrom(const SourcePage& other);

private:
    SourceControlIds sourceIds_{};
    mutable std::mutex usedFoldersMutex_;
    std::set<std::string> usedFolders_;
};

}  // namespace kavrin
