#include "cli/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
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
#include "cli/exit_codes.h"
#include "cli/progress_cli.h"
#include "foundation/archives/sevenzip/library.h"
#include "foundation/common/absolute_path.h"
#include "foundation/common/logging.h"
#include "foundation/common/strings.h"
#include "foundation/files/program_folders.h"
#include "foundation/run/output_file.h"
#include "foundation/run/run_outcome.h"
#include "foundation/run/stop_signals.h"
#include "foundation/settings/settings.h"
#include "foundation/settings/xml_file.h"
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

// The scan's result files were placed (Scanner::placeResults) before the
// datfile loaded.
RunOutcome runScan(Scanner& scanner, const ScanOptions& options, const std::shared_ptr<DatFile>& datFile,
                   const fs::path& datPath, const Logger& logger) {
    scanner.datFile = datFile;
    scanner.setDatfile(datPath);
    scanner.setDatfileHash(datPath);

    scanner.setThreads(options.threads == 0 ? std::string("auto") : std::to_string(options.threads));
    scanner.setMergeMode(options.mode);
    scanner.setPattern(options.pattern);
    scanner.setCompressionLevel(options.compressionLevel);
    scanner.compressionMethod = options.compressionMethod == "zstd" ? 1 : 0;
    scanner.sha1Mode = options.sha1;
    scanner.newScan = options.newScan;
    scanner.setFilterMode(options.filterMode);
    scanner.setFilter(options.filter);
    scanner.addPathRemove = options.addPathRemove;
    scanner.setUnneededMask(options.unneededMask);

    scanner.setLogger(logger);
    scanner.chdVersion = options.chdVersion;
    scanner.chdVersionBadDumps = options.chdVersionBadDumps;
    if (auto bar = consoleProgressBar(logger)) scanner.setProgressBar(bar);

    const RunOutcome outcome = scanner.run();
    keepUntilExit(std::shared_ptr<ViewBuilder>(std::move(scanner.viewBuilder)));
    keepUntilExit(std::make_shared<decltype(scanner.machineResults)>(std::move(scanner.machineResults)));
    return outcome;
}

// The path a scan or rebuild reads its datfile `xml` by, and keeps its
// results by: absolute, without "." and ".." parts, as the rom paths (the
// next scan knows its result only by this path, however the datfile was
// named). The caller's descriptor (/dev/fd/N, ...) is the file it is open
// on, by that file's name, so that two datfiles given so keep results of
// their own. Empty with the reason (for "can't parse {} due to {}") where it
// names a descriptor the caller did not hand over, or one open on a pipe or
// a file without a name.
fs::path datfilePath(const std::string& xml, std::string& reason) {
    fs::path datPath;
    try {
        datPath = makeAbsolute(xml, fs::path());
    } catch (const fs::filesystem_error&) {
        datPath = xml;
    }
    InputPlace place;
    if (!findInputPlace(datPath, place, reason)) return {};
    if (place.descriptor < 0) return datPath;
    if (!place.file.empty()) return place.file;
    const std::string descriptor = "descriptor " + std::to_string(place.descriptor);
    reason = place.stream ? descriptor + " is open on a pipe or a device, which can be read only once; a datfile is "
                                         "read more than once: save it to a file and give that"
                          : descriptor + " is open on a file that no longer has a name, which a scan's result is "
                                         "kept by: give the file by its name";
    return {};
}

