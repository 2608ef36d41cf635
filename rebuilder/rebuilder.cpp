#include "rebuilder/archive_writers.h"
#include "rebuilder/rebuilder.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "foundation/archives/zip/commit_queue.h"
#include "foundation/archives/zip/member_compressor.h"
#include "foundation/common/folder_identity.h"
#include "foundation/common/strings.h"
#include "foundation/run/stop_signals.h"
#include "foundation/settings/settings.h"
#include "model/datfile.h"
#include "model/view_builder.h"
#include "model/views.h"

namespace kavrin {

namespace fs = std::filesystem;

Rebuilder::Rebuilder(std::shared_ptr<DatFile> datFile_, std::shared_ptr<Settings> settings_)
    : toolName(ModuleRebuilder),
      datFile(std::move(datFile_)),
      settings(std::move(settings_)),
      progressBar(std::make_shared<ProgressNIL>()),
      cancelHandler(std::make_shared<CancelHandlerNIL>()) {}

Rebuilder::~Rebuilder() { clearStopHandler(this); }

void Rebuilder::setDatFile(std::shared_ptr<DatFile> loaded) {
    // Views of another datfile are of no use.
    if (loaded != datFile) viewBuilder.reset();
    datFile = std::move(loaded);
}

void Rebuilder::setThreads(const std::string& text) { threads = text; }

void Rebuilder::setMergeMode(const std::string& text) { mergeMode = mergeModeFromText(text); }

void Rebuilder::setPattern(const std::string& text) {
    pattern = normalizeDestinationPattern(datFile.get(), text);
}

void Rebuilder::setCompression(const std::string& text) {
    const std::string lower = toLower(text);
    if (lower == "7z") {
        compression = RebuildCompression::SevenZip;
    } else if (lower == "none") {
        compression = RebuildCompression::None;
    } else {
        if (lower == "rezip") rezip = true;
        compression = RebuildCompression::Zip;
    }
}

void Rebuilder::setCompressionLevel(const std::string& text) { compressionLevel = text; }

void Rebuilder::setSha1Mode(const std::string& text) {
    if (text == "output")
        sha1Mode = Sha1Mode::Output;
    else if (text == "both")
        sha1Mode = Sha1Mode::Both;
    else if (text == "none")
        sha1Mode = Sha1Mode::None;
    else
        sha1Mode = Sha1Mode::Input;
}

void Rebuilder::setLinkMode(const std::string& text) {
    if (text == "hard")
        linkMode = LinkMode::Hard;
    else if (text == "sym")
        linkMode = LinkMode::Sym;
    else
        linkMode = LinkMode::None;
}

void Rebuilder::setFilter(const std::string& text) { filter = text; }
void Rebuilder::setLogger(Logger logger_) { logger = logger_ ? errorLines.pass(std::move(logger_)) : nullptr; }
void Rebuilder::setProgressBar(std::shared_ptr<ProgressBar> bar) {
    progressBar = bar ? std::move(bar) : std::make_shared<ProgressNIL>();
}
void Rebuilder::setCancelHandler(std::shared_ptr<CancelHandler> handler) {
    cancelHandler = handler ? std::move(handler) : std::make_shared<CancelHandlerNIL>();
}
Logger Rebuilder::getLogger() const { return logger ? logger : makeNullLogger(); }
std::shared_ptr<ProgressBar> Rebuilder::getProgressBar() const { return progressBar; }
std::shared_ptr<CancelHandler> Rebuilder::getCancelHandler() const { return cancelHandler; }
fs::path Rebuilder::getDestination() const { return destination; }

std::string Rebuilder::getMergeModeName() const { return mergeModeName(mergeMode); }

void Rebuilder::cleanup() {
    // Members compressed ahead that were not written are dropped here.
    compressAhead.reset();
    // What was written reaches its place also when the run stops.
    finishCommits();
    commits.reset();
    matchedFiles.clear();
    destinationFiles.clear();
    destinationPlaces = KeptPlaces();
    removeEmptiedSourceFolders();
    progressBar->setMarquee(false, "");
}

void Rebuilder::removeEmptiedSourceFolders() {
    if (!deleteSources) return;
    std::lock_guard lock(sourceFolderMutex);
    // A folder that a link of the input leads to stays, emptied or not: the
    // link is the user's name for it and would lead nowhere.
    std::set<FileIdentity> linkedTo;
    for (const auto& folder : sourceFolders) {
        std::error_code ignored;
        if (fs::is_symlink(fs::symlink_status(folder, ignored)))
            if (const auto identity = fileIdentity(folder)) linkedTo.insert(*identity);
    }
    // Backwards, so that children go before their parents; a folder that
    // still holds anything stays.
    for (auto it = sourceFolders.rbegin(); it != sourceFolders.rend(); ++it) {
        std::error_code ignored;
        if (!fs::is_directory(fs::symlink_status(*it, ignored)) || !fs::is_empty(*it, ignored)) continue;
        if (const auto identity = fileIdentity(*it); identity && linkedTo.count(*identity)) continue;
        removeEmptyFolder(*it);
    }
}

void Rebuilder::stopOnSignal() {
    // The driver and pool tasks may still run: their containers stay; the
    // process ends next.
    auto log = getLogger();
    log->info("rebuilding stopped, cleaning up...");
    log->flush();
    progressBar->setMarquee(false, "");
    // The folders that the run has emptied so far go, as at the end of a run.
    removeEmptiedSourceFolders();
    // What the run's threads fail at from here on is the stop's own doing
    // (their temporary folder goes next, and no temporary can be made any
    // more): the stop stays the last line.
    errorLines.silence();
    if (settings) settings->emptyTempFolderAtStop(ModuleRebuilder);
}

}  // namespace kavrin
