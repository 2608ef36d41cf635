#pragma once
// The door's removal of a folder that was backed up: it goes only as far as
// what it holds is what its backup read. Each file or link goes by the
// door's protocol (user_files.h) with the state it had when its backup read
// it, each folder once it is empty; a file written since, or put there
// since, stays with the folders that hold it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/common/file_identity.h"
#include "foundation/files/backup.h"
#include "foundation/files/user_files.h"

namespace kavrin {

struct FolderRemovalResult {
    // Removed when all of it went; Absent, Kept (keptBy) or Failed (the
    // folder itself could not be looked at) as for removeUserFile. When
    // something of it stays, Changed.
    RemovalResult folder;
    // What stays because it is not what was backed up, or could not go:
    // each place once (a new folder, not all it holds), with its reason.
    std::vector<std::pair<std::filesystem::path, std::string>> stayed;
};

// What a folder holds now, each entry with its state, as its backup reads
// it: taken before a folder is copied elsewhere, or before its user is asked
// whether it goes, so that its removal takes only what was there then.
BackedUpFolder folderAsItStands(const std::filesystem::path& folder);

// A folder that holds no file (nothing but folders), as the one listing
// that found it so saw it; none when it holds a file or a link, or can't be
// read. It goes without a backup, and its removal takes only the folders
// that listing saw: whatever appears in it later stays.
std::optional<BackedUpFolder> folderHoldingNoFile(const std::filesystem::path& folder);

// Why a folder stays after removeBackedUpFolder, each place that stays with
// its reason ("<place>: <reason>", "; " between two); empty when it went.
std::string whyFolderStays(const FolderRemovalResult& result);

// Removes `folder`, which its backup read as `read`. `kept`, when given, is
// asked about the folder first. A file in it that an interrupted run set
// aside, which a kept journal still notes, stays with the folders that hold
// it, told among what stays: the run that puts it back needs it there.
FolderRemovalResult removeBackedUpFolder(const std::filesystem::path& folder, const BackedUpFolder& read,
                                         const KeptPlaces* kept = nullptr);

}  // namespace kavrin
