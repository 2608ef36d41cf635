#pragma once
// The Rebuilder page: the datfile source, input, output and backup paths and
// the option sub-pages, kept per source; its worker rebuilds sets from the
// inputs into the output with the page's progress, stop request and log.
#include <chrono>
#include <memory>
#include <string>

#include "foundation/run/folder_locks.h"
#include "gui/rebuilder/result_tree.h"
#include "gui/shell/source_page.h"
#include "gui/source/datfile_load.h"
#include "gui/source/path_list.h"

class QCheckBox;
class QMenu;
class QPushButton;

namespace kavrin {

class CComboBoxStorage;
class ModifiersDlgOptions;
class Rebuilder;

// The "Options" sub-page: merge mode, links, compression, SHA1 checks and
// the deletion of rebuilt input files. The page fills and reads its lists.
class RebuilderUIDlgOptions final : public SubPage {
public:
    explicit RebuilderUIDlgOptions(QWidget* parent = nullptr);
    CComboBoxStorage* mode;
    CComboBoxStorage* compress;
    CComboBoxStorage* links;
    CComboBoxStorage* sha1;
    QCheckBox* deleteInput;
};

// What a rebuild takes from the page, read on the UI thread when it starts.
struct RebuildInputs {
    std::string source;
    std::string inputPaths;
    std::string outputPath;
    std::string backupPath;
    std::string mode;
    std::string filter;
    std::string pattern;
    std::string compress;
    std::string sha1;
    std::string links;
    bool deleteInput = false;
    bool recursive = false;
    std::string logLevel;
    std::string compressionLevel;
    std::string zipMethod;
    std::string threads;
};

class RebuilderUIDlg final : public SourcePage {
public:
    enum : int {
        IdSource = 15003,
        IdInput = 15001,
        IdOutput = 15002,
        IdBackup = 1045,
        IdRecursive = 15017,
        IdSettingsGroup = 1090,
        IdTree = 1099,
        IdLog = 15000,
        IdStatus = 1003,
        IdProgress = 15011,
        IdStart = 15014,
    };

    explicit RebuilderUIDlg(QWidget* parent = nullptr);
    ~RebuilderUIDlg() override;

    // ---- per-source settings ----
    void offerSourceToPartner(const std::string& source) override;

    // ---- runs ----
    // The start button: a press while a rebuild runs only asks it to stop.
    void onStartPressed();
    void onButtonClicked(int id);
    void setControlsEnabled(bool enable);
    // Worker thread: the datfile of the source (the text becomes the loaded
    // path), read whole where the filter reads it, and the engine rebuilder
    // set up from the inputs.
    bool loadDatFile(std::string& source, bool& changed, const std::string& filter,
                     const std::shared_ptr<ProgressBar>& progress);
    void createRebuilder(bool changed, const RebuildInputs& inputs, const std::shared_ptr<ProgressBar>& progress);
    // True, after the reason's error line, when the run is refused by what
    // needs no datfile: its paths, its pattern, a folder another run holds.
    // Otherwise the run's folders are locked in `locks` until the run takes
    // them, so that a second run on them is refused before its load.
    bool refusedBeforeLoad(const RebuildInputs& inputs, FolderLocks& locks);

    // ---- result tree and menus ----
    // The menus as shown (checks and graying of this moment); the caller owns them.
    QMenu* makeTreeMenu();
    // A command of either menu.
    void onCommand(int command);
    // Copies the Scanner page's values into this page's controls.
    void importFromScanner();

    std::string& slHash;
    DatfileCache datfile;

    CComboBoxStorage* input_;
    CComboBoxStorage* output_;
    CComboBoxStorage* backup_;
    QCheckBox* recursive_;
    QPushButton* start_;
    RebuilderUIDlgOptions* options_;
    std::shared_ptr<ModifiersDlgOptions> modifiers_;
    std::unique_ptr<Rebuilder> rebuilder_;

protected:
    void OnInitDialog() override;
    void deferredInit() override;
    void storeControls(PageEntry& entry) override;
    void showControls(const PageEntry& entry) override;

private:
    RebuildInputs readInputs();
    void runRebuild(const RebuildInputs& inputs, const TreeSwitches& switches,
                    std::chrono::steady_clock::time_point start);
    // UI thread: the end of every run.
    void finishRun(const std::string& progressText, std::chrono::steady_clock::time_point start);
    // Worker or refresh thread: the model of the last rebuild's result (null
    // when there is none or the stop was requested).
    TreeItemPtr buildResultTree(const TreeSwitches& switches, const std::shared_ptr<ProgressBar>& progress);
    // UI thread: shows the model.
    void showResultTree(const TreeItemPtr& root, bool autoExpand) override;
    void startRefresh() override;

};

}  // namespace kavrin
