#pragma once
// Saving what a fix removes into the backup folder. A file keeps its folder
// structure below the base folder that holds it; an archive member goes into
// an archive of the same file name. An older backup is never overwritten:
// equal content under the name counts as backed up, different content makes
// the new copy carry "_" and its SHA-1 after its name.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/common/logging.h"
#include "foundation/common/source_state.h"
#include "foundation/files/change_watch.h"
#include "foundation/files/file_info.h"
#include "foundation/settings/settings.h"

namespace kavrin {

// A file's copy in the backup path as the backup placed it (or found it,
// holding equal content): its state then and the CRC of its bytes. A
// removal that the backup allows checks, right before it, that the copy is
// still this. `exact` when the copy holds the very bytes of the file (not
// an older archive the file's members were merged into): its CRC is then
// the file's too.
struct BackupCopy {
    std::filesystem::path path;
    SourceState placed;
    std::uint32_t crc = 0;
    bool exact = false;
    // Where the copy was made in the kernel: the file's state as it was
    // copied and the watches of the file and of the copy since, which stand
    // for a read of the file's bytes while neither was touched.
    std::shared_ptr<const CopyWatches> watches = nullptr;
};
// The copies of the single files backed up, by their path as given.
using BackupCopies = std::map<std::string, BackupCopy>;

// Why the copy is no longer what the backup placed: its state as placed, or
// where that differs (and its size does not), its bytes against its CRC.
// Empty when it still holds them.
std::string backupCopyDifference(const BackupCopy& copy);

// What a folder's backup read: the folder's own state, and each entry below
// it (a link by what it shows) with its state before its bytes were read,
// a folder with none, and a file's copy. A removal that the backup allows
// takes only these.
struct BackedUpEntry {
    std::filesystem::path path;
    std::optional<SourceState> state;
    bool folder = false;
    std::optional<BackupCopy> copy;
};
struct BackedUpFolder {
    std::optional<SourceState> state;
    std::vector<BackedUpEntry> entries;
    // Notes an entry of a walk below the folder as it stands now.
    void note(const std::filesystem::directory_entry& entry);
};
// The folders backed up whole, by their path as given.
using BackedUpFolders = std::map<std::string, BackedUpFolder>;

// True when the file, folder or member is safe in the backup folder (copied
// now, or found there with equal content). A file whose SHA-1 can't be taken
// is never taken as backed up, and a backup target is never the source
// itself. A file reached through a link that leads out of its base path,
// or a target where a link in the backup folder leads out of it, is refused.
// A file-system error is logged with the file and its reason and fails the
// backup; it is not raised. A folder backed up whole is noted in `folders`,
// when given, with what its backup read. With `reason` given, a failure is
// the caller's to tell: its reason goes there (empty when none is known)
// instead of an error line, and what followed from it is told as warnings.
// The folders a failed backup made in the backup folder go again while empty.
// A single file backed up is noted in `copies`, when given, with its copy.
bool backupFile(const FileInfo& info, const std::string& module, const std::filesystem::path& backupFolder,
                const std::set<std::filesystem::path>& basePaths, const SettingsPtr& settings,
                const Logger& logger, BackedUpFolders* folders = nullptr, std::string* reason = nullptr,
                BackupCopies* copies = nullptr);

// Several files, folders or members at once, one answer per entry as
// backupFile gives it (and, with `reasons`, one reason per entry); the
// members of one archive go into the backup in one write.
std::vector<bool> backupFiles(const std::vector<FileInfo>& infos, const std::string& module,
                              const std::filesystem::path& backupFolder,
                              const std::set<std::filesystem::path>& basePaths, const SettingsPtr& settings,
                              const Logger& logger, BackedUpFolders* folders = nullptr,
                              std::vector<std::string>* reasons = nullptr, BackupCopies* copies = nullptr);

}  // namespace kavrin
