#include "cli/dir2dat_branch.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli/console_sink.h"
#include "cli/progress_cli.h"
#include "dir2dat/dir2dat.h"
#include "foundation/common/strings.h"
#include "foundation/files/program_folders.h"
#include "foundation/settings/xml_file.h"

namespace kavrin {

namespace {

const std::string ProfilesKey = "Dir2Dat/UI/settingsMap";

// One profile's entries: settings key -> (value, active flag) items.
using ProfileEntries = SettingsMap::mapped_type;

// The value of the key's first active item (any flag but 0: an item stored
// without the flag counts as active); the fallback when there is none.
std::string profileValue(const ProfileEntries& profile, const std::string& key, const std::string& fallback) {
    auto it = profile.find(key);
    if (it == profile.end()) return fallback;
    for (const auto& [value, active] : it->second)
        if (active != 0) return value;
    return fallback;
}

// The first text unless it is empty, else the second.
std::string firstNonEmpty(const std::string& first, const std::string& second) {
    return first.empty() ? second : first;
}

// A flag option: its member, and its key in a profile.
struct FlagOption {
    bool Dir2DatOptions::*option;
    bool Dir2Dat::*member;
    const char* profileKey;
};

const FlagOption FlagOptions[] = {
    {&Dir2DatOptions::recursive, &Dir2Dat::recursive, "Dir2Dat/recursive"},
    {&Dir2DatOptions::lowercase, &Dir2Dat::lowercase, "Dir2Dat/lowercaseEntries"},
    {&Dir2DatOptions::addSha1, &Dir2Dat::addSha1, "Dir2Dat/addSHA1"},
    {&Dir2DatOptions::addMd5, &Dir2Dat::addMd5, "Dir2Dat/addMD5"},
    {&Dir2DatOptions::addYear, &Dir2Dat::addYear, "Dir2Dat/addYear"},
    {&Dir2DatOptions::addManufacturer, &Dir2Dat::addManufacturer, "Dir2Dat/addManufacturer"},
    {&Dir2DatOptions::addManufacturerFromFolder, &Dir2Dat::addManufacturerFromFolder,
     "Dir2Dat/manufacturerFromFolder"},
    {&Dir2DatOptions::subfolderMode, &Dir2Dat::subfolderMode, "Dir2Dat/subFolderMode"},
    {&Dir2DatOptions::removeExtension, &Dir2Dat::removeExtension, "Dir2Dat/removeExtensions"},
    {&Dir2DatOptions::add0ForEmpty, &Dir2Dat::add0ForEmpty, "Dir2Dat/add0RomForEmptyDir"},
    {&Dir2DatOptions::singleFileMode, &Dir2Dat::singleFileMode, "Dir2Dat/singleFileMode"},
    {&Dir2DatOptions::keepArchivesAsFiles, &Dir2Dat::keepArchivesAsFiles, "Dir2Dat/archivesAsFile"},
    {&Dir2DatOptions::keepCHDsAsFiles, &Dir2Dat::keepCHDsAsFiles, "Dir2Dat/chdsAsFiles"},
    {&Dir2DatOptions::softlistXML, &Dir2Dat::softlistXML, "Dir2Dat/softlistXml"},
    {&Dir2DatOptions::addHeader, &Dir2Dat::addHeader, "Dir2Dat/addHeader"},
    {&Dir2DatOptions::archiveById, &Dir2Dat::archiveById, "Dir2Dat/archiveById"},
};

// A header text: its option, its setter, and its key in a profile; in the
// order the texts are handed over.
struct HeaderOption {
    std::string Dir2DatOptions::*option;
    void (Dir2Dat::*setter)(const std::string&);
    const char* profileKey;
};

const HeaderOption HeaderOptions[] = {
    {&Dir2DatOptions::hdrAuthor, &Dir2Dat::setHeaderAuthor, "Dir2Dat/hdrAuthor"},
    {&Dir2DatOptions::hdrCategory, &Dir2Dat::setHeaderCategory, "Dir2Dat/hdrCategory"},
    {&Dir2DatOptions::hdrComment, &Dir2Dat::setHeaderComment, "Dir2Dat/hdrComment"},
    {&Dir2DatOptions::hdrDate, &Dir2Dat::setHeaderDate, "Dir2Dat/hdrDate"},
    {&Dir2DatOptions::hdrDescription, &Dir2Dat::setHeaderDescription, "Dir2Dat/hdrDescription"},
    {&Dir2DatOptions::hdrEmail, &Dir2Dat::setHeaderEmail, "Dir2Dat/hdrEmail"},
    {&Dir2DatOptions::hdrHomepage, &Dir2Dat::setHeaderHomepage, "Dir2Dat/hdrHomepage"},
    {&Dir2DatOptions::hdrName, &Dir2Dat::setHeaderName, "Dir2Dat/hdrName"},
    {&Dir2DatOptions::hdrUrl, &Dir2Dat::setHeaderUrl, "Dir2Dat/hdrUrl"},
    {&Dir2DatOptions::hdrVersion, &Dir2Dat::setHeaderVersion, "Dir2Dat/hdrVersion"},
};

// What a named profile gives; without one every flag is off, every text
// empty and the thread count -1.
struct Profile {
    bool found = false;
    ProfileEntries entries;

