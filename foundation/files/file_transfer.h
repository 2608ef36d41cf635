#pragma once
// foundation/files: changes to users' files and the program's own folders.
// Files and archive members moved or copied, backups, the guard against links
// that lead out of the user's folders, found-file records, and where both
// programs keep what they write. Uses every other folder of foundation/.
//
// Moving data around for the scanner and the rebuilder: one plain file
// copied, moved or linked to a destination, and archive members copied into
// another archive, still compressed where the kinds allow it.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "foundation/archives/archive.h"
#include "foundation/archives/archive_batch.h"
#include "foundation/archives/content_check.h"
#include "foundation/common/logging.h"
#include "foundation/common/rename_no_replace.h"
#include "foundation/files/change_watch.h"
#include "foundation/settings/settings.h"

namespace kavrin {

// Destination folders known to exist, by their exact text (file names are
// case-sensitive here). Owned by the caller; not guarded.
using KnownFolders = std::set<std::string>;

// Copies, moves or links `source` to `destination`, creating the destination
// folder when knownFolders does not list it. Nothing replaces an existing
// destination: a file there, another program's too, stays and the transfer
// fails. What a move or a link takes is compared, once it arrived, with the
// source as it was checked (device, inode, size, modification time). A move
// to another file system copies, checks the size and then removes the source
// by the door's protocol, as it was before the copy. Move together with a
// symbolic link moves the file (a link to a removed file would lose it).
// A folder copied takes no folder link it holds (a scan does not look
// through one); a folder moved takes what its links show.
// With `roots` (the folders the operation was handed), a destination, or the
// source of a move, whose real location lies outside them is refused. With
// `check`, a source it expects a content of is transferred only as that
// content: a copy is compared before it is renamed into place, a file to be
// moved or linked is compared first. With `sourceStays`, a move whose source
// can't be renamed (its folder read-only) copies, and a source that can't be
// removed after its copy is said ("can't remove ...") and set there, the
// transfer done; without it such a move fails.
// A symbolic link renamed or hard-linked into place by its own name leads
// on to the file it led to: where its relative text would lead elsewhere
// from the destination, a link of a text that leads there takes its place
// in a move, and a hard link asked for is made to the file itself.
// `linkPlaced` tells that what now bears the destination is a symbolic link.
bool transferFile(std::filesystem::path source, std::filesystem::path destination, bool move,
                  KnownFolders& knownFolders, bool link, bool symbolic, const Logger& logger,
                  const std::vector<std::filesystem::path>& roots = {}, ContentCheck* check = nullptr,
                  bool* sourceStays = nullptr, bool* linkPlaced = nullptr);


// Gives a file or folder a name that differs only in letter case, where the
// file system takes both names for one file: through a free temporary name,
// so that the rename is not taken for a rename onto itself.
bool renameLetterCase(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// Copies a file or folder to a temporary name beside `destination`, checks
// the size, syncs it and renames it into place without replacing anything;
// a kill leaves at most the temporary, never a partial destination. With
// `crc` given (a plain file), the CRC of the bytes it copied goes there.
// With `watched` given too, a plain file whose source and copy can both be
// watched (change_watch.h) is copied in the kernel instead: `crc` is left
// as it is, and `watched` gets the source's state and the watches.
bool copyFileIntoPlace(const std::filesystem::path& source, const std::filesystem::path& destination,
                       std::error_code& ec, std::uint32_t* crc = nullptr, CopyWatches* watched = nullptr);

// A move that refuses an existing destination (logged as a failed move);
// otherwise as transferFile's move, across file systems too, a link's
// relative text made to lead on from its new place.
bool moveFileNoReplace(std::filesystem::path source, std::filesystem::path destination,
                       KnownFolders& knownFolders, const Logger& logger);

// True when a zip member to be copied (every member when `names` is empty)
// is stored with another method than `method`; never for other kinds.
bool needsRecompression(ArchivePtr archive, std::vector<NamePair> names, int method, const Logger& logger);

// Copies members of `source` into the archive at `destination` under the
// names of `names`: directly when both are of one kind and no member needs
// another method, otherwise by unpacking into a temporary folder of the
// module and packing with the given method and level on `threads` threads,
// or on the compressing threads of `ahead` when given. With `roots`, a
// destination whose real location lies outside them is refused.
bool copyArchiveEntries(const std::string& module, ArchivePtr source, std::filesystem::path destination,
                        std::vector<NamePair> names, KnownFolders& knownFolders, bool forceRecompress,
                        SettingsPtr settings, const Logger& logger, int method, const std::string& level,
                        const std::vector<std::filesystem::path>& roots = {}, int threads = 1,
                        std::shared_ptr<zip::MemberCompressor> ahead = nullptr, ContentCheckPtr check = nullptr);

}  // namespace kavrin
