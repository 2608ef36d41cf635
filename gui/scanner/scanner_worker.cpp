// The Scanner page's runs: inputs read on the UI thread, the scan on a
// detached worker thread, the end of the run back on the UI thread.
#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <stdexcept>
#include <thread>

#include "foundation/files/program_folders.h"
#include "foundation/files/safe_paths.h"
#include "foundation/common/absolute_path.h"
#include "foundation/common/strings.h"
#include "foundation/settings/xml_file.h"
#include "gui/scanner/option_pages.h"
#include "gui/rebuilder/result_tree.h"
#include "gui/scanner/result_tree.h"
#include "gui/scanner/scanner_page.h"
#include "gui/shell/app.h"
#include "gui/shell/combo_storage.h"
#include "gui/shell/misc_about.h"
#include "gui/shell/tree_ctrl.h"
#include "gui/source/datfile_load.h"
#include "gui/source/source_command.h"
#include "gui/source/path_list.h"
#include "model/datfile.h"
#include "model/datfile_open.h"
#include "model/view_builder.h"
#include "scanner/scanner.h"

namespace fs = std::filesystem;

namespace kavrin {

// Runs a scan from button press to finished page. The press copies the page's inputs on the UI
// thread, claims the run and starts a detached worker, which checks and locks the folders, loads
// the datfile, sets up the engine scanner, runs it and builds the result tree. The worker shows
// nothing itself: it posts the tree and the end text to the UI thread. Restoring a stored result
// takes the same load, scanner and tree steps without running the engine. The load must come
// before the scanner's set-up, as it tells whether the kept scanner still fits the datfile.
bool foldersOverlap(const std::set<std::string>& a, const std::set<std::string>& b) {
    // Lying inside is one-sided, so each pair is asked both ways: with /roms/a in the first set
    // and /roms in the second only the first test can hold, with the sets swapped only the second.
    for (const auto& first : a)
        for (const auto& second : b)
            if (isInsideRoots(first, {second}) || isInsideRoots(second, {first})) return true;
    return false;
}


// Copies the widgets' values so that the worker has no need to read them, and an edit made during
// the run does not reach it. The numbers stay text here; createScanner turns them into values.
ScanInputs ScannerUIDlg::readInputs(bool fullScan) {
    ScanInputs in;
    in.fullScan = fullScan;
    in.source = source_->getCurrent();
    in.romPaths = romPaths_->getCurrent();
    in.samplePaths = samplePaths_->getCurrent();
    in.backupPath = backup_->getCurrent();
    in.addPaths = modifiers_->addPaths->getCurrent();
    in.logLevel = misc_->logLevel->getCurrent();
    in.filter = modifiers_->filter->getCurrent();
    in.pattern = modifiers_->pattern->getCurrent();
    in.unneededMask = modifiers_->unneededMask->getCurrent();
    in.removeMatches = modifiers_->removeMatches->isChecked();
    in.checkVersion = chd_->checkVersion->isChecked();
    in.includeBadDumps = chd_->includeBadDumps->isChecked();
    in.chdVersion = chd_->chdVersion->getCurrent();
    in.mode = options_->mode->getCurrent();
    in.sha1 = options_->sha1->isChecked();
    in.fix = options_->fix->isChecked();
    in.filterMode = options_->filterMode->getCurrent();
    in.threads = misc_->threads->getCurrent();
    in.compressionLevel = misc_->compressionLevel->getCurrent();
    in.zipMethod = misc_->zipMethod->getCurrent();
    in.backupAsAddPath = backupAsAddPath_->isChecked();
    return in;
}

void ScannerUIDlg::showProgressText(const std::string& text) { status_->setText(toQ(text)); }

void ScannerUIDlg::onStartPressed(bool fullScan) {
    setLogLevel(misc_->logLevel->getCurrent());
    if (stopIfRunning()) return;
    const auto start = std::chrono::steady_clock::now();
    const ScanInputs inputs = readInputs(fullScan);

    std::set<std::string> ownFolders;
    // The set has to describe this press before the overlap test below reads it, so the folders of
    // the press before are dropped first.
    clearUsedFolders();
    for (const std::string* text : {&inputs.romPaths, &inputs.samplePaths, &inputs.addPaths})
        addUsedFolders(splitPaths(*text));
    addUsedFolders({inputs.backupPath});
    // Compared as real paths, both ways, the backup path included.
    ToolPage* rebuilder = theApp.rebuilderPage;
    // Tested before the run is claimed, so this exit has nothing to give back and can simply
    // return.
    if (rebuilder && rebuilder->isRunning() && foldersOverlap(usedFolderSet(), rebuilder->usedFolderSet())) {
        logger_->error("running rebuilder shares folders. Abort scan.");
        return;
    }
    // Once the run is claimed it has to be ended through finishRun: the missing-input exit calls
    // it directly, the worker posts it.
    if (!claimUserRun()) return;
    // A stop left over from the last run would otherwise end this one as cancelled at its first
    // check.
    cancelHandler_->reset();
    clearRunView();
    // Without a model rearrangeTree does nothing, so a tree switch pressed during the run can't
    // bring the old tree back.
    treeModel_.reset();

    const char* missing = nullptr;
    // Only the first gap is told: with source, rom paths and backup all empty, the message names
    // the source alone.
    if (inputs.source.empty())
        missing = "Source XML/EXE is required";
    else if (inputs.romPaths.empty())
        missing = "I/O rom paths are required";
    else if (inputs.backupPath.empty())
        missing = "I/O backup path is required";
    if (missing) {
        logger_->error(missing);
        finishRun("failed", start);
        return;
    }
    (fullScan ? newScan_ : scan_)->setText(QStringLiteral("S&top"));
    setControlsEnabled(false, fullScan);
    // The lambda holds copies of inputs and start, since both locals are gone when this method
    // returns. The page is held by pointer only and has to outlive the thread.
    std::thread([this, inputs, start] { runScan(inputs, start); }).detach();
}

void ScannerUIDlg::runScan(const ScanInputs& inputs, std::chrono::steady_clock::time_point start) {
    // Failure is the starting value, so a refusal, a failed load or an exception needs no
    // assignment of its own; only a run that went through changes it.
    std::string outcome = "failed";
    ArrangedScanTree tree;
    // Where this run's fix stopped, as its line says it.
    std::string stopLine;
    try {
        logProgramFolders(logger_);
        auto progress = makeProgressUI(progress_, status_);
        // A copy, because loadDatFile replaces the text with the path it loaded, while the error
        // line below still names the source as entered.
        std::string datfile = inputs.source;
        bool changed = false;
        std::shared_ptr<FolderLocks> locks;
        std::vector<FolderUse> lockedUses;
        if (refusedBeforeLoad(inputs, locks, lockedUses)) {
            // Told already; the datfile is not loaded for a run that can't go on.
        } else if (!loadDatFile(datfile, changed, inputs.samplePaths.empty() ? 1 : 0, inputs.filter, progress)) {
            if (!cancelHandler_->isCancelled()) logger_->error("can't load {}", datfile);
        } else if (!cancelHandler_->isCancelled()) {
            createScanner(datfile, changed, inputs, progress);
            if (scanner_->setPaths(splitPaths(inputs.romPaths), splitPaths(inputs.samplePaths), inputs.backupPath,
                                   splitPaths(inputs.addPaths), programFolder)) {
                // The run holds the locks taken before the load.
                scanner_->aheadLocks = std::move(locks);
                scanner_->aheadUses = std::move(lockedUses);
                // A refused run shows no result: the last one is not its own.
                const auto ran = scanner_->run();
                // Copied out here because the text is needed after the try block, where a
                // cancelled run adds it to its outcome.
                stopLine = scanner_->fixStopLine;
                if (ranThrough(ran)) {
                    outcome = withFailedChanges("done", scanner_->failedChanges.count());
                    tree = buildResultTree(progress);
                }
            }
        }
        progress->init(0);
    } catch (const std::exception& error) {
        logger_->error("scan {} failed due to {}", inputs.source, error.what());
    }
    // Looked at last, so a stop outranks every other end: a scan that reached "done" but was
    // stopped while its tree was built still ends as cancelled.
    if (cancelHandler_->isCancelled())
        outcome = withStopLine("cancelled", stopLine);
    // The key is tested first because at() throws on a missing one, and this line is outside the
    // try block of a detached thread. A missing entry counts as off.
    const bool autoExpand = filterMap.contains(32807) && filterMap.at(32807).second;
    runOnUiThread(this, [this, outcome, start, tree, autoExpand] {
        if (tree.model && outcome.starts_with("done")) showResultTree(takeModel(tree), autoExpand);
        finishRun(outcome, start);
    });
}

bool ScannerUIDlg::refusedBeforeLoad(const ScanInputs& inputs, std::shared_ptr<FolderLocks>& locks,
                                     std::vector<FolderUse>& lockedUses) {
    // Checked as the run checks them, on a scanner of their own: the run's
    // keeps its views for the next run of the same datfile.
    Scanner checks(nullptr, globalSettings);
    // Set before setPaths, as createScanner does for the real run. An option that these checks
    // depend on must be set in both places, or they would judge another run than the one that
    // follows.
    checks.fix = inputs.fix;
    checks.backupAsAddPath = inputs.backupAsAddPath;
    checks.setUnneededMask(inputs.unneededMask);
    checks.setLogger(logger_);
    if (!checks.setPaths(splitPaths(inputs.romPaths), splitPaths(inputs.samplePaths), inputs.backupPath,
                         splitPaths(inputs.addPaths), programFolder))
        return true;
    if (checks.checkAhead(inputs.pattern, makeAbsolute(inputs.source, programFolder)) != RunOutcome::Ran) return true;
    std::string failure;
    RunOutcome outcome = RunOutcome::Ran;
    // Locking comes last, so a run refused for its paths, mask or pattern has taken no lock.
    if (!checks.lockAhead(failure, outcome)) {
        logger_->error("{}", failure);
        return true;
    }
    // Moved out before the temporary scanner is destroyed at the return; the caller hands them on
    // to the scanner that runs.
    locks = std::move(checks.aheadLocks);
    lockedUses = std::move(checks.aheadUses);
    return false;
}

void ScannerUIDlg::finishRun(const std::string& progressText, std::chrono::steady_clock::time_point start) {
    // A stopped scan leaves no tree.
    if (progressText == "cancelled") {
        tree_->deleteAllItems();
        treeModel_.reset();
    }
    showProgressText(progressText);
    // This method isn't told which button began the run, so both kinds of control are enabled and
    // both captions are put back.
    setControlsEnabled(true, true);
    setControlsEnabled(true, false);
    newScan_->setText(QStringLiteral("&New Scan"));
    scan_->setText(QStringLiteral("S&can"));
    endRun(start, progressText);
}

void ScannerUIDlg::restoreResult(const ScanInputs& inputs) {
    ArrangedScanTree tree;
    bool resultFound = false;
    try {
        const auto [resultFile, datfile] = getScanResultPaths(inputs.source);
        std::error_code ec;
        // The error_code forms make a path that can't be examined count as absent instead of
        // throwing.
        if (!inputs.source.empty() && fs::exists(resultFile, ec) && fs::exists(datfile, ec)) {
            resultFound = true;
            logger_->info("restoring scan result of {}, please wait...", pathText(datfile));
            // The load and the views are the scan's steps; their messages are not the restore's.
            setLogLevel("off");
            auto progress = makeProgressUI(progress_, status_);
            std::string source = inputs.source;
            bool changed = false;
            if (loadDatFile(source, changed, inputs.samplePaths.empty() ? 1 : 0, inputs.filter, progress) &&
                !cancelHandler_->isCancelled()) {
                createScanner(source, changed, inputs, progress);
                scanner_->createViewBuilder();
                // Views that are already there are used as they are; only a builder without any
                // goes through the selection again.
                if (scanner_->viewBuilder->viewsBySoftwareList.empty()) prepareViewsWithoutScan();
                tree = buildResultTree(progress);
            }
            progress->init(0);
        } else {
            logger_->info("no scan result to restore...");
        }
    } catch (const std::exception& error) {
        // The level may still be "off" from the restore, which would swallow the error line that
        // follows.
        setLogLevel(inputs.logLevel);
        logger_->error("restore of {} failed due to {}", inputs.source, error.what());
    }
    const bool autoExpand = filterMap.contains(32807) && filterMap.at(32807).second;
    runOnUiThread(this, [this, tree, resultFound, autoExpand, level = inputs.logLevel] {
        setLogLevel(level);
        // Read once before the handler is reset further down, as the closing message still depends
        // on it.
        const bool cancelled = cancelHandler_->isCancelled();
        if (tree.model && !cancelled) showResultTree(takeModel(tree), autoExpand);
        setControlsEnabled(true, true);
        newScan_->setText(QStringLiteral("&New Scan"));
        restoring = false;
        releaseRun();
        if (cancelled) cancelHandler_->reset();
        // Without a result the worker has already logged why, so neither closing line fits.
        if (!resultFound) return;
        if (cancelled)
            logger_->warn("restore was cancelled");
        else
            logger_->info("restore done");
    });
}

void ScannerUIDlg::prepareViewsWithoutScan() {
    Scanner& scanner = *scanner_;
    ViewBuilder& views = *scanner.viewBuilder;
    std::vector<fs::path> folders = scanner.romPaths;
    folders.insert(folders.end(), scanner.samplePaths.begin(), scanner.samplePaths.end());
    const auto selected = views.selectMachines(scanner.filter, folders, scanner.hasSamplePaths);
    // Each step goes over every set: a stop is looked at between them.
    if (cancelHandler_->isCancelled()) return;
    bool archived = true;
    if (scanner.mergeMode == 1 || scanner.mergeMode == 2) {
        const ProbeResult roms = scanner.probeContainers(scanner.romPaths);
        bool archiveFound = roms.archiveFound;
        if (!archiveFound) archiveFound = scanner.probeContainers(scanner.samplePaths).archiveFound;
        // With files but no archive in the rom paths and none in the sample paths this is !true ||
        // false, so false. Rom paths without any file give true, the same as the merge modes that
        // skip the probe.
        archived = !roms.fileSeen || archiveFound;
    }
    views.buildViews(selected, archived);
    if (cancelHandler_->isCancelled()) return;
    // The tree reads only the sets by software list; the other maps come with them.
    views.buildHashMaps();
}

ArrangedScanTree ScannerUIDlg::buildResultTree(const std::shared_ptr<ProgressBar>& progress) {
    if (cancelHandler_->isCancelled() || !scanner_ || !scanner_->viewBuilder) return {};
    progress->setMarquee(true, "building result tree");
    pugi::xml_document result;
    std::string reason;
    ArrangedScanTree tree;
    // A result file that can't be loaded leaves the model null, which both callers take as nothing
    // to show.
    if (loadXmlFile(result, scanner_->getScanFile(), reason)) {
        ScanTreeInput input;
        input.views = scanner_->viewBuilder.get();
        input.result = &result;
        input.datfileDocuments = documents_;
        // The switches are kept with the tree, because the user may change one while it is being
        // built; takeModel compares them on the UI thread.
        input.switches = treeSwitches();
        input.fullMergeMode = scanner_->mergeMode == 1;
        input.hasSamplePaths = scanner_->hasSamplePaths;
        // createScanner stores -1 when the version check is off, so the tree then goes by 5; a
        // chosen version of 4 stays 4.
        input.requiredChdVersion = scanner_->chdVersion > 0 ? scanner_->chdVersion : 5;
        tree.model = buildScanTreeModel(input, *cancelHandler_);
        tree.switches = input.switches;
        if (tree.model) tree.root = arrangeScanTree(*tree.model, tree.switches);
    }
    progress->setMarquee(false, {});
    return tree;
}

TreeItemPtr ScannerUIDlg::takeModel(ArrangedScanTree tree) {
    treeModel_ = std::move(tree.model);
    if (!treeModel_) return nullptr;
    const auto switches = treeSwitches();
    // With unchanged switches the root arranged on the worker is used as it is, which spares the
    // UI thread that work.
    return switches == tree.switches ? tree.root : arrangeScanTree(*treeModel_, switches);
}

void ScannerUIDlg::rearrangeTree() {
    if (!treeModel_) return;
    // A full list's sets are many rows: the window says it works meanwhile.
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    const bool autoExpand = filterMap.contains(32807) && filterMap.at(32807).second;
    showResultTree(arrangeScanTree(*treeModel_, treeSwitches()), autoExpand);
    QGuiApplication::restoreOverrideCursor();
}

bool ScannerUIDlg::showsLists() const {
    // The first document alone decides. The empty test must stay in front, since front() on an
    // empty vector is undefined.
    return !documents_.empty() && std::string(documents_.front()->document_element().name()) == "softwarelists";
}

void ScannerUIDlg::showResultTree(const TreeItemPtr& root, bool autoExpand) {
    // In a collection the lists' sets open too.
    showTreeModel(tree_, root, autoExpand, showsLists());
}

bool ScannerUIDlg::loadDatFile(std::string& source, bool& changed, int noSamplePaths, const std::string& filter,
                               const std::shared_ptr<ProgressBar>& progress) {
    // The page's datfile state is moved into the cache for the load and moved back after it, so
    // these members hold nothing usable in between.
    DatfileCache cache{std::move(cachedDatfilePath), datfileState, std::move(datFile_), std::move(documents_),
                       std::move(slHash), datfileWhole_};
    const DatfileLoadContext context{programFolder, cancelHandler_, exportTimeLimit, logger_, globalSettings, filter};
    const bool ok = loadDatfileSource(cache, context, source, changed, noSamplePaths, progress);
    cachedDatfilePath = std::move(cache.cachedDatfilePath);
    datfileState = cache.datfileState;
    datFile_ = std::move(cache.datFile);
    documents_ = std::move(cache.documents);
    slHash = std::move(cache.slHash);
    datfileWhole_ = cache.whole;
    // The kept scanner was built on an earlier datfile. Dropping it makes createScanner build a
    // new one after the next good load, even if that load reports no change.
    if (!ok) scanner_.reset();
    return ok;
}

void ScannerUIDlg::createScanner(const std::string& datfilePath, bool changed, const ScanInputs& in,
                                 const std::shared_ptr<ProgressBar>& progress) {
    int chdVersion = 5;
    if (!textToInt(in.chdVersion, chdVersion)) chdVersion = 5;
    // A scanner kept from the last run still has that run's options, so each one has to be set
    // again below, also when it is off or empty.
    if (!scanner_ || changed) scanner_ = std::make_unique<Scanner>(datFile_, globalSettings);
    Scanner& scanner = *scanner_;
    scanner.setCompressionLevel(in.compressionLevel);
    // Any text other than "zstd", an empty one included, selects 0.
    scanner.compressionMethod = in.zipMethod == "zstd" ? 1 : 0;
    std::string failure;
    // The scan must not start without the folders of its results.
    if (!scanner.setResultPaths(programFolder, datfilePath, failure)) throw std::runtime_error(failure);
    scanner.setThreads(threadSetting(in.threads));
    scanner.setMergeMode(in.mode);
    scanner.setPattern(in.pattern);
    scanner.sha1Mode = in.sha1;
    scanner.newScan = in.fullScan;
    scanner.fix = in.fix;
    scanner.setFilterMode(in.filterMode);
    scanner.setFilter(trimWhiteSpace(in.filter));
    scanner.backupAsAddPath = in.backupAsAddPath;
    scanner.addPathRemove = in.removeMatches;
    scanner.setUnneededMask(in.unneededMask);
    scanner.setProgressBar(progress);
    scanner.setCancelHandler(cancelHandler_);
    scanner.setLogger(logger_);
    if (!scanner.resultPlacementNote().empty()) logger_->info("{}", scanner.resultPlacementNote());
    scanner.chdVersion = in.checkVersion ? chdVersion : -1;
    scanner.chdVersionBadDumps = in.includeBadDumps;
}

}  // namespace kavrin