    std::string text(const std::string& key, const std::string& fallback = {}) const {
        return found ? profileValue(entries, key, fallback) : std::string();
    }
    bool flag(const std::string& key) const { return text(key) == "true"; }
    // As the standard conversion reads it; -1 when no number can be read.
    int threads() const {
        int number = -1;
        if (!found || !textToInt(text("Dir2Dat/threads", "0"), number)) return -1;
        return number;
    }
};

Profile readProfile(const std::string& name, const SettingsPtr& settings) {
    Profile profile;
    if (name.empty()) return profile;
    SettingsMap profiles = settings->getSettingsMap(ProfilesKey);
    auto it = profiles.find(name);
    if (it == profiles.end()) return profile;
    profile.found = true;
    profile.entries = std::move(it->second);
    return profile;
}

}  // namespace

std::string unknownDir2DatProfile(const Dir2DatOptions& options, const SettingsPtr& settings,
                                  const std::filesystem::path& settingsFile) {
    if (options.profile.empty()) return {};
    const SettingsMap profiles = settings->getSettingsMap(ProfilesKey);
    if (profiles.contains(options.profile)) return {};
    std::string held;
    for (const auto& [name, entries] : profiles) held += (held.empty() ? "'" : ", '") + name + "'";
    return "dir2dat profile '" + options.profile + "' is not in " + pathText(settingsFile) +
           (held.empty() ? std::string(" (it holds no profile)") : " (its profiles: " + held + ")") +
           "; nothing was written";
}

std::string missingDir2DatPaths(const Dir2DatOptions& options, const SettingsPtr& settings) {
    const Profile profile = readProfile(options.profile, settings);
    std::vector<std::string> missing;
    if (firstNonEmpty(options.input, profile.text("Dir2Dat/input")).empty()) missing.push_back("--input");
    if (firstNonEmpty(options.output, profile.text("Dir2Dat/output")).empty()) missing.push_back("--output");
    if (missing.empty()) return {};
    return missingOptionsMessage("dir2dat", missing) +
           (options.profile.empty() ? std::string() : ", which profile '" + options.profile + "' does not give");
}

RunOutcome runDir2DatBranch(const Dir2DatOptions& options, const Logger& logger, const SettingsPtr& settings,
                            const std::filesystem::path& startFolder) {
    Dir2Dat dir2dat(settings);
    const Profile profile = readProfile(options.profile, settings);
    std::string output = firstNonEmpty(options.output, profile.text("Dir2Dat/output"));
    if (output == StandardOutputName) output = "/dev/stdout";
    // The datfile takes a standard stream alone: the log goes to the other.
    if (!output.empty()) logBesideOutputs(logger, {output});

    for (const auto& header : HeaderOptions)
        (dir2dat.*header.setter)(firstNonEmpty(options.*header.option, profile.text(header.profileKey)));
    // Every flag is written: what neither the command line nor the profile
    // turns on is off.
    for (const auto& flag : FlagOptions)
        dir2dat.*flag.member = options.*flag.option || profile.flag(flag.profileKey);

    const std::string profileMatch = profile.flag("Dir2Dat/match") ? profile.text("Dir2Dat/matchdat") : std::string();
    dir2dat.setMatchDatFile(firstNonEmpty(options.match, profileMatch));
    // The tests' seam: a smaller cap on a match datfile read from a stream,
    // so that an endless one is refused without a gibibyte through a pipe.
    // Never a larger one.
    if (const char* limit = std::getenv("KAVRIN_MATCH_STREAM_LIMIT"); limit && *limit) {
        char* end = nullptr;
        const unsigned long long bytes = std::strtoull(limit, &end, 10);
        if (*end == '\0' && bytes > 0) dir2dat.matchStreamLimit = std::min<std::size_t>(bytes, kXmlStreamLimit);
    }

    int threads = options.threads != -1 ? options.threads : profile.threads();
    if (threads == -1) threads = 0;
    dir2dat.setThreads(threads == 0 ? std::string("auto") : std::to_string(threads));

    std::string level = options.logLevel;
    if (level.empty()) level = profile.found ? profile.text("Dir2Dat/level", "info") : std::string("info");
    setLogLevel(logger, level);
    logProgramFolders(logger);
    if (auto bar = consoleProgressBar(logger)) dir2dat.setProgressBar(bar);
    dir2dat.setLogger(logger);

    const std::string input = firstNonEmpty(options.input, profile.text("Dir2Dat/input"));
    if (!dir2dat.setPaths(input, output, startFolder)) return RunOutcome::PathsRefused;
    dir2dat.run();
    return dir2dat.runOutcome();
}

}  // namespace kavrin
