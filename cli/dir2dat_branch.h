#pragma once
// The dir2dat branch of the console program: the options of the command line
// over a named profile of the settings, then the path check and the run.
#include <filesystem>
#include <string>

#include "cli/command_line.h"
#include "foundation/common/logging.h"
#include "foundation/run/run_outcome.h"
#include "foundation/settings/settings.h"

namespace kavrin {

// The name of standard output for a datfile ("-o -"), as for other tools.
inline constexpr const char* StandardOutputName = "-";

// The refusal of a "--profile" that the settings do not hold, naming those
// they hold; empty when no profile is named or the named one is there.
std::string unknownDir2DatProfile(const Dir2DatOptions& options, const SettingsPtr& settings,
                                  const std::filesystem::path& settingsFile);

// The refusal of a run whose --input or --output neither the command line
// nor the profile gives ("dir2dat needs --input (...)"); empty when both are
// given.
std::string missingDir2DatPaths(const Dir2DatOptions& options, const SettingsPtr& settings);

// How the run ended; a refused path check is PathsRefused.
RunOutcome runDir2DatBranch(const Dir2DatOptions& options, const Logger& logger, const SettingsPtr& settings,
                            const std::filesystem::path& startFolder);

}  // namespace kavrin
