#include "scanner/scanner.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <pugixml.hpp>

#include "foundation/archives/archive_entry_file.h"
#include "foundation/common/folder_identity.h"
#include "foundation/common/strings.h"
#include "foundation/run/output_file.h"
#include "scanner/result_xml.h"
#include "foundation/settings/settings.h"
#include "foundation/settings/xml_file.h"
#include "model/view_builder.h"
#include "model/view_items.h"
#include "model/views.h"

namespace kavrin {

std::string makeItemKey(const std::string& setFullName, const std::string& itemName) {
    return setFullName + "/" + itemName;
}

std::string makeItemKey(const std::string& setFullName, const Rom& rom) {
    return makeItemKey(setFullName, findingKey(rom));
}

Scanner::Scanner(std::shared_ptr<DatFile> datFile_, std::shared_ptr<Settings> settings_)
    : datFile(std::move(datFile_)),
      settings(std::move(settings_)),
      progressBar(std::make_shared<ProgressNIL>()),
      cancelHandler(std::make_shared<CancelHandlerNIL>()) {}

Scanner::~Scanner() { unregisterStopHandler(); }

void Scanner::setLogger(Logger logger_) { logger = logger_ ? errorLines.pass(std::move(logger_)) : nullptr; }
Logger Scanner::getLogger() const { return logger ? logger : makeNullLogger(); }

void Scanner::setDatfile(const std::filesystem::path& path) { datfilePath = path; }
std::filesystem::path Scanner::getDatfile() const { return datfilePath; }


void Scanner::setDatfileHash(const std::filesystem::path& path) {
    // The console hashes the datfile before it hands over its logger. The
    // hash only reads the file: it is made while the run prepares its views.
    auto hash = [path, log = getLogger()] { return ArchiveEntryFile(path, log).getSha1(); };
    try {
        datfileHashing = std::async(std::launch::async, hash);
    } catch (const std::system_error&) {
        datfileHashing = std::async(std::launch::deferred, hash);
    }
}

const std::string& Scanner::getDatfileSha1() {
    if (datfileHashing.valid()) datfileSha1 = datfileHashing.get();
    return datfileSha1;
}

void Scanner::setScanFolder(const std::filesystem::path& path) { scanFolder = path; }
void Scanner::setFixdatFolder(const std::filesystem::path& path) { fixdatFolder = path; }
std::filesystem::path Scanner::getScanFolder() const { return scanFolder; }
std::filesystem::path Scanner::getFixdatFolder() const { return fixdatFolder; }
void Scanner::setScanFile(const std::filesystem::path& path) { scanFile = path; }
void Scanner::setFixdatFile(const std::filesystem::path& path) { fixdatFile = path; }
std::filesystem::path Scanner::getFixdatFile() const { return fixdatFile; }
std::filesystem::path Scanner::getScanFile() const { return scanFile; }

namespace {

// The datfile a stored result was made from; empty when the file is not a
// readable result. The parsed result goes to `parsed` when it is readable.
std::filesystem::path resultDatfile(const std::filesystem::path& resultFile,
                                    std::shared_ptr<pugi::xml_document>& parsed) {
    auto document = std::make_shared<pugi::xml_document>();
    std::string reason;
    if (!loadXmlFile(*document, resultFile, reason)) return {};
    parsed = std::move(document);
    return parsed->document_element().child("settings").child("datfile").text().as_string();
}

// The longest file name the system takes (NAME_MAX of Linux' file systems).
constexpr std::size_t kNameMax = 255;

// At most `bytes` bytes of `text`, without the first bytes of a cut UTF-8
// character.
std::size_t cutOnCharacter(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) return text.size();
    std::size_t cut = bytes;
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
    return cut;
}

}  // namespace

bool isDatfileName(const std::filesystem::path& scanFolder, const std::string& name,
                   const std::filesystem::path& datPath) {
    const std::filesystem::path fixdatFolder = scanFolder.parent_path() / "fixdats";
    return samePlace(scanFolder / name, datPath) || samePlace(fixdatFolder / name, datPath);
}

namespace {

// What stands at an output's name, judged by what it is: nothing (a link
// that leads nowhere yet included), a stream or device the user routes the
// output into (taken as the output's own place), or a regular file.
enum class AtName { Nothing, Stream, File };

AtName whatIsAt(const std::filesystem::path& path) {
    // A descriptor the process was given (a link to /dev/stdout) is routed
    // there by the user, whatever it is open on.
    if (outputDescriptor(path) >= 0) return AtName::Stream;
    struct stat info {};
    // What can't be looked at (a folder on the way that is a file) holds no
    // file: the folders' creation or the write tells why.
    if (::stat(path.c_str(), &info) != 0) return AtName::Nothing;
    return S_ISREG(info.st_mode) ? AtName::File : AtName::Stream;
}

}  // namespace