// The datfile of a scan or rebuild at `datPath` (datfilePath), logged,
// parsed and loaded; null after the reason is logged: a program given for
// its datfile, "can't parse {} due to {}", or "{} holds no machines;
// nothing was changed". Unless the filter reads the document, what no
// machine reads is dropped before the load.
std::shared_ptr<DatFile> loadDatFileFor(const std::string& xml, const fs::path& datPath, const std::string& filter,
                                        unsigned threads, bool quiet, const SettingsPtr& settings,
                                        const Logger& logger) {
    // An emulator would be read as text for minutes and fail at its first
    // byte that is no XML.
    if (isProgramFile(datPath)) {
        logger->error("{} is a program, not a datfile: give the file its -listxml (or -listsoftware) output was "
                      "saved to, e.g. '{} -listxml > mame.xml', then --xml mame.xml",
                      xml, xml);
        return nullptr;
    }
    if (const std::string packed = packedDatFileError(datPath, xml); !packed.empty()) {
        logger->error("{}", packed);
        return nullptr;
    }
    logger->info("loading {}", pathText(datPath));
    auto document = std::make_shared<pugi::xml_document>();
    std::vector<DocumentPtr> parts;
    std::string reason;
    // The run's thread count ("auto" when not given) parses the parts.
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    threads = threads == 0 ? hardware : std::min(threads, hardware);
    const auto bar = consoleProgressBar(logger);
    const bool loaded = isXPathFilter(filter)
                            ? loadXmlFile(*document, datPath, reason)
                            : loadLeanDatFile(document, parts, datPath, threads, reason, std::size_t{4} << 20, bar.get());
    if (!loaded) {
        logger->error("can't parse {} due to {}", xml, reason);
        return nullptr;
    }
    HashFileMap hashFiles;
    if (std::string_view(document->document_element().name()) == "softwarelists")
        hashFiles = collectionHashFiles(settings, logger);
    auto datFile = makeDatFile(std::move(document), std::move(hashFiles), std::move(parts));
    datFile->load(quiet, logger);
    // Any XML parses: an HTML page or an empty list would make every set unneeded.
    if (refuseEmptyDatFile(*datFile, xml, logger)) {
        keepUntilExit(datFile);
        return nullptr;
    }
    return datFile;
}

RunOutcome runScanBranch(CommandLine& commandLine, const Logger& logger, const SettingsPtr& settings,
                         const fs::path& startFolder) {
    const ScanOptions& options = commandLine.scan;
    std::string datfileRefusal;
    const fs::path datPath = datfilePath(options.xml, datfileRefusal);
    RunOutcome outcome = RunOutcome::DatfileRefused;
    {
        // Whatever needs no datfile is checked, and the folders locked,
        // before the datfile loads, which takes a while on a full list: a
        // run refused there ends at once.
        Scanner scanner(nullptr, settings);
        // The result and the fixdat are judged first, and the log leaves a
        // stream either goes into before its first line.
        std::string resultFailure;
        if (datfileRefusal.empty() && scanner.placeResults(programFolders().dataFolder, datPath, resultFailure))
            logBesideOutputs(logger, {scanner.getScanFile(), scanner.getFixdatFile()});
        setLogLevel(logger, options.logLevel);
        logProgramFolders(logger);
        if (!scanner.resultPlacementNote().empty()) logger->info("{}", scanner.resultPlacementNote());
        scanner.fix = options.fix;
        scanner.backupAsAddPath = options.backupAsAddPath;
        scanner.setUnneededMask(options.unneededMask);
        scanner.setLogger(logger);
        if (!datfileRefusal.empty()) {
            logger->error("can't parse {} due to {}", options.xml, datfileRefusal);
            outcome = RunOutcome::DatfileRefused;
        } else if (!resultFailure.empty()) {
            // The scan's result could not be kept: nothing is scanned or fixed.
            logger->error("{}", resultFailure);
            outcome = RunOutcome::WriteFailed;
        } else {
            outcome = scanner.setPaths(options.romPaths, options.samplePaths, options.backupPath, options.addPaths,
                                       startFolder)
                          ? scanner.checkAhead(options.pattern, datPath)
                          : RunOutcome::PathsRefused;
        }
        if (std::string failure; outcome == RunOutcome::Ran && !scanner.lockAhead(failure, outcome))
            logger->error("{}", failure);
        if (outcome == RunOutcome::Ran) {
            // The sample-parent repair messages only matter when samples are scanned.
            if (auto datFile = loadDatFileFor(options.xml, datPath, options.filter, options.threads,
                                              options.samplePaths.empty(), settings, logger)) {
                outcome = runScan(scanner, options, datFile, datPath, logger);
                keepUntilExit(datFile);
            } else {
                outcome = RunOutcome::DatfileRefused;
            }
        }
    }
    settings->removeTempFolder(ModuleScanner, logger);
    return outcome;
}

