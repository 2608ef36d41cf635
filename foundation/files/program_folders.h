#pragma once
// Where both programs keep what they write: "settings.xml", the scan results
// ("scans"), the fixdats ("fixdats"), the GUI's emulator exports ("exports")
// and its datfile library. Beside the program when it runs from its build
// folder or is marked portable ("kavrin.portable" beside it), while that
// folder can be written; otherwise, an installed copy whatever its prefix,
// in the user's folders by the XDG base-directory rules.
#include <filesystem>
#include <functional>
#include <string>

#include "foundation/common/logging.h"

namespace kavrin {

struct ProgramFolders {
    // "settings.xml" itself.
    std::filesystem::path settingsFile;
    // The folder of "scans", "fixdats", "exports", "datfiles" and "profiles.xml".
    std::filesystem::path dataFolder;
    // The program's own folder holds both.
    bool besideProgram = true;
    // A portable copy or a build whose folder can't be written.
    bool portableUnwritable = false;
    // No settings file was there when the process started: its first run.
    bool firstRun = false;
};

// The folder exists and this process may create and remove files in it.
bool isWritableFolder(const std::filesystem::path& folder);

// Reads an environment variable; null when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The file that marks a copy portable.
inline constexpr const char* PortableMarkName = "kavrin.portable";

// The program in this folder keeps its files beside itself: the folder holds
// "kavrin.portable", or it lies in a build folder (whose top holds
// CMakeCache.txt: build/bin/, build/tests/).
bool isPortableFolder(const std::filesystem::path& programFolder);

// The rule: the program's folder when the program is portable and the
// folder writable; else
// $XDG_CONFIG_HOME/kavrin/settings.xml and $XDG_DATA_HOME/kavrin, each
// variable taken only when it holds an absolute path, with the defaults
// $HOME/.config and $HOME/.local/share (HOME from the password database when
// it is not set).
ProgramFolders programFoldersFor(const std::filesystem::path& programFolder, bool portable,
                                 bool programFolderWritable, const EnvironmentLookup& environment);

// The folders of the running program, decided once.
const ProgramFolders& programFolders();

// Tells where the folders are when they are not beside the program, once
// per process: an installed copy at info level on the first run, which makes
// them; a portable copy whose folder can't be written in a warning on every
// run.
void logProgramFolders(const Logger& logger);

}  // namespace kavrin
