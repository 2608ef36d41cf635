#pragma once
// The command line of the console program: three subcommands, each option
// bound to its own variable with the value it keeps when not given.
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "foundation/common/version.h"

namespace kavrin {

inline constexpr const char* ProgramName = "kavrin";

struct ScanOptions {
    std::string xml;
    std::string mode = "split";
    std::string logLevel = "info";
    std::string pattern;
    std::string compressionLevel = "best";
    std::string compressionMethod = "deflate";
    std::string filter;
    bool sha1 = false;
    bool newScan = false;
    bool fix = false;
    std::vector<std::string> romPaths;
    std::vector<std::string> samplePaths;
    std::vector<std::string> addPaths;
    std::string backupPath;
    std::string filterMode;
    std::string unneededMask;
    bool backupAsAddPath = false;
    bool addPathRemove = false;
    unsigned int threads = 0;
    int chdVersion = 5;
    bool chdVersionBadDumps = false;
};

struct RebuildOptions {
    std::string xml;
    std::vector<std::string> input;
    std::string output;
    std::string mode = "split";
    std::string logLevel = "info";
    std::string pattern;
    std::string compress = "zip";
    std::string compressionLevel = "best";
    std::string compressionMethod = "deflate";
    std::string filter;
    std::string sha1 = "input";
    bool deleteSources = false;
    bool recursive = false;
    std::string useLinks = "none";
    std::string backupPath;
    unsigned int threads = 0;
};

struct Dir2DatOptions {
    std::string input;
    std::string output;
    std::string profile;
    std::string match;
    int threads = -1;  // -1: not given
    std::string logLevel;  // empty: not given
    bool recursive = false;
    bool lowercase = false;
    bool addSha1 = false;
    bool addMd5 = false;
    bool addYear = false;
    bool addManufacturer = false;
    bool addManufacturerFromFolder = false;
    bool subfolderMode = false;
    bool removeExtension = false;
    bool add0ForEmpty = false;
    bool singleFileMode = false;
    bool addHeader = false;
    bool archiveById = false;
    bool keepArchivesAsFiles = false;
    bool keepCHDsAsFiles = false;
    bool softlistXML = false;
    std::string hdrName;
    std::string hdrDescription;
    std::string hdrCategory;
    std::string hdrVersion;
    std::string hdrDate;
    std::string hdrAuthor;
    std::string hdrEmail;
    std::string hdrHomepage;
    std::string hdrUrl;
    std::string hdrComment;
};

// "<subcommand> needs --xml (the datfile) and --rompath (...)": the
// required options not given, each with what it names.
std::string missingOptionsMessage(const std::string& subcommand, const std::vector<std::string>& options);

// The declared command line and the variables it fills. Not copyable: the
// parser holds pointers to the variables.
class CommandLine {
public:
    CommandLine();
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // Throws CLI::ParseError (the help request included); hand it to exit().
    void parse(int argc, const char* const* argv);
    // Prints the help or the error (the error where refusalStream says) and
    // returns the exit code for it.
    int exit(const CLI::Error& error);

    bool scanGiven() const { return scan_->parsed() > 0; }
    bool rebuildGiven() const { return rebuild_->parsed() > 0; }
    bool dir2datGiven() const { return dir2dat_->parsed() > 0; }
    // The first path option of the subcommand given that holds an empty
    // value (an unset variable in a script); empty when there is none.
    std::string emptyPathOption() const;
    // "--config" when it is given an empty path; else empty.
    std::string emptyConfig() const;
    // What the subcommand given lacks of its required options, or that no
    // subcommand is given, in a line of its own.
    std::string missingOptionsMessage() const;

    CLI::App& app() { return app_; }

    ScanOptions scan;
    RebuildOptions rebuild;
    Dir2DatOptions dir2dat;

private:
    CLI::App app_;
    CLI::App* scan_ = nullptr;
    CLI::App* rebuild_ = nullptr;
    CLI::App* dir2dat_ = nullptr;
};

}  // namespace kavrin
