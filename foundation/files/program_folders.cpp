/*
 * Picks the places for settings and data once per process and reports them at most once. The first
 * call of programFolders probes the program's folder, passes the answers to programFoldersFor and
 * keeps the result, which logProgramFolders reads too. programFoldersFor takes the probes and the
 * environment lookup as arguments, so the choice can be made for other values than the process's
 * own. The paths are only computed here: no folder is created.
 */
#include "foundation/files/program_folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "foundation/common/strings.h"
#include "foundation/settings/settings.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

const char* const ProgramName = "kavrin";

// An XDG variable counts only when it names an absolute path.
fs::path xdgFolder(const EnvironmentLookup& environment, const char* name, const fs::path& fallback) {
    const char* value = environment(name);
    // An empty or relative value counts as unset: with "conf" in XDG_CONFIG_HOME the fallback
    // under the home folder is used.
    if (value && *value && fs::path(value).is_absolute()) return fs::path(value);
    return fallback;
}

fs::path homeFolder(const EnvironmentLookup& environment) {
    if (const char* home = environment("HOME"); home && *home) return fs::path(home);
    // Without HOME (a service, a cron job) the password database knows it.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry gives 0 with `found` null, so both are tested. The entry's strings
    // lie in `buffer`, so the path is copied out before it goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return fs::path(found->pw_dir);
    return fs::path("/");
}

}  // namespace

bool isWritableFolder(const fs::path& folder) {
    std::error_code ec;
    // The error code overload keeps a missing or unreachable folder from throwing: it answers no.
    if (!fs::is_directory(folder, ec)) return false;
    // With the effective ids, as creating a file will use them; a read-only
    // mount answers no as well.
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

bool isPortableFolder(const fs::path& programFolder) {
    std::error_code ec;
    return fs::exists(programFolder / PortableMarkName, ec) ||
           fs::exists(programFolder.parent_path() / "CMakeCache.txt", ec);
}

ProgramFolders programFoldersFor(const fs::path& programFolder, bool portable, bool programFolderWritable,
                                 const EnvironmentLookup& environment) {
    ProgramFolders folders;
    if (portable && programFolderWritable) {
        folders.settingsFile = programFolder / getSettingsFileName();
        folders.dataFolder = programFolder;
        return folders;
    }
    const fs::path home = homeFolder(environment);
    folders.besideProgram = false;
    // A portable copy gets this far only when its folder can't be written.
    folders.portableUnwritable = portable;
    folders.settingsFile =
        xdgFolder(environment, "XDG_CONFIG_HOME", home / ".config") / ProgramName / getSettingsFileName();
    folders.dataFolder = xdgFolder(environment, "XDG_DATA_HOME", home / ".local" / "share") / ProgramName;
    return folders;
}

const ProgramFolders& programFolders() {
    static const ProgramFolders folders = [] {
        const fs::path programFolder = getExeFolder();
        ProgramFolders decided =
            programFoldersFor(programFolder, isPortableFolder(programFolder), isWritableFolder(programFolder),
                              [](const char* name) { return std::getenv(name); });
        std::error_code ec;
        // Looked up while deciding and then kept: a settings file saved later in the process
        // doesn't change it.
        decided.firstRun = !fs::exists(decided.settingsFile, ec);
        return decided;
    }();
    return folders;
}

void logProgramFolders(const Logger& logger) {
    const ProgramFolders& folders = programFolders();
    static std::atomic<bool> told{false};
    // Returns before `told` is touched, so a call without a logger doesn't use up the one message.
    if (folders.besideProgram || !logger) return;
    // A portable copy that can't keep its files beside itself: every run, as
    // the user expects them there.
    if (folders.portableUnwritable) {
        // The exchange lets one caller through even when several threads log at once.
        if (!told.exchange(true))
            logger->warn("the program's folder {} can't be written: settings in {}, results in {}",
                         pathText(getExeFolder()), pathText(folders.settingsFile), pathText(folders.dataFolder));
        return;
    }
    if (!folders.firstRun || told.exchange(true)) return;
    logger->info("an installed copy: settings in {}, results in {} ({} beside the program keeps them there)",
                     pathText(folders.settingsFile), pathText(folders.dataFolder), PortableMarkName);
}

}  // namespace kavrin