std::string resultFileName(const std::filesystem::path& scanFolder, const std::filesystem::path& datPath,
                           PreviousResult* previous, std::string* passedOver) {
    const std::string stem = datPath.stem().string();
    const std::string text = pathText(datPath);
    const std::filesystem::path fixdatFolder = scanFolder.parent_path() / "fixdats";
    char crc[9] = {};
    std::snprintf(crc, sizeof crc, "%08lx",
                  ::crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
    auto passOver = [&](const std::filesystem::path& taken, const std::string& what) {
        if (passedOver && passedOver->empty()) *passedOver = pathText(taken) + " is " + what;
    };
    // A name is this datfile's when neither folder holds a file of another
    // kind or of another datfile at it: a result there records this
    // datfile, a fixdat there carries its mark.
    for (int attempt = 0;; ++attempt) {
        // Appended piece by piece: GCC 12 takes "-" + std::string(...) for an
        // overlapping copy (a false -Wrestrict).
        std::string suffix;
        if (attempt > 0) suffix.append("-").append(crc);
        if (attempt > 1) suffix.append("-").append(std::to_string(attempt));
        suffix += ".xml";
        // A name the system would refuse is cut, on a character's boundary,
        // and keeps the datfile's checksum, so that it stays apart from the
        // results of other datfiles that begin alike.
        if (attempt == 0 && stem.size() + suffix.size() > kNameMax) continue;
        std::string name = stem.substr(0, cutOnCharacter(stem, kNameMax - std::min(kNameMax, suffix.size())));
        name += suffix;
        const std::filesystem::path candidate = scanFolder / name;
        const std::filesystem::path fixdat = fixdatFolder / name;
        // The run reads its datfile: a result or fixdat written under its
        // name (the datfile kept in scans/ or fixdats/, or reached through a
        // link there) would take its place. It is never parsed as a result.
        if (isDatfileName(scanFolder, name, datPath)) {
            passOver(samePlace(candidate, datPath) ? candidate : fixdat, "the datfile");
            continue;
        }
        // A rewrite that puts size and time back still changes the state.
        std::optional<SourceState> stamp;
        std::shared_ptr<pugi::xml_document> parsed;
        bool ownResult = false;
        if (const AtName result = whatIsAt(candidate); result == AtName::File) {
            stamp = stateFollowingLinks(candidate);
            const std::filesystem::path owner = resultDatfile(candidate, parsed);
            if (owner != datPath) {
                passOver(candidate, owner.empty() ? "no result of a scan" : "the result of another datfile");
                continue;
            }
            ownResult = true;
        }
        if (whatIsAt(fixdat) == AtName::File) {
            const auto mark = fixdatMarkOf(fixdat);
            // A fixdat written before fixdats were marked is taken beside
            // the result of this datfile it was written with.
            if (mark ? *mark != datPath : !ownResult) {
                passOver(fixdat, mark ? "the fixdat of another datfile" : "no fixdat of this datfile");
                continue;
            }
        }
        // Read once: the run takes its reusable findings from this parse
        // while the file stays as it was.
        if (previous && parsed && stamp && stamp == stateFollowingLinks(candidate))
            *previous = {candidate, stamp, std::move(parsed)};
        return name;
    }
}

std::shared_ptr<pugi::xml_document> Scanner::takePreviousResult() {
    auto kept = std::move(previousResult);
    previousResult = {};
    if (!kept.document || kept.path != scanFile || !kept.stamp || kept.stamp != stateFollowingLinks(scanFile))
        return nullptr;
    return std::move(kept.document);
}

bool Scanner::setResultPaths(const std::filesystem::path& dataFolder, const std::filesystem::path& datPath,
                             std::string& failure) {
    if (!placeResults(dataFolder, datPath, failure)) return false;
    setDatfile(datPath);
    setDatfileHash(datPath);
    return true;
}

bool Scanner::placeResults(const std::filesystem::path& dataFolder, const std::filesystem::path& datPath,
                           std::string& failure) {
    const std::filesystem::path fixdats = dataFolder / "fixdats";
    const std::filesystem::path scans = dataFolder / "scans";
    setFixdatFolder(fixdats);
    setScanFolder(scans);
    previousResult = {};
    heldOutputs.clear();
    placementNote.clear();
    std::string passedOver;
    const std::filesystem::path resultName = resultFileName(scans, datPath, &previousResult, &passedOver);
    setScanFile(scans / resultName);
    setFixdatFile(fixdats / resultName);
    if (!passedOver.empty())
        placementNote =
            passedOver + ": the result and fixdat of its scans are " + pathText(scanFile) + " and " + pathText(fixdatFile);
    for (const std::filesystem::path& folder : {fixdats, scans}) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            failure = "can't create " + pathText(folder) + " due to " + ec.message();
            return false;
        }
    }
    // Both are judged before the scan reads anything: a result that can't
    // be written would be found only at the scan's end.
    for (const std::filesystem::path& output : {scanFile, fixdatFile}) {
        if (std::string reason; !outputWritable(output, reason)) {
            failure = "can't write " + pathText(output) + " due to " + reason;
            return false;
        }
        heldOutputs.push_back(std::make_unique<FifoWriterHeld>(output));
        if (!heldOutputs.back()->problem().empty()) {
            failure = "can't write " + pathText(output) + " due to " + heldOutputs.back()->problem();
            heldOutputs.clear();
            return false;
        }
    }
    return true;
}