// ---- rebuild ----------------------------------------------------------------
RunOutcome runRebuildBranch(CommandLine& commandLine, const Logger& logger, const SettingsPtr& settings,
                            const fs::path& startFolder) {
    const RebuildOptions& options = commandLine.rebuild;
    setLogLevel(logger, options.logLevel);
    logProgramFolders(logger);
    RunOutcome outcome = RunOutcome::DatfileRefused;
    if (options.output == StandardOutputName) {
        // Sets go into a folder; standard output takes none.
        logger->error("--output '-' names standard output, which takes no sets: give a folder (./- for one named "
                      "'-'); nothing was changed");
        return RunOutcome::PathsRefused;
    }
    std::string datfileRefusal;
    const fs::path datPath = datfilePath(options.xml, datfileRefusal);
    if (!datfileRefusal.empty()) {
        logger->error("can't parse {} due to {}", options.xml, datfileRefusal);
        return RunOutcome::DatfileRefused;
    }
    {
        Rebuilder rebuilder(nullptr, settings);
        rebuilder.setThreads(options.threads == 0 ? std::string("auto") : std::to_string(options.threads));
        rebuilder.setMergeMode(options.mode);
        rebuilder.deleteSources = options.deleteSources;
        rebuilder.setCompression(options.compress);
        rebuilder.setCompressionLevel(options.compressionLevel);
        rebuilder.compressionMethod = options.compressionMethod == "zstd" ? 1 : 0;
        rebuilder.setSha1Mode(options.sha1);
        rebuilder.setLinkMode(options.useLinks);
        rebuilder.setFilter(options.filter);
        rebuilder.recursive = options.recursive;
        // Whatever needs no datfile is checked before the datfile loads,
        // which takes a while on a full list: a run refused there ends at
        // once. The folders are locked and the sources listed meanwhile.
        rebuilder.setLogger(logger);
        outcome = rebuilder.setPaths(options.input, options.output, options.backupPath, startFolder)
                      ? rebuilder.checkAhead(options.pattern, datPath)
                      : RunOutcome::PathsRefused;
        if (outcome == RunOutcome::Ran) outcome = rebuilder.beginAhead();
        if (outcome == RunOutcome::Ran) {
            if (auto datFile =
                    loadDatFileFor(options.xml, datPath, options.filter, options.threads, true, settings, logger)) {
                rebuilder.setDatFile(datFile);
                rebuilder.setPattern(options.pattern);
                if (auto bar = consoleProgressBar(logger)) rebuilder.setProgressBar(bar);
                outcome = rebuilder.rebuild();
                // As after a scan: the views and the datfile of a full list
                // take seconds to free, which the end of the process does at once.
                keepUntilExit(std::shared_ptr<ViewBuilder>(std::move(rebuilder.viewBuilder)));
                keepUntilExit(datFile);
            } else {
                outcome = RunOutcome::DatfileRefused;
            }
        }
    }
    settings->removeTempFolder(ModuleRebuilder, logger);
    return outcome;
}

// An error before the log level is set is shown all the same.
void logEarlyError(const Logger& logger, const std::string& message) {
    const auto level = logger->level();
    if (level > spdlog::level::err) logger->set_level(spdlog::level::err);
    logger->error("{}", message);
    logger->set_level(level);
}

// Until an operation takes over, a stop (SIGINT, SIGTERM, SIGHUP) ends the program
// as an operation's own stop does: said, the temporary folder removed, and
// the process ended by the signal. Registered before the datfile loads, which
// takes a good part of a run on a full list.
void takeStopsBeforeTheRun(const CommandLine& commandLine, const Logger& logger, const SettingsPtr& settings) {
    static const int owner = 0;
    std::string message = "dir2dat stopped, cleaning up...";
    std::string module;
    if (commandLine.scanGiven() && !commandLine.dir2datGiven()) {
        message = "scanning stopped, cleaning up...";
        module = ModuleScanner;
    } else if (!commandLine.dir2datGiven()) {
        message = "rebuilding stopped, cleaning up...";
        module = ModuleRebuilder;
    }
    setStopHandler(&owner, [logger, settings, message, module] {
        logger->info("{}", message);
        logger->flush();
        // The run's threads' failures from here on are the stop's own doing,
        // the emptying of their temporary folder first among them.
        logger->set_level(spdlog::level::off);
        if (!module.empty()) settings->emptyTempFolderAtStop(module);
    });
}

}  // namespace

