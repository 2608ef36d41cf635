#pragma once
// The dir2dat operation: walks a folder tree, hashes every file, archive
// member and CHD, groups them into sets and writes a new datfile.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "foundation/common/logging.h"
#include "foundation/run/progress.h"
#include "foundation/run/run_outcome.h"
#include "foundation/run/unread_places.h"
#include "foundation/settings/xml_file.h"

namespace kavrin {

class DatFile;
class Settings;

class Dir2Dat {
public:
    // One rom or disk of the datfile; an empty field is a value left out.
    struct Entry {
        std::string kind;  // "rom" or "disk"
        std::string name;
        std::string size;
        std::string sha1;
        std::string md5;
        std::string crc;
        std::string folder;  // offered to the set as its manufacturer
    };
    using EntryPtr = std::shared_ptr<const Entry>;
    using SetMap = std::unordered_map<std::string, std::vector<EntryPtr>>;

    explicit Dir2Dat(std::shared_ptr<Settings> settings);
    ~Dir2Dat();
    Dir2Dat(const Dir2Dat&) = delete;
    Dir2Dat& operator=(const Dir2Dat&) = delete;

    void setLogger(Logger logger);
    Logger getLogger() const { return logger; }
    void setProgressBar(std::shared_ptr<ProgressBar> bar);
    void setThreads(const std::string& text);
    void setMatchDatFile(const std::filesystem::path& path);
    void setHeaderName(const std::string& text);
    void setHeaderDescription(const std::string& text);
    void setHeaderVersion(const std::string& text);
    void setHeaderAuthor(const std::string& text);
    void setHeaderComment(const std::string& text);
    void setHeaderCategory(const std::string& text);
    void setHeaderDate(const std::string& text);
    void setHeaderEmail(const std::string& text);
    void setHeaderHomepage(const std::string& text);
    void setHeaderUrl(const std::string& text);

    // Stores the paths made absolute (relative ones against startFolder)
    // and checks them; logs the first problem and answers false.
    bool setPaths(const std::string& input, const std::string& output, const std::filesystem::path& startFolder);

    // One whole run. Answers the generated document, empty when the run was
    // stopped; the output file is written only by a run that was not
    // stopped (see outputWritten).
    pugi::xml_document run();
    // True when the last run replaced the output file.
    bool outputWritten() const { return outputWritten_; }
    // How the last run ended.
    RunOutcome runOutcome() const { return outcome_; }

    bool loadMatchDatFile();
    // Stops the marquee.
    void cleanup();
    // What a Ctrl-C or SIGTERM does before the process ends: says so and
    // cleans up; the output is not written.
    void stopOnSignal();

    // The walk: (plain files, container files) and the files to hash, with
    // the folders that get a "_" rom last.
    void analyzeSource(std::pair<std::uint64_t, std::uint64_t>& counts,
                       std::vector<std::filesystem::directory_entry>& entries);
    // Hashes every listed entry on a pool and fills `sets`.
    void buildDatFile(std::vector<std::filesystem::directory_entry> entries);
    void buildEntries(const std::filesystem::directory_entry& entry);
    // The datfile of `sets`, named, ordered and matched as configured.
    void generateDocument(pugi::xml_document& document, bool dataMatching);

    // The name a set key gives its set: with removeExtension without a short
    // extension (a tail of at most four characters, not ". x").
    std::string setNameOf(const std::string& key) const;

    // File kinds, by extension, that count as containers.
    std::set<int> containerTypes;
    int threadCount = 0;
    std::string threads = "auto";
    std::shared_ptr<DatFile> matchDatFile;

    bool recursive = true;
    bool lowercase = true;
    bool addSha1 = true;
    bool addMd5 = false;
    bool addYear = true;
    bool addManufacturer = true;
    bool addManufacturerFromFolder = true;
    bool subfolderMode = false;
    bool removeExtension = false;
    bool add0ForEmpty = false;
    bool singleFileMode = true;
    bool keepArchivesAsFiles = false;
    bool keepCHDsAsFiles = false;
    bool softlistXML = false;
    bool addHeader = true;
    bool archiveById = false;

    std::string headerName;
    std::string headerDescription;
    std::string headerVersion;
    std::string headerAuthor;
    std::string headerComment;
    std::string headerCategory;
    std::string headerDate;
    std::string headerEmail;
    std::string headerHomepage;
    std::string headerUrl;

    std::filesystem::path matchDatFilePath;
    // The most the match datfile is read from a stream (a pipe): only a
    // test sets a smaller one, to see an endless stream refused cheaply.
    std::size_t matchStreamLimit = kXmlStreamLimit;
    std::filesystem::path inputPath;
    std::filesystem::path outputPath;

    std::shared_ptr<ProgressBar> progressBar;
    std::shared_ptr<CancelHandler> cancelHandler;
    Logger logger;

    // Archives whose members were hashed in one pass during this run.
    std::set<std::string> hashedArchives;
    SetMap sets;
    std::mutex setsMutex;
    std::mutex hashMutex;

private:
    void addEntry(std::string key, Entry entry);
    // The output names a file that the walk of the input reads, or would
    // read once it is written there (see setPaths).
    bool outputIsInputFile() const;

    // Something listed, or the input folder itself, was gone when it was
    // read: the datfile would lack it, so the old output stays.
    void noteVanished(const std::filesystem::path& path);

    std::shared_ptr<Settings> settings_;
    bool outputWritten_ = false;
    RunOutcome outcome_ = RunOutcome::Ran;
    std::atomic<bool> sourceVanished_{false};
    // Places of the input that could not be read (each logged): the datfile
    // would lack them, so the old output stays.
    UnreadPlaces unreadPlaces_;
};

}  // namespace kavrin