void Scanner::setFilter(const std::string& text) { filter = trimWhiteSpace(text); }
void Scanner::setUnneededMask(const std::string& text) { unneededMask = trimWhiteSpace(text); }
void Scanner::setFilterMode(const std::string& text) { filterMode = text == "hard" ? FilterMode::Hard : FilterMode::Soft; }

void Scanner::setMergeMode(const std::string& text) { mergeMode = mergeModeFromText(text); }

std::string Scanner::getMergeModeName() const { return mergeModeName(mergeMode); }

void Scanner::setCompressionLevel(const std::string& level) { compressionLevel = level; }
std::string Scanner::getCompressionLevel() const { return compressionLevel; }
void Scanner::setThreads(const std::string& text) { threads = text; }
void Scanner::setProgressBar(std::shared_ptr<ProgressBar> bar) {
    progressBar = bar ? std::move(bar) : std::make_shared<ProgressNIL>();
}
std::shared_ptr<ProgressBar> Scanner::getProgressBar() const { return progressBar; }
void Scanner::setCancelHandler(std::shared_ptr<CancelHandler> handler) {
    cancelHandler = handler ? std::move(handler) : std::make_shared<CancelHandlerNIL>();
}
std::shared_ptr<CancelHandler> Scanner::getCancelHandler() const { return cancelHandler; }


bool Scanner::addFixSource(const std::string& itemKey, const FileInfo& source) {
    std::lock_guard lock(fixSourcesMutex);
    bool answer = true;
    auto found = fixSourcesByItem.find(itemKey);
    if (found != fixSourcesByItem.end()) {
        for (auto& known : found->second)
            if (known->tag == FileTag::AddFile) answer = false;
    }
    auto pathKey = getFileInfoPathKey(source);
    auto shared = fixSourcesByPath.find(pathKey);
    std::shared_ptr<FileInfo> info;
    if (shared == fixSourcesByPath.end()) {
        info = std::make_shared<FileInfo>(source);
        fixSourcesByPath.emplace(pathKey, info);
    } else {
        info = shared->second;
    }
    fixSourcesByItem[itemKey].push_back(std::move(info));
    return answer;
}

Scanner::FixSourceMark Scanner::markFixSources() {
    std::lock_guard lock(fixSourcesMutex);
    FixSourceMark mark;
    mark.reserve(fixSourcesByItem.size());
    for (const auto& [key, sources] : fixSourcesByItem) mark.emplace(key, sources.size());
    return mark;
}

void Scanner::orderFixSourcesSince(const FixSourceMark& mark) {
    std::lock_guard lock(fixSourcesMutex);
    for (auto& [key, sources] : fixSourcesByItem) {
        const auto known = mark.find(key);
        const std::size_t from = known == mark.end() ? 0 : std::min(known->second, sources.size());
        if (sources.size() - from < 2) continue;
        std::stable_sort(sources.begin() + static_cast<std::ptrdiff_t>(from), sources.end(),
                         [](const std::shared_ptr<FileInfo>& a, const std::shared_ptr<FileInfo>& b) {
                             return getFileInfoPathKey(*a) < getFileInfoPathKey(*b);
                         });
    }
}

bool Scanner::hasFixSource(const std::string& itemKey) {
    std::lock_guard lock(fixSourcesMutex);
    return fixSourcesByItem.count(itemKey) != 0;
}

void Scanner::addFoundCrc(std::uint32_t crc) {
    std::lock_guard lock(foundCrcsMutex);
    foundCrcs.insert(crc);
}

void Scanner::addFoundDiskSha1(const std::string& sha1) {
    std::lock_guard lock(foundDiskSha1sMutex);
    foundDiskSha1s.insert(sha1);
}

void Scanner::addUnneeded(const FileInfo& entry, const std::vector<FileInfo>& members) {
    std::lock_guard lock(unneededFilesMutex);
    unneededFiles.push_back(entry);
    if (!members.empty()) unneededMembers.emplace(entry.name, members);
}

void Scanner::addUnneededSample(const FileInfo& entry, const std::vector<FileInfo>& members) {
    std::lock_guard lock(unneededSampleFilesMutex);
    unneededSampleFiles.push_back(entry);
    if (!members.empty()) unneededSampleMembers.emplace(entry.name, members);
}

void Scanner::addWrongNamedSet(const std::string& setName, const std::string& wrongPath,
                               const std::string& expectedPath) {
    std::lock_guard lock(wrongNamedSetsMutex);
    wrongNamedSets[setName].emplace_back(wrongPath, expectedPath);
}

void Scanner::addWrongNamedSampleSet(const std::string& setName, const std::string& wrongPath,
                                     const std::string& expectedPath) {
    std::lock_guard lock(wrongNamedSampleSetsMutex);
    wrongNamedSampleSets[setName].emplace_back(wrongPath, expectedPath);
}

}  // namespace kavrin
