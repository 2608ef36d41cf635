#pragma once
// Archives and members that could not be read during a run. Many sets may
// look up one damaged member (a shared rom, a merged set): it is decoded
// once, and each damaged archive gets one error line with the reason; later
// failures in it go to the trace level. A file that changes (a fix rewrote
// it) starts afresh.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/common/logging.h"

namespace kavrin {

// Forgets everything: called when an operation starts its run.
void forgetDamagedArchives();

// The reason why `member` of the archive (an empty member: the archive as a
// whole) could not be read in this run; nullopt when it could, or when the
// file has changed since.
std::optional<std::string> knownDamage(const std::string& archive, std::string_view member);

// Remembers the failure with its reason and logs `line` (which should tell
// the reason): the archive's first failure this run at error level, later
// ones at trace level. `undecodable`: no decoder at hand reads the member,
// which says nothing about its data.
void reportDamage(const Logger& logger, const std::string& archive, std::string_view member,
                  const std::string& reason, const std::string& line, bool undecodable = false);

// A member that could not be read was told already, in the error line of
// the change it failed: remembered as reportDamage remembers it, so that the
// same damage met again this run is not a second error line.
void toldAsChangeFailure(const std::string& archive, std::string_view member, const std::string& reason);

// The failure of the archive as a whole was told as a finding (a warning:
// a file of no use that is no archive), not as a failure: the next failure
// met in it this run (a set that can't be written at its name) is a change
// that failed, and its line is an error.
void toldAsFinding(const std::string& archive);

// True when some member of the archive, or the archive as a whole, could
// not be read in this run and the file has not changed since.
bool knownDamageIn(const std::string& archive);

// True when `member` of the archive was reported undecodable in this run and
// the file has not changed since.
bool knownUndecodable(const std::string& archive, std::string_view member);

}  // namespace kavrin
