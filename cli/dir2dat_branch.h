#pragma once
// The dir2dat branch of the console program: the options of the command line
// over a named profile of the settings, then the path check and the run.
#include <filesystem>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/command_line.h"
#include "foundation/logging.h"
#include "foundation/settings.h"

namespace kavrin {

// One profile's entries: settings key -> (value, active flag) items.
using ProfileEntries = std::unordered_map<std::string, std::vector<std::pair<std::string, int>>>;

// The value of the key's first active item (any flag but 0: an item stored
// without the flag counts as active); the fallback when there is none.
std::string profileValue(const ProfileEntries& profile, const std::string& key, const std::string& fallback);

// The first text unless it is empty, else the second.
std::string firstNonEmpty(const std::string& first, const std::string& second);

void runDir2DatBranch(const Dir2DatOptions& options, const Logger& logger, const SettingsPtr& settings,
                      const std::filesystem::path& startFolder);

}  // namespace kavrin
