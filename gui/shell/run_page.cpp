/*
 * Gives tool pages that run an operation their common controls, log commands and run state.
 * claimRun takes the page for one run, ranThrough notes from the outcome whether a failure counts
 * as refused, and endRun words the closing log line from that and releases the page. stopIfRunning
 * and endRun both use the cancel handler that resetRunState makes, so it must exist before a run
 * is claimed.
 */
#include "gui/shell/run_page.h"

#include <QGroupBox>
#include <QProgressBar>
#include <QPushButton>

#include "foundation/common/strings.h"
#include "foundation/files/program_folders.h"
#include "gui/rebuilder/result_tree.h"
#include "gui/shell/app.h"
#include "gui/shell/page_entries.h"
#include "gui/shell/tree_ctrl.h"

namespace kavrin {

bool didItsWork(RunOutcome outcome) { return outcome == RunOutcome::Ran || outcome == RunOutcome::ChangesFailed; }

std::string withStopLine(const std::string& status, const std::string& stopLine) {
    return stopLine.empty() ? status : status + ": " + stopLine;
}

// For the status "done", 1 failed change gives "done, 1 change failed" and 3 give "done, 3 changes
// failed".
std::string withFailedChanges(const std::string& status, std::size_t failed) {
    if (failed == 0) return status;
    return status + ", " + std::to_string(failed) + (failed == 1 ? " change failed" : " changes failed");
}

RunPage::RunPage(const char* name, QWidget* parent)
    : ToolPage(QString::fromUtf8(name), 504, 382, parent), name_(name) {
    programFolder = theApp.programFolder.empty() ? programFolders().dataFolder : theApp.programFolder;
}

RunPage::~RunPage() = default;

void RunPage::addRunControls(const RunControlIds& ids, int progressWidth) {
    settingsGroup_ = add(ids.settingsGroup, new QGroupBox(QStringLiteral("Settings")), 7, 138, 191, 134);
    settingsGroup_->hide();
    tree_ = add(ids.tree, new CFastTreeCtrl, 204, 11, 293, 260);
    status_ = add(ids.status, new StatusLine(QStringLiteral("0%")), 7, 273, progressWidth, 8);
    progress_ = add(ids.progress, new QProgressBar, 7, 285, progressWidth, 8);
    progress_->setRange(0, 100);
    progress_->setTextVisible(false);
}

void RunPage::addLog(int id) {
    log_ = add(id, new CFastListCtrl, 7, 299, 490, 75);
    setTips({{log_, "Logging information is shown here.\nA context menu is available for further options."}});
    // The page's name forms both the logger's name and the settings key: a page named "Scanner"
    // uses "Scanner/UI/log/autoscroll".
    logger_ = makePageLogger("ListControlLogger" + name_, log_, name_ + "/UI/log/autoscroll");
    connectLogMenu(log_, [this] { return makeLogMenu(); }, [this](int command) { onLogCommand(command); });
}

QPushButton* RunPage::addSymbolButton(int id, const char* symbol, int x, int y, int width, int height) {
    auto* button = add(id, new QPushButton, x, y, width, height);
    button->setText(symbolCaption(button, QString::fromUtf8(symbol), QStringLiteral("X")));
    return button;
}

void RunPage::resetRunState() {
    running = false;
    restoring = false;
    if (auto sink = listSinkOf(logger_)) sink->resetErrors();
    cancelHandler_ = makeCancelHandlerUI();
}

// Needs addRunControls and addLog to have made the tree and the log.
void RunPage::clearLogAndTree() {
    log_->deleteAllItems();
    tree_->deleteAllItems();
    setupLogColumns(log_, name_ + "/UI/log/colwidth");
}

QMenu* RunPage::makeLogMenu() {
    return makeLogListMenu(this, globalSettings && globalSettings->getBool(name_ + "/UI/log/autoscroll"));
}

// False means that the command is not one of these two. The autoscroll command changes the stored
// setting and the list sink together; without settings it changes nothing but still counts as
// handled.
bool RunPage::onLogCommand(int command) {
    if (command == 32774) return runCopyCommand(command, log_, tree_);
    if (command != 32772) return false;
    if (globalSettings) {
        const std::string key = name_ + "/UI/log/autoscroll";
        const bool autoscroll = !globalSettings->getBool(key);
        globalSettings->setValue(key, boolText(autoscroll));
        if (auto sink = listSinkOf(logger_)) sink->setAutoscroll(autoscroll);
    }
    return true;
}

// True means that a stop was requested, not that the worker has ended; running stays set until
// releaseRun.
bool RunPage::stopIfRunning() {
    if (!running.load()) return false;
    cancelHandler_->cancel();
    logStopRequested(logger_);
    return true;
}

bool RunPage::claimRun() {
    bool idle = false;
    // Test and set are one atomic step, so of two callers at the same time only one gets the run.
    if (!running.compare_exchange_strong(idle, true)) return false;
    // Assumed until ranThrough gets an outcome, so a run that ends as "failed" before that is
    // logged as refused.
    refused_ = true;
    // The window answers meanwhile, and says that it works.
    setCursor(Qt::BusyCursor);
    return true;
}

bool RunPage::claimUserRun() {
    if (running.load()) return false;
    // Written before the claim, and not at all while a run is on. claimRun tests again, because
    // running may have changed since the test above.
    theApp.writeSettingsNow();
    return claimRun();
}

void RunPage::releaseRun() {
    unsetCursor();
    running = false;
}

bool RunPage::ranThrough(RunOutcome outcome) {
    // Only WriteFailed makes endRun log a failed status as "Failed"; with another outcome it says
    // "Refused".
    refused_ = outcome != RunOutcome::WriteFailed;
    return didItsWork(outcome);
}

void RunPage::clearRunView() {
    // Cleared so that endRun tells only of errors from this run.
    if (auto sink = listSinkOf(logger_)) sink->resetErrors();
    log_->deleteAllItems();
    tree_->deleteAllItems();
    progress_->setRange(0, 100);
    progress_->setValue(0);
    status_->setText(QStringLiteral("0%"));
}

void RunPage::endRun(std::chrono::steady_clock::time_point start, const std::string& status) {
    // The log ends as the status does: a stopped run is no run done.
    const char* ending = status == "failed"                            ? (refused_ ? "Refused" : "Failed")
                         : toLower(status).starts_with("cancelled") ? "Cancelled"
                                                                       : "Done";
    logger_->info("{}, overall time {}", ending, formatDuration(getElapsedMilliseconds(start)));
    auto sink = listSinkOf(logger_);
    if (sink && sink->errorsOccurred()) logErrorsOccurred(logger_);
    // The handler is reset before the page is released, because a new run can be claimed as soon
    // as running is false and a later reset could wipe out its stop request.
    cancelHandler_->reset();
    releaseRun();
}

}  // namespace kavrin
