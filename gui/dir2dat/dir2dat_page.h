#pragma once
// The Dir2Dat page: a named profile of paths, switches and header texts;
// its worker writes a datfile from a folder with the engine's Dir2Dat and
// shows the sets written in the result tree.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "foundation/settings/settings.h"
#include "gui/shell/page_entries.h"
#include "gui/shell/run_page.h"
#include "gui/shell/tree_ctrl.h"

class QCheckBox;
class QPushButton;

namespace kavrin {

class CComboBoxStorage;
class Dir2Dat;
class Dir2DatUIDlgHeader;
class Dir2DatUIDlgOptions;

// What a run takes from the page, read on the UI thread when it starts.
struct Dir2DatInputs {
    std::string profile;
    std::string input;
    std::string output;
    std::string matchDatfile;  // empty unless "Match Info" is checked
    bool recursive = false;
    std::string threads;
    std::string logLevel;
    bool addHeader = false;
    std::vector<std::pair<bool Dir2Dat::*, bool>> switches;
    std::vector<std::pair<void (Dir2Dat::*)(const std::string&), std::string>> header;
};

class Dir2DatUIDlg final : public RunPage {
public:
    enum : int {
        IdProfile = 1147,
        IdInput = 1118,
        IdOutput = 1123,
        IdMatch = 1133,
        IdRecursive = 1117,
        IdMatchInfo = 1136,
        IdSettingsGroup = 1126,
        IdTree = 1127,
        IdStart = 1130,
        IdStatus = 1128,
        IdProgress = 1129,
        IdLog = 1131,
    };

    explicit Dir2DatUIDlg(QWidget* parent = nullptr);
    ~Dir2DatUIDlg() override;

    // ---- profiles ----
    using ProfileEntry = PageEntry;
    // Reads every control; stored under the name unless it is empty.
    ProfileEntry storeProfileSettings(const std::string& name);
    // False, with no control changed, when no profile has the name.
    bool applyProfileSettings(const std::string& name);
    void onProfileChanged();
    void onProfileKillFocus();
    void pruneProfiles();
    bool saveState() override;
    void storeState() override;

    // ---- runs ----
    // "Start": a press while a run goes on only asks it to stop.
    void onStartPressed();
    void onButtonClicked(int id);
    void setControlsEnabled(bool enable);
    // Worker thread: the engine object set up from the inputs.
    void createDir2Dat(const Dir2DatInputs& inputs, const std::shared_ptr<ProgressBar>& progress);
    // The tree of a generated datfile; stops adding sets at a stop request.
    TreeItemPtr buildResultTree(const pugi::xml_document& document);

    std::string currentProfile;
    SettingsMap settingsMap;
    std::map<std::string, int> iconMap;

    CComboBoxStorage* profile_;
    CComboBoxStorage* input_;
    CComboBoxStorage* output_;
    CComboBoxStorage* match_;
    QCheckBox* recursive_;
    QCheckBox* matchInfo_;
    QPushButton* start_;
    Dir2DatUIDlgOptions* options_;
    std::shared_ptr<Dir2DatUIDlgHeader> header_;
    std::unique_ptr<Dir2Dat> dir2dat_;

protected:
    void OnInitDialog() override;
    void deferredInit() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Dir2DatInputs readInputs();
    void chooseOutputFile();
    void runDir2Dat(const Dir2DatInputs& inputs, std::chrono::steady_clock::time_point start);
    // UI thread: the end of every run; root is the tree to show (may be null).
    void finishRun(const std::string& progressText, const TreeItemPtr& root,
                   std::chrono::steady_clock::time_point start);

};

}  // namespace kavrin