int runProgram(int argc, const char* const* argv) {
    // Before any thread starts, so that every one leaves the stops to the
    // watcher: a stop at any moment is taken, and taken the same way.
    takeStopSignals();
    setUtf8Locale();
    // Output into a pipe whose reader is gone ("| head", a "less" quit) would
    // end the process by SIGPIPE in the middle of a fix: the lines that can't
    // be written are dropped instead and the run goes on to its end.
    std::signal(SIGPIPE, SIG_IGN);
    const fs::path startFolder = currentFolder();

    // A standard stream the caller closed takes /dev/null: else the first
    // file the program opens would take its number, and lines meant for
    // the stream would go into that file. What the caller handed over was
    // noted before (descriptorGiven), so the stream still counts as closed.
    for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(standard, F_GETFD) >= 0 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", standard == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != standard) ::close(opened);
    }

    CommandLine commandLine;
    const Logger logger = makeConsoleLogger();
    // The log starts on a standard stream the caller left open.
    logBesideOutputs(logger, {});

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

    // A datfile written to a standard stream takes it alone from the first line on.
    if (commandLine.dir2datGiven() && !commandLine.dir2dat.output.empty())
        logBesideOutputs(logger, {commandLine.dir2dat.output == StandardOutputName
                                      ? fs::path("/dev/stdout")
                                      : fs::path(commandLine.dir2dat.output)});

    // Written back at once, so that every key appears with its value.
    const SettingsPtr settings = makeSettings();
    takeStopsBeforeTheRun(commandLine, logger, settings);
    const fs::path settingsPath = programFolders().settingsFile;
    settings->load(settingsPath);
    bool settingsWritten = true;
    {
        std::error_code ec;
        fs::create_directories(settingsPath.parent_path(), ec);
        if (std::string reason; !settings->save(settingsPath, reason)) {
            logEarlyError(logger, "can't write " + pathText(settingsPath) + " due to " + reason);
            settingsWritten = false;
        }
    }
    // A dir2dat profile settings.xml does not hold, or a path neither the
    // command line nor the profile gives, is refused as the library refuses
    // a value outside an option's choices or a required option missing: on
    // standard error, with its code, and nothing written but the settings.
    if (commandLine.dir2datGiven() && commandLine.emptyPathOption().empty()) {
        int code = 0;
        if (const std::string profile = unknownDir2DatProfile(commandLine.dir2dat, settings, settingsPath);
            !profile.empty())
            code = commandLine.exit(CLI::ValidationError(profile, ExitCode::ValueRefused));
        else if (const std::string missing = missingDir2DatPaths(commandLine.dir2dat, settings); !missing.empty())
            code = commandLine.exit(CLI::RequiredError(missing, ExitCode::OptionMissing));
        if (code != 0) {
            releaseSevenZipLibrary();
            return code;
        }
    }
    const TimePoint overallStart = std::chrono::steady_clock::now();

    RunOutcome outcome = RunOutcome::Ran;
    if (const std::string option = commandLine.emptyPathOption(); !option.empty()) {
        // An empty value is no path: taken as none, a rom path would make
        // every set missing and a rebuild would write into the current folder.
        const std::string level = commandLine.scanGiven()      ? commandLine.scan.logLevel
                                  : commandLine.rebuildGiven() ? commandLine.rebuild.logLevel
                                                               : commandLine.dir2dat.logLevel;
        setLogLevel(logger, level.empty() ? std::string("info") : level);
        logEarlyError(logger, option + " is given an empty path; nothing was changed");
        outcome = RunOutcome::PathsRefused;
    } else if (commandLine.dir2datGiven()) {
        outcome = runDir2DatBranch(commandLine.dir2dat, logger, settings, startFolder);
    } else if (commandLine.scanGiven()) {
        outcome = runScanBranch(commandLine, logger, settings, startFolder);
    } else {
        outcome = runRebuildBranch(commandLine, logger, settings, startFolder);
    }

    // The run goes on without its settings written, but does not end as if
    // nothing had failed: an error line never ends with 0.
    if (!settingsWritten && outcome == RunOutcome::Ran) outcome = RunOutcome::WriteFailed;
    const int exitCode = exitCodeFor(outcome);
    logger->info("{}, overall time {}", runEnding(outcome), formatDuration(getElapsedMilliseconds(overallStart)));
    releaseSevenZipLibrary();
    return exitCode;
}

}  // namespace kavrin
