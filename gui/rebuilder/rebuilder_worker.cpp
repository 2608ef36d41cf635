// The Rebuilder page's runs: inputs read on the UI thread, the rebuild on a
// detached worker thread, the end of the run back on the UI thread.
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <thread>

#include "foundation/common/absolute_path.h"
#include "foundation/common/strings.h"
#include "foundation/files/program_folders.h"
#include "gui/rebuilder/rebuilder_page.h"
#include "gui/scanner/option_pages.h"
#include "gui/scanner/scanner_page.h"
#include "gui/shell/app.h"
#include "gui/shell/combo_storage.h"
#include "gui/shell/misc_about.h"
#include "gui/shell/tree_ctrl.h"
#include "rebuilder/rebuilder.h"

namespace fs = std::filesystem;

namespace kavrin {

// Copies plain strings and flags out of the widgets, since Qt allows widget access only on the GUI
// thread. Changes made to the controls afterwards don't reach the run that was started with this
// copy.
RebuildInputs RebuilderUIDlg::readInputs() {
    RebuildInputs in;
    in.source = source_->getCurrent();
    in.inputPaths = input_->getCurrent();
    in.outputPath = output_->getCurrent();
    in.backupPath = backup_->getCurrent();
    in.mode = options_->mode->getCurrent();
    in.filter = modifiers_->filter->getCurrent();
    in.pattern = modifiers_->pattern->getCurrent();
    in.compress = options_->compress->getCurrent();
    in.sha1 = options_->sha1->getCurrent();
    in.links = options_->links->getCurrent();
    in.deleteInput = options_->deleteInput->isChecked();
    in.recursive = recursive_->isChecked();
    in.logLevel = misc_->logLevel->getCurrent();
    in.compressionLevel = misc_->compressionLevel->getCurrent();
    in.zipMethod = misc_->zipMethod->getCurrent();
    in.threads = misc_->threads->getCurrent();
    return in;
}

void RebuilderUIDlg::onStartPressed() {
    // The same button starts and stops, so a press during a run ends here before the log is
    // cleared or the inputs are read.
    if (stopIfRunning()) return;
    const auto start = std::chrono::steady_clock::now();
    clearRunView();
    const RebuildInputs inputs = readInputs();
    setLogLevel(inputs.logLevel);

    // The folder set is built anew at each press, otherwise folders of an earlier run would still
    // count as shared with the Scanner.
    clearUsedFolders();
    addUsedFolders(splitPaths(inputs.inputPaths));
    addUsedFolders({inputs.outputPath});
    // The backup path counts too: the rebuild writes replaced files there.
    addUsedFolders({inputs.backupPath});
    ToolPage* scanner = theApp.scannerPage;
    // Asked before the run is claimed and before any control is locked, so refusing needs only the
    // error line and a plain return.
    if (scanner && scanner->isRunning() && foldersOverlap(usedFolderSet(), scanner->usedFolderSet())) {
        logger_->error("running scanner shares folders. Abort rebuild.");
        return;
    }
    // Once the claim succeeds, every way out has to end in finishRun. The missing input branch
    // calls it directly and the worker posts it to the UI thread.
    if (!claimUserRun()) return;
    // A stop requested during the previous run must not carry over, as the worker checks the
    // handler before and after its load.
    cancelHandler_->reset();

    const char* missing = nullptr;
    // Only the first problem is reported: with both source and output empty, the message names the
    // source, and the output comes up at the next press.
    if (inputs.source.empty())
        missing = "Source XML / EXE is required";
    else if (inputs.inputPaths.empty())
        missing = "I/O input paths are required";
    else if (inputs.outputPath.empty())
        missing = "I/O output path is required";
    else if (inputs.backupPath.empty())
        missing = "I/O backup path is required";
    else if (inputs.deleteInput && inputs.links == "sym")
        // Every link would lead to a removed file.
        missing = "symbolic links can't be combined with deleting rebuilt files from input";
    if (missing) {
        logger_->error(missing);
        finishRun("failed", start);
        return;
    }
    start_->setText(QStringLiteral("S&top"));
    setControlsEnabled(false);
    // The inputs are copied into the thread, and treeSwitches is called while the capture is
    // built, still on the UI thread. The worker thus works on the state at the press of the
    // button.
    std::thread([this, inputs, switches = treeSwitches(), start] { runRebuild(inputs, switches, start); }).detach();
}

void RebuilderUIDlg::runRebuild(const RebuildInputs& inputs, const TreeSwitches& switches,
                                std::chrono::steady_clock::time_point start) {
    TreeItemPtr tree;
    // As on every page: a run that could not do its work failed.
    bool failed = true;
    std::size_t failedChanges = 0;
    // What this run's rebuild did before a stop, as its line says it.
    std::string stopLine;
    try {
        logProgramFolders(logger_);
        auto progress = makeProgressUI(progress_, status_);
        // A copy, because loadDatFile replaces the text with the path it loaded. The error line in
        // the catch block still names the source as the user entered it.
        std::string datfilePath = inputs.source;
        bool changed = false;
        FolderLocks locks;
        if (refusedBeforeLoad(inputs, locks)) {
            // Told already; the datfile is not loaded for a run that can't go on.
        } else if (!loadDatFile(datfilePath, changed, inputs.filter, progress)) {
            // A load ended by a stop also returns false; it is no error and shows up only as
            // "Cancelled".
            if (!cancelHandler_->isCancelled()) logger_->error("can't load {}", datfilePath);
        } else if (!cancelHandler_->isCancelled()) {
            createRebuilder(changed, inputs, progress);
            if (rebuilder_->setPaths(splitPaths(inputs.inputPaths), inputs.outputPath, inputs.backupPath,
                                     programFolder)) {
                // Given up only now: the run takes the same folders at once.
                locks.release();
                const auto outcome = rebuilder_->rebuild();
                // Copied whatever the outcome, since a stopped rebuild doesn't get into the branch
                // below but its line is still needed for the final text.
                stopLine = rebuilder_->stopLine;
                if (ranThrough(outcome)) {
                    failedChanges = rebuilder_->failedChanges.count();
                    failed = false;
                    tree = buildResultTree(switches, progress);
                }
            }
        }
        progress->init(0);
    } catch (const std::exception& error) {
        // The exception may come from building the tree, after a finished rebuild has already set
        // this to false.
        failed = true;
        logger_->error("rebuild {} failed due to {}", inputs.source, error.what());
    }
    // Read once, so that the text and the decision to show the tree agree even if a stop arrives
    // in between. A stop outranks a failure: cancelling during the load leaves failed true, yet
    // the text says "Cancelled".
    const bool cancelled = cancelHandler_->isCancelled();
    const std::string text = cancelled ? withStopLine("Cancelled", stopLine)
                             : failed  ? "failed"
                                       : withFailedChanges("Done", failedChanges);
    const bool autoExpand = switchOn(switches, 32807);
    // Everything is captured by value because the worker's locals are gone when the UI thread gets
    // to this. The tree is shown before finishRun unlocks the controls.
    runOnUiThread(this, [this, text, start, tree, cancelled, autoExpand] {
        if (tree && !cancelled) showResultTree(tree, autoExpand);
        finishRun(text, start);
    });
}

bool RebuilderUIDlg::refusedBeforeLoad(const RebuildInputs& inputs, FolderLocks& locks) {
    // Checked as the run checks them, on a rebuilder of their own: the run's
    // keeps its views for the next run of the same datfile.
    Rebuilder checks(nullptr, globalSettings);
    // The same three settings that createRebuilder passes on, set before the checks are called so
    // that they judge the paths with this run's values.
    checks.deleteSources = inputs.deleteInput;
    checks.setLinkMode(inputs.links);
    checks.recursive = inputs.recursive;
    checks.setLogger(logger_);
    if (!checks.setPaths(splitPaths(inputs.inputPaths), inputs.outputPath, inputs.backupPath, programFolder))
        return true;
    // A relative source is resolved against the program folder, not the working directory. Any
    // outcome other than Ran refuses the run.
    if (checks.checkAhead(inputs.pattern, makeAbsolute(inputs.source, programFolder)) != RunOutcome::Ran) return true;
    // Locks come last, so a run refused for its paths or pattern never takes any. acquire hands
    // its reason back as text, which is why it is logged here.
    if (std::string failure; !locks.acquire(checks.folderUses(), failure)) {
        logger_->error("{}", failure);
        return true;
    }
    return false;
}

void RebuilderUIDlg::finishRun(const std::string& progressText, std::chrono::steady_clock::time_point start) {
    status_->setText(toQ(progressText));
    setControlsEnabled(true);
    start_->setText(QStringLiteral("S&tart"));
    endRun(start, progressText);
}

TreeItemPtr RebuilderUIDlg::buildResultTree(const TreeSwitches& switches,
                                            const std::shared_ptr<ProgressBar>& progress) {
    // Each part is needed for a tree: no stop, a rebuilder with a view builder, and a loaded
    // document. After a failed load the rebuilder is gone, so a refresh ends here with null.
    if (cancelHandler_->isCancelled() || !rebuilder_ || !rebuilder_->viewBuilder || datfile.documents.empty())
        return nullptr;
    progress->setMarquee(true, "building result tree");
    TreeItemPtr root = buildRebuildResultTree(*rebuilder_->viewBuilder, datfile.documents.front()->document_element(),
                                              switches, *cancelHandler_);
    progress->setMarquee(false, {});
    return root;
}

void RebuilderUIDlg::showResultTree(const TreeItemPtr& root, bool autoExpand) {
    // The emptiness test must come first, as front on an empty vector is undefined. A root element
    // named "softwarelists" marks the datfile as a collection of lists for the display.
    const bool collection =
        !datfile.documents.empty() && std::string(datfile.documents.front()->document_element().name()) == "softwarelists";
    showTreeModel(tree_, root, autoExpand, collection);
}

// Rebuilds the tree from the last result without a new rebuild. It claims the page like a run
// does, because the worker reads the rebuilder and datfile that a run would replace. It ends with
// releaseRun instead of finishRun, so the status text of a run is not written.
void RebuilderUIDlg::startRefresh() {
    if (!claimRun()) return;
    restoring = true;
    start_->setText(QStringLiteral("S&top"));
    setControlsEnabled(false);
    const TreeSwitches switches = treeSwitches();
    std::thread([this, switches] {
        // Stays null if building throws. The step on the UI thread is posted in either case, so
        // the controls are unlocked and the claim is released after an error too.
        TreeItemPtr root;
        try {
            root = buildResultTree(switches, makeProgressUI(progress_, status_));
        } catch (const std::exception& error) {
            logger_->error("result tree failed due to {}", error.what());
        }
        const bool autoExpand = switchOn(switches, 32807);
        runOnUiThread(this, [this, root, autoExpand] {
            showRefreshedTree(root, autoExpand);
            setControlsEnabled(true);
            start_->setText(QStringLiteral("S&tart"));
            restoring = false;
            releaseRun();
        });
    }).detach();
}

bool RebuilderUIDlg::loadDatFile(std::string& source, bool& changed, const std::string& filter,
                                 const std::shared_ptr<ProgressBar>& progress) {
    const DatfileLoadContext context{programFolder, cancelHandler_, exportTimeLimit, logger_, globalSettings, filter};
    const bool ok = loadDatfileSource(datfile, context, source, changed, 1, progress);
    // The old rebuilder was made for the previous datfile. Dropping it forces createRebuilder to
    // make a new one at the next load, even if that load reports no change.
    if (!ok) rebuilder_.reset();
    return ok;
}

void RebuilderUIDlg::createRebuilder(bool changed, const RebuildInputs& in,
                                     const std::shared_ptr<ProgressBar>& progress) {
    // With an unchanged datfile the rebuilder of the last run is reused and still carries that
    // run's settings. Every option therefore has to be set again below, and a new option needs its
    // own line here.
    if (!rebuilder_ || changed) rebuilder_ = std::make_unique<Rebuilder>(datfile.datFile, globalSettings);
    Rebuilder& rebuilder = *rebuilder_;
    rebuilder.setCompressionLevel(in.compressionLevel);
    // Only "zstd" selects 1; "deflate" and any other text give 0.
    rebuilder.compressionMethod = in.zipMethod == "zstd" ? 1 : 0;
    rebuilder.setThreads(threadSetting(in.threads));
    rebuilder.setMergeMode(in.mode);
    rebuilder.deleteSources = in.deleteInput;
    rebuilder.setPattern(in.pattern);
    // Has to stay ahead of setCompression, or it would undo a "rezip" chosen for this run.
    rebuilder.rezip = false;  // kept from an earlier "rezip" run otherwise
    rebuilder.setCompression(toLower(in.compress));
    rebuilder.setSha1Mode(in.sha1);
    rebuilder.setLinkMode(in.links);
    rebuilder.setFilter(in.filter);
    rebuilder.setProgressBar(progress);
    rebuilder.setCancelHandler(cancelHandler_);
    rebuilder.setLogger(logger_);
    rebuilder.recursive = in.recursive;
}

}  // namespace kavrin
