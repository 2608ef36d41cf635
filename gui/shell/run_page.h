#pragma once
// The tool pages that run one engine operation from a Start/Stop button
// (Scanner, Rebuilder, Dir2Dat): the hidden settings group, the result tree,
// the progress row and the log at the same places on each, the Misc
// sub-page, the stop request and the steps every run starts and ends with.
// Settings keys start with the page's name ("Scanner/UI/log/colwidth").
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/run/run_outcome.h"
#include "gui/shell/bridges.h"
#include "gui/shell/pages.h"
#include "gui/shell/status_line.h"

class QGroupBox;
class QMenu;
class QProgressBar;
class QPushButton;

namespace kavrin {

class CFastTreeCtrl;
class MiscDlgOptions;

// The status a run ends with, and how many of its changes failed if any
// ("done, 3 changes failed").
std::string withFailedChanges(const std::string& status, std::size_t failed);
// A stopped run's status with the engine's line of what it did before the
// stop ("rebuild stopped: ...", "fix stopped before ..."), where it told one.
std::string withStopLine(const std::string& status, const std::string& stopLine);
// Whether an engine run did its work: one refused before it (no set
// selected, a folder held, an unusable datfile) failed, as a refused input does.
bool didItsWork(RunOutcome outcome);

class RunPage : public ToolPage {
public:
    // name: the caption and the first part of every settings key.
    RunPage(const char* name, QWidget* parent);
    ~RunPage() override;

    // Tests may point the program's folder elsewhere ("scans", "fixdats", "exports").
    std::filesystem::path programFolder;

    CFastTreeCtrl* tree_ = nullptr;
    CFastListCtrl* log_ = nullptr;
    StatusLine* status_ = nullptr;
    QProgressBar* progress_ = nullptr;
    MiscDlgOptions* misc_ = nullptr;
    std::shared_ptr<CancelHandlerUI> cancelHandler_;

    // The log list's menu as shown now ("&Copy To Clipboard", "Auto &Scroll");
    // the caller owns it.
    QMenu* makeLogMenu();
    // The log menu's commands; false for any other command.
    bool onLogCommand(int command);

protected:
    // The ids a page gives the controls every run page has.
    struct RunControlIds {
        int settingsGroup;
        int tree;
        int status;
        int progress;
    };
    // The hidden settings group, the result tree and the progress row; the
    // row ends where the page's start buttons begin.
    void addRunControls(const RunControlIds& ids, int progressWidth);
    // The log list below everything, with its tip, and the page's logger on it.
    void addLog(int id);
    // A small button showing a symbol ("❌" to clear, "↩" for the list
    // commands), "X" where the font cannot draw it.
    QPushButton* addSymbolButton(int id, const char* symbol, int x, int y, int width, int height);

    // Start-up: no worker, no errors counted, a fresh stop request; the log
    // and the tree empty, the log's columns as stored.
    void resetRunState();
    void clearLogAndTree();

    // A start button pressed while the worker runs: asks it to stop, logs the
    // request and answers true; answers false when nothing runs.
    bool stopIfRunning();
    // Marks the page running unless it already is; on the UI thread before
    // any thread starts, so a second press only stops.
    bool claimRun();
    // claimRun for a run the user started: the settings it starts with are
    // written first, so that they are kept whatever ends the program.
    bool claimUserRun();
    // The page idle again; on the UI thread.
    void releaseRun();
    // Empties the log and the result tree and sets the progress back to 0%.
    void clearRunView();
    // Whether the engine's run did its work (didItsWork), noting how it
    // ended for endRun.
    bool ranThrough(RunOutcome outcome);
    // The end of every run: the overall time, said as the status says it
    // ("Done"; "Cancelled" for a stopped run; for a run that "failed",
    // "Refused" when a check refused it before any change, else "Failed"), the errors notice, the stop request
    // cleared and the page idle again.
    void endRun(std::chrono::steady_clock::time_point start, const std::string& status);

    const std::string name_;
    QGroupBox* settingsGroup_ = nullptr;

private:
    // A run that fails before its engine tells otherwise was refused (an
    // input missing, a path or the datfile refused).
    std::atomic<bool> refused_{true};
};

}  // namespace kavrin
