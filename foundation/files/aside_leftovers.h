#pragma once
// What the door (user_files.h) left aside when a run was killed: before it
// removes or replaces a file it renames it to "<name>.kavrin-remove" (or
// ".kavrin-remove2" and on, where that is taken) beside its name, noted
// first in the run's journal (foundation/files/aside_journal.h). Killed
// there, the file is out of the user's sight; it is the user's file, never
// a leftover to remove. A file that merely bears such a name, which no
// journal of a killed run names, is a user's file like any other.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "foundation/common/folder_identity.h"
#include "foundation/common/logging.h"
#include "foundation/common/source_state.h"
#include "foundation/files/aside_journal.h"

namespace kavrin {

// The name a file had before the door set it aside under `name`; empty for
// any other name.
std::string nameBeforeAside(std::string_view name);

// The door's note of `path` (as it stood: `own`) in the folder of identity
// `folder`, before the private name is chosen.
SetAsideNote setAsideNote(const std::filesystem::path& path, const std::optional<FileIdentity>& folder,
                          const SourceState& own);

// What a killed run set aside and that stays under its private name this
// run, its name being taken: the walks pass it over, in every path.
class KeptAside {
public:
    void add(const FileIdentity& file) { files_.insert(file); }
    void clear() { files_.clear(); }
    // True for such a file (looked at only when its name is a private one).
    bool holds(const std::filesystem::directory_entry& entry) const;

private:
    std::set<FileIdentity> files_;
};

// Puts back each file or folder below `folder` (which the run holds) that a
// journal of a killed run names and that is still the file noted: under
// its name where that is free, told in one warning. One whose name is taken
// meanwhile stays where it is, named in one warning, and is added to
// `kept`; one whose name bears the very same file (a kill between the two
// steps of a rename without the kernel's no-replace flag) loses only that
// second name.
void putBackSetAside(const std::filesystem::path& folder, const Logger& logger, KeptAside& kept);

}  // namespace kavrin
