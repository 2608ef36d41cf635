#pragma once
// The Profiler page: the datfile library below "datfiles" as folders and
// profiles, its header texts cached in "profiles.xml". The frame does not
// show it yet; it is built and started on its own.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gui/profiler/library.h"
#include "gui/shell/bridges.h"
#include "gui/shell/pages.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace kavrin {

class CFastTreeCtrl;

class ProfilerUIDlg final : public ToolPage {
public:
    enum : int { IdTree = 1063, IdProfiles = 1062, IdStatus = 1069, IdProgress = 1070, IdRefresh = 1072, IdLog = 1071 };

    // programFolder: where "datfiles", "profiles.xml" and the companion folders live.
    explicit ProfilerUIDlg(const std::filesystem::path& programFolder, QWidget* parent = nullptr);
    ~ProfilerUIDlg() override;

    std::string entryKey(const DirFilePtr& entry) const { return libraryEntryKey(datfilesRoot, *entry); }
    // Reads the library again (on the calling thread); a refresh already
    // running makes this one return at once.
    void refreshProfiles();
    void onRefreshClicked();
    bool saveState() override;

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

    CFastTreeCtrl* tree_;
    CFastListCtrl* profiles_;
    CFastListCtrl* log_;
    QLabel* status_;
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
