#pragma once
// The Scanner page: the datfile source, rom, sample and backup paths and the
// option sub-pages, kept per source; its worker runs the engine's scan with
// the page's progress, stop request and log.
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "foundation/run/folder_locks.h"
#include "gui/scanner/result_tree.h"
#include "gui/shell/source_page.h"

class QCheckBox;
class QMenu;
class QPushButton;

namespace kavrin {

class CComboBoxStorage;
class DatFile;
class ModifiersDlgOptions;
class Scanner;
class ScannerUIDlgChd;
class ScannerUIDlgOptions;

// What a scan takes from the page, read on the UI thread when it starts.
struct ScanInputs {
    bool fullScan = true;
    std::string source;
    std::string romPaths;
    std::string samplePaths;
    std::string backupPath;
    std::string addPaths;
    std::string logLevel;
    std::string filter;
    std::string pattern;
    std::string unneededMask;
    bool removeMatches = false;
    bool checkVersion = true;
    bool includeBadDumps = false;
    std::string chdVersion;
    std::string mode;
    bool sha1 = false;
    bool fix = false;
    std::string filterMode;
    std::string threads;
    std::string compressionLevel;
    std::string zipMethod;
    bool backupAsAddPath = false;
};

class ScannerUIDlg final : public SourcePage {
public:
    enum : int {
        IdSource = 1008,
        IdRomPaths = 1012,
        IdSamplePaths = 1014,
        IdBackup = 1038,
        IdBackupAsAddPath = 1050,
        IdSettingsGroup = 1057,
        IdTree = 1036,
        IdLog = 1033,
        IdStatus = 1034,
        IdProgress = 1035,
        IdNewScan = 1032,
        IdScan = 1042,
    };

    explicit ScannerUIDlg(QWidget* parent = nullptr);
    ~ScannerUIDlg() override;

    // ---- per-source settings ----
    void offerSourceToPartner(const std::string& source) override;
    // (scan result file, datfile path) of a source.
    std::pair<std::filesystem::path, std::filesystem::path> getScanResultPaths(const std::string& source);

    // ---- runs ----
    // The start buttons: a press while a run goes on only asks it to stop.
    void onStartPressed(bool fullScan);
    void onButtonClicked(int id);
    void setControlsEnabled(bool enable, bool fullScan);
    // Worker thread: the datfile of the source (the text becomes the loaded
    // path), read whole where the filter reads it, and the engine scanner set
    // up from the inputs.
    bool loadDatFile(std::string& source, bool& changed, int noSamplePaths, const std::string& filter,
                     const std::shared_ptr<ProgressBar>& progress);
    void createScanner(const std::string& datfilePath, bool changed, const ScanInputs& inputs,
                       const std::shared_ptr<ProgressBar>& progress);

    // ---- result tree and log menus ----
    // The menus as shown now (checks, graying); the caller owns them.
    QMenu* makeTreeMenu();
    void onCommand(int command);
    void importFromRebuilder();
    // Rebuilds the tree from the last scan on a thread of its own.
    void startRefresh() override;

    std::string slHash;
    std::string cachedDatfilePath;
    int datfileState = -1;
    // Whether documents_ hold the whole file (DatfileCache::whole).
    bool datfileWhole_ = false;

    CComboBoxStorage* romPaths_;
    CComboBoxStorage* samplePaths_;
    CComboBoxStorage* backup_;
    QCheckBox* backupAsAddPath_;
    QPushButton* newScan_;
    QPushButton* scan_;
    ScannerUIDlgOptions* options_;
    ScannerUIDlgChd* chd_;
    std::shared_ptr<ModifiersDlgOptions> modifiers_;
    std::unique_ptr<Scanner> scanner_;
    std::shared_ptr<DatFile> datFile_;
    std::vector<std::shared_ptr<pugi::xml_document>> documents_;

protected:
    void OnInitDialog() override;
    void deferredInit() override;
    void storeControls(PageEntry& entry) override;
    void showControls(const PageEntry& entry) override;
    void sourceSwitched() override;

private:
    ScanInputs readInputs(bool fullScan);
    // Empties the log and the tree; with "&Restore Results" on, shows the
    // stored result of the source, read on a thread of its own.
    void restoreScanResult();
    // Worker thread: the result file and datfile of the source (an emulator
    // is hashed for its export's name), the datfile loaded and the tree built.
    void restoreResult(const ScanInputs& inputs);
    // The views of a scanner that has not run yet, as its scan would select
    // and build them, without walking any folder.
    void prepareViewsWithoutScan();
    void runScan(const ScanInputs& inputs, std::chrono::steady_clock::time_point start);
    // True, after the reason's error line, when the run is refused by what
    // needs no datfile: its paths, its unneeded mask or pattern, a folder
    // another run holds. Otherwise the run's folders are locked from here
    // on, in `locks`, so that a second run on them is refused before its load.
    bool refusedBeforeLoad(const ScanInputs& inputs, std::shared_ptr<FolderLocks>& locks,
                           std::vector<FolderUse>& lockedUses);
    // UI thread: the end of every run.
    void finishRun(const std::string& progressText, std::chrono::steady_clock::time_point start);
    void showProgressText(const std::string& text);
    // Worker thread: the model of the last scan's result, arranged (no model
    // when there is none or the stop was requested); UI thread: shows it.
    ArrangedScanTree buildResultTree(const std::shared_ptr<ProgressBar>& progress);
    void showResultTree(const TreeItemPtr& root, bool autoExpand) override;
    // The datfile is a collection of software lists: the tree's sets lie a level deeper.
    bool showsLists() const;
    // UI thread: keeps the model for the switches that only arrange it, and
    // answers the tree the switches show of it (null for none), arranged
    // anew where a switch changed since the build.
    TreeItemPtr takeModel(ArrangedScanTree tree);
    // UI thread: the tree shown anew from the kept model, after a switch
    // that only arranges it.
    void rearrangeTree();
    // The model of the tree shown; null while none is.
    std::shared_ptr<ScanTreeModel> treeModel_;

};

// True when any folder of one set lies inside (or is) a folder of the other,
// compared as real, normalised paths, component by component.
bool foldersOverlap(const std::set<std::string>& a, const std::set<std::string>& b);

}  // namespace kavrin
