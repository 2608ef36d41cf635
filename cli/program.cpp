#include "cli/program.h"

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pugixml.hpp>

#include "cli/command_line.h"
#include "cli/console_sink.h"
#include "cli/dir2dat_branch.h"
#include "cli/progress_cli.h"
#include "foundation/logging.h"
#include "foundation/settings.h"
#include "foundation/sevenzip/library.h"
#include "foundation/strings.h"
#include "foundation/xml_file.h"
#include "model/datfile.h"
#include "model/datfile_open.h"
#include "model/view_builder.h"
#include "rebuilder/rebuilder.h"
#include "scanner/scanner.h"

namespace fs = std::filesystem;

namespace kavrin {

namespace {

// A UTF-8 locale for the C library's character functions when one exists;
// without one the program runs on in the "C" locale.
void setUtf8Locale() {
    if (std::setlocale(LC_ALL, "en_US.UTF-8") == nullptr) std::setlocale(LC_ALL, "C.UTF-8");
}

// The program ends soon after a run: what the run built (a full emulator
// listing makes millions of small objects) is left for the end of the process
// to take back at once instead of being freed piece by piece. Held where
// leak checks still find it.
void keepUntilExit(std::shared_ptr<void> object) {
    static auto* kept = new std::vector<std::shared_ptr<void>>();
    kept->push_back(std::move(object));
}

fs::path currentFolder() {
    std::error_code ec;
    fs::path folder = fs::current_path(ec);
    return ec ? fs::path{} : folder;
}

// ---- scan -----------------------------------------------------------------
// A software-list collection also takes the hash files below the "HashFolder"
// setting; without that setting it comes without extra hash files.
HashFileMap collectionHashFiles(const SettingsPtr& settings, const Logger& logger) {
    const fs::path hashFolder = settings->resolveHashFolder();
    if (hashFolder.empty()) return {};
    std::string signature;
    return collectHashFiles({hashFolder}, logger, signature);
}

void runScan(const ScanOptions& options, const std::shared_ptr<DatFile>& datFile, const fs::path& datPath,
             const SettingsPtr& settings, const Logger& logger, const fs::path& startFolder) {
    Scanner scanner(datFile, settings);

    std::string failure;
    if (!scanner.setResultPaths(getExeFolder(), datPath, failure)) logger->error("{}", failure);

    scanner.setThreads(options.threads == 0 ? std::string("auto") : std::to_string(options.threads));
    scanner.setMergeMode(options.mode);
    scanner.setPattern(options.pattern);
    scanner.setCompressionLevel(options.compressionLevel);
    scanner.compressionMethod = options.compressionMethod == "zstd" ? 1 : 0;
    scanner.sha1Mode = options.sha1;
    scanner.newScan = options.newScan;
    scanner.fix = options.fix;
    scanner.setFilterMode(options.filterMode);
    scanner.setFilter(options.filter);
    scanner.backupAsAddPath = options.backupAsAddPath;
    scanner.addPathRemove = options.addPathRemove;
    scanner.setUnneededMask(options.unneededMask);

    scanner.setLogger(logger);
    scanner.chdVersion = options.chdVersion;
    scanner.chdVersionBadDumps = options.chdVersionBadDumps;
    if (auto bar = consoleProgressBar(logger)) scanner.setProgressBar(bar);

    if (scanner.setPaths(options.romPaths, options.samplePaths, options.backupPath, options.addPaths, startFolder))
        scanner.run();
    keepUntilExit(std::shared_ptr<ViewBuilder>(std::move(scanner.viewBuilder)));
    keepUntilExit(std::make_shared<decltype(scanner.machineResults)>(std::move(scanner.machineResults)));
}

// The datfile of a scan or rebuild: its absolute path, logged, parsed and
// loaded; null after "can't parse {} due to {}". Unless the filter reads the
// document, what no machine reads is dropped before the load.
std::shared_ptr<DatFile> loadDatFileFor(const std::string& xml, const std::string& filter, unsigned threads,
                                        bool quiet, const SettingsPtr& settings, const Logger& logger,
                                        fs::path& datPath) {
    try {
        // Without "." and ".." parts, as the rom paths: the next scan knows
        // its result only by this path, however the datfile was named.
        datPath = addLongPathPrefix(fs::absolute(xml).lexically_normal());
    } catch (const fs::filesystem_error&) {
        datPath = xml;
    }
    logger->info("loading {}", pathText(datPath));
    auto document = std::make_shared<pugi::xml_document>();
    std::vector<DocumentPtr> parts;
    std::string reason;
    // The run's thread count ("auto" when not given) parses the parts.
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    threads = threads == 0 ? hardware : std::min(threads, hardware);
    const bool loaded = isXPathFilter(filter) ? loadXmlFile(*document, datPath, reason)
                                              : loadLeanDatFile(document, parts, datPath, threads, reason);
    if (!loaded) {
        logger->error("can't parse {} due to {}", xml, reason);
        return nullptr;
    }
    HashFileMap hashFiles;
    if (std::string_view(document->document_element().name()) == "softwarelists")
        hashFiles = collectionHashFiles(settings, logger);
    auto datFile = makeDatFile(std::move(document), std::move(hashFiles), std::move(parts));
    datFile->load(quiet, logger);
    return datFile;
}

void runScanBranch(CommandLine& commandLine, const Logger& logger, const SettingsPtr& settings,
                   const fs::path& startFolder) {
    const ScanOptions& options = commandLine.scan;
    setLogLevel(logger, options.logLevel);
    fs::path datPath;
    // The sample-parent repair messages only matter when samples are scanned.
    if (auto datFile = loadDatFileFor(options.xml, options.filter, options.threads, options.samplePaths.empty(), settings,
                                     logger, datPath)) {
        runScan(options, datFile, datPath, settings, logger, startFolder);
        keepUntilExit(datFile);
    }
    settings->removeTempFolder(ModuleScanner, logger);
}

// ---- rebuild ----------------------------------------------------------------
void runRebuildBranch(CommandLine& commandLine, const Logger& logger, const SettingsPtr& settings,
                      const fs::path& startFolder) {
    const RebuildOptions& options = commandLine.rebuild;
    setLogLevel(logger, options.logLevel);
    fs::path datPath;
    if (auto datFile = loadDatFileFor(options.xml, options.filter, options.threads, true, settings, logger, datPath)) {
        Rebuilder rebuilder(datFile, settings);
        rebuilder.setThreads(options.threads == 0 ? std::string("auto") : std::to_string(options.threads));
        rebuilder.setMergeMode(options.mode);
        rebuilder.deleteSources = options.deleteSources;
        rebuilder.setPattern(options.pattern);
        rebuilder.setCompression(options.compress);
        rebuilder.setCompressionLevel(options.compressionLevel);
        rebuilder.compressionMethod = options.compressionMethod == "zstd" ? 1 : 0;
        rebuilder.setSha1Mode(options.sha1);
        rebuilder.setLinkMode(options.useLinks);
        rebuilder.setFilter(options.filter);
        rebuilder.setLogger(logger);
        rebuilder.recursive = options.recursive;
        if (auto bar = consoleProgressBar(logger)) rebuilder.setProgressBar(bar);
        if (rebuilder.setPaths(options.input, options.output, options.backupPath, startFolder)) rebuilder.rebuild();
    }
    settings->removeTempFolder(ModuleRebuilder, logger);
}

}  // namespace

int runProgram(int argc, const char* const* argv) {
    setUtf8Locale();
    const fs::path startFolder = currentFolder();

    CommandLine commandLine;
    const Logger logger = makeConsoleLogger();

    if (!loadSevenZipLibrary()) {
        // Shown although the logger is still silent.
        logger->set_level(spdlog::level::err);
        logger->error("can't load 7z.so");
        return 1;
    }

    try {
        commandLine.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = commandLine.exit(error);
        releaseSevenZipLibrary();
        return code;
    }

    // Written back at once, so that every key appears with its value.
    const fs::path settingsPath = getExeFolder() / getSettingsFileName();
    const SettingsPtr settings = makeSettings();
    settings->load(settingsPath);
    settings->save(settingsPath);
    const TimePoint overallStart = std::chrono::steady_clock::now();

    if (commandLine.dir2datGiven()) {
        runDir2DatBranch(commandLine.dir2dat, logger, settings, startFolder);
    } else if (commandLine.scanGiven()) {
        runScanBranch(commandLine, logger, settings, startFolder);
    } else {
        runRebuildBranch(commandLine, logger, settings, startFolder);
    }

    logger->info("Done, overall time {}", formatDuration(getElapsedMilliseconds(overallStart)));
    releaseSevenZipLibrary();
    return 0;
}

}  // namespace kavrin
