#include "foundation/files/backup.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

#include "foundation/archives/archive_entry_chd.h"
#include "foundation/archives/archive_entry_file.h"
#include "foundation/archives/archive_factory.h"
#include "foundation/archives/content_check.h"
#include "foundation/archives/member_name.h"
#include "foundation/common/held_log.h"
#include "foundation/common/path_key.h"
#include "foundation/common/strings.h"
#include "foundation/files/file_transfer.h"
#include "foundation/files/user_files.h"
#include "foundation/files/safe_paths.h"

namespace kavrin {

namespace fs = std::filesystem;

void BackedUpFolder::note(const fs::directory_entry& entry) {
    std::error_code statusError;
    const bool folderItself = entry.is_directory(statusError) && !entry.is_symlink(statusError);
    entries.push_back(
        {entry.path(), folderItself ? std::nullopt : stateFollowingLinks(entry.path()), folderItself, std::nullopt});
}

std::string backupCopyDifference(const BackupCopy& copy) {
    const auto now = stateOfLinkItself(copy.path);
    if (!now) return "its backup " + pathText(copy.path) + " is gone";
    // A write in the tick it was placed in, its times put back, keeps its
    // state: where the copy is watched, the watch tells.
    const bool touched = copy.watches && copy.watches->copyWatch && !copy.watches->copyWatch->untouched();
    if (*now == copy.placed && !touched) return {};
    const std::string differs = "its backup " + pathText(copy.path) + " is not what was written: ";
    if (now->size != copy.placed.size) return differs + "its size changed";
    // Another inode, or times moved, at the same size: the bytes decide.
    std::string why;
    const auto content = wholeFileContent(copy.path, *now, why);
    if (!content) return differs + why;
    if (content->crc != copy.crc) return differs + "its bytes changed";
    return {};
}

namespace {

// The copy a backup placed at `path`, read back; none, with the reason,
// when it can't be. Its bytes come from the page cache, where the copy just
// put them, and leave it then: the room stays with the files backed up,
// which are read again aside at their removal, so that fewer of them come
// from storage twice when a fix backs up more than the page cache holds.
std::optional<BackupCopy> placedCopy(const fs::path& path, bool exact, std::string& why) {
    // Its state and its bytes through the one descriptor that read them.
    bool noFile = false;
    const auto content = fileContentAsItStands(path, why, noFile, true);
    if (!content) {
        why = "its copy " + pathText(path) + (noFile ? " is no file" : ": " + why);
        return std::nullopt;
    }
    return BackupCopy{path, *content->state, content->crc, exact};
}

// The container's parent folder relative to the nearest base path that holds
// the container; without one, the parent folder below the root, so the
// backup still lands inside the backup folder.
fs::path relativeLocation(const fs::path& container, const std::set<fs::path>& basePaths) {
    std::set<std::string> bases;
    for (const auto& b : basePaths) bases.insert(normalAbsolutePath(b).string());
    const fs::path normal = normalAbsolutePath(container);
    const fs::path parent = normal.parent_path();
    for (fs::path p = normal;; p = p.parent_path()) {
        if (bases.count(p.string())) {
            if (p == normal) return {};
            fs::path rel = parent.lexically_relative(p);
            return rel == "." ? fs::path() : rel;
        }
        if (p == p.parent_path()) break;
    }
    return parent.relative_path();
}

bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// The file itself under its backup name (a hard link): no copy that could
// stand for it, and a failed backup that says so.
bool isTheFileItself(const fs::path& source, const fs::path& target, const Logger& logger) {
    if (!sameFile(source, target)) return false;
    logger->error("can't backup {} due to {} being the file itself", pathText(source), pathText(target));
    return true;
}

// Inside `folder` (or the folder itself)?
bool isWithin(const fs::path& path, const fs::path& folder) {
    fs::path rel = normalAbsolutePath(path).lexically_relative(normalAbsolutePath(folder));
    return !rel.empty() && *rel.begin() != "..";
}

std::string sha1Of(const fs::path& path, const Logger& logger) {
    try {
        if (isChdFile(path, logger)) return ArchiveEntryChd(path, logger).getSha1();
        return ArchiveEntryFile(path, logger).getSha1();
    } catch (const fs::filesystem_error&) {
        return {};
    }
}

// A backup name that the backup path holds as a folder blocks no backup of
// a file or an archive's members: as for a clash of contents, they go under
// the name with "_" and the SHA-1 of the file backed up after it (and, for
// an archive, its extension). False when that SHA-1 can't be taken.
bool nameOfAFile(fs::path& target, const fs::path& source, const Logger& logger) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(target, ec))) return true;
    const std::string sha1 = sha1Of(source, logger);
    if (sha1.empty()) return false;
    const int type = getArchiveTypeByExtension(source);
    const bool archiveKind = type == ArchiveType::Zip || type == ArchiveType::SevenZip;
    target += "_" + sha1 + (archiveKind ? source.extension().string() : std::string());
    return true;
}

bool copyNew(const fs::path& source, const fs::path& target, const Logger& logger, std::uint32_t* crc = nullptr,
             CopyWatches* watched = nullptr) {
    std::error_code ec;
    const bool copied = copyFileIntoPlace(source, target, ec, crc, watched);
    if (!copied) logger->error("can't copy {} to {} due to {}", pathText(source), pathText(target), ec.message());
    return copied;
}

// The folders a backup makes on its way (below the backup folder, one level
// at a time, so that each is known), removed again when the backup fails:
// only those it made and only while empty, the deepest first; a failed
// backup leaves nothing of its own.
class FoldersMade {
public:
    FoldersMade(const fs::path& backupFolder, const Logger& logger) : backupFolder_(backupFolder), logger_(logger) {}
    FoldersMade(const FoldersMade&) = delete;
    FoldersMade& operator=(const FoldersMade&) = delete;
    // Makes `folder` and what is missing above it, and answers where it is
    // (placeOf); a folder that can't be made raises the system's reason
    // with its name. A name on the way that the backup path holds as a file
    // (or a link to one) blocks no backup: as for a clash of contents, the
    // folder goes under the name with "_" and that file's SHA-1 after it,
    // as the members of an archive go where a file that is no archive holds
    // its name; and so does all that goes below it.
    fs::path make(const fs::path& folder) {
        const fs::path relative = folder.lexically_relative(backupFolder_);
        if (relative.empty() || *relative.begin() == "..") {
            if (!fs::is_directory(folder)) fs::create_directories(folder);
            return folder;
        }
        // The backup path itself, given by the user, is made as a whole and
        // stays: only what a backup makes below it goes again.
        if (!fs::is_directory(backupFolder_)) fs::create_directories(backupFolder_);
        fs::path written = backupFolder_, at = backupFolder_;
        for (const auto& part : relative) {
            if (part == ".") continue;
            written /= part;
            if (const auto known = elsewhere_.find(written); known != elsewhere_.end()) {
                at = known->second;
                continue;
            }
            at /= part;
            std::error_code ec;
            if (fs::create_directory(at, ec)) {
                made_.push_back(at);
                continue;
            }
            if (!ec) continue;
            std::error_code statusError;
            if (ec != std::errc::file_exists || fs::is_directory(fs::symlink_status(at, statusError)))
                throw fs::filesystem_error("can't make folder", at, ec);
            const std::string sha1 = sha1Of(at, logger_);
            if (sha1.empty()) throw fs::filesystem_error("can't make folder", at, ec);
            at += "_" + sha1;
            elsewhere_[written] = at;
            if (fs::create_directory(at, ec)) made_.push_back(at);
            else if (ec) throw fs::filesystem_error("can't make folder", at, ec);
        }
        return at;
    }
    // Where `path` below the backup path goes: below the folder made under
    // another name where a file holds the name of one on its way.
    fs::path placeOf(const fs::path& path) const {
        for (const auto& [written, at] : elsewhere_) {
            const fs::path rest = path.lexically_relative(written);
            if (!rest.empty() && *rest.begin() != "..") return rest == "." ? at : at / rest;
        }
        return path;
    }
    void keep() { made_.clear(); }
    ~FoldersMade() {
        // A name that became something else since is left as it is.
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) removeEmptyFolder(*it);
    }

private:
    fs::path backupFolder_;
    const Logger& logger_;
    std::vector<fs::path> made_;
    // The folders made under another name, by the name they would bear.
    std::map<fs::path, fs::path> elsewhere_;
};

// Copies that lie under another name than the one they bring (a folder's
// file, a member merged into an older archive of its name, where that name
// held other content), by the source as the log names it: a line tells each.
using CopiesElsewhere = std::vector<std::pair<std::string, fs::path>>;

struct Context {
    const std::string& module;
    const fs::path& backupFolder;
    const std::set<fs::path>& basePaths;
    const SettingsPtr& settings;
    const Logger& logger;
    // Where a folder's backup notes what it read, when asked to.
    BackedUpFolder* read = nullptr;
    // The folders this backup made.
    FoldersMade* made = nullptr;
    // Whether the copies of plain files are noted, for the removals after.
    bool noteCopies = false;
    // Where copies under another name are noted, when asked to.
    CopiesElsewhere* elsewhere = nullptr;
};

// Makes the folder; answers where it is (placeOf).
fs::path makeFolder(const fs::path& folder, const Context& ctx) {
    if (ctx.made) return ctx.made->make(folder);
    if (!fs::is_directory(folder)) fs::create_directories(folder);
    return folder;
}

// Where a place below a folder made goes.
fs::path placeOf(const fs::path& path, const Context& ctx) { return ctx.made ? ctx.made->placeOf(path) : path; }

// A file-system failure as a reason: the system's words and the place.
std::string reasonOf(const fs::filesystem_error& e) {
    if (e.path1().empty()) return e.code().message();
    return e.code().message() + " at " + pathText(e.path1());
}

// SHA-1 of a member, read in one pass over its archive when many members
// of it are wanted, else member by member. A member that can't be read
// soundly (damaged data, a wrong CRC) has none.
constexpr std::size_t kHashPassFrom = 8;

std::string memberSha1(Archive& archive, ArchiveEntry& entry, std::size_t wanted) {
    if (wanted >= kHashPassFrom) archive.getHashes({HashType::Sha1});
    return entry.getSha1();
}

// The name a member goes under in the backup: the one form every kind of
// archive holds, without the empty, "." and ".." parts a member's stored
// name can have ("../x.bin" is "x.bin", "a/../../x.bin" and "./a/x.bin" are
// "a/x.bin"; a member named like a folder, "notes/", that holds bytes is
// "notes"), or its SHA-1 where no name a member can bear is left.
std::string backupNameFor(const std::string& stored, const std::string& sha1) {
    std::string name;
    for (std::size_t begin = 0; begin < stored.size();) {
        std::size_t end = stored.find('/', begin);
        if (end == std::string::npos) end = stored.size();
        const std::string_view part(stored.data() + begin, end - begin);
        if (!part.empty() && part != "." && part != "..") {
            if (!name.empty()) name += '/';
            name += part;
        }
        begin = end + 1;
    }
    return isMemberName(name) ? name : sha1;
}

// Members of one archive (by their listed names) into the archive of the
// same file name in the target folder, in one write. A member goes under
// the name the archive stores; a name that the backup holds with other
// content makes it go under that name with "_" and its SHA-1 appended. Only
// a member read soundly is written, and it counts as backed up when the
// backup archive lists it afterwards with its CRC and size, or held it
// already. One answer per name.
std::vector<bool> backupMembers(const fs::path& archivePath, const std::vector<std::string>& names,
                                const fs::path& targetFolder, const Context& ctx,
                                std::vector<fs::path>* placedAt = nullptr) {
    std::vector<bool> done(names.size(), false);
    // Where each member's copy is, for the line that tells its backup, and
    // the name it brings.
    std::vector<std::string> at(names.size()), brought(names.size());
    if (placedAt) placedAt->assign(names.size(), {});
    fs::path backupArchive = targetFolder / archivePath.filename();
    if (!nameOfAFile(backupArchive, archivePath, ctx.logger)) return done;
    // An archive that is gone (some lists nothing then, and say nothing)
    // fails its members' backup here, in one line.
    if (std::error_code ec; !fs::exists(archivePath, ec)) {
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        ctx.logger->error("can't backup {} due to {}", pathText(archivePath), ec.message());
        return done;
    }
    if (isTheFileItself(archivePath, backupArchive, ctx.logger)) return done;
    ArchivePtr source = createArchive(archivePath, ctx.logger);
    if (!source) return done;
    ArchivePtr dest;
    if (fs::exists(backupArchive)) {
        // A file that can't be read as an archive is no failure of the
        // backup: what reading it logged is a warning then.
        HeldLog held(ctx.logger);
        dest = createArchive(backupArchive, held.logger());
        if (!dest || !dest->load()) {
            // A file of that name that is no archive of its kind blocks no
            // backup: as for a clash of names, the members go into the
            // archive named with "_", that file's SHA-1 and the extension.
            for (const auto& line : held.stopHolding()) ctx.logger->warn("{}", line.text);
            const std::string sha1 = sha1Of(backupArchive, ctx.logger);
            if (sha1.empty()) return done;
            backupArchive += "_" + sha1 + archivePath.extension().string();
            dest = nullptr;
            if (fs::exists(backupArchive)) {
                dest = createArchive(backupArchive, ctx.logger);
                if (!dest || !dest->load()) return done;
            }
        }
    }
    std::size_t destLookups = 0;
    auto heldUnder = [&](const std::string& name) -> std::optional<std::string> {
        ArchiveEntryPtr old = dest ? dest->getEntry(name) : nullptr;
        if (!old) return std::nullopt;
        return memberSha1(*dest, *old, ++destLookups);
    };

    struct Check {
        std::size_t index;
        ArchiveEntryPtr entry;
        std::string target;
    };
    std::vector<Check> checks;
    std::vector<NamePair> pairs;
    std::map<std::string, std::string, PathKeyLess> planned;  // name in the backup -> SHA-1
    for (std::size_t i = 0; i < names.size(); ++i) {
        ArchiveEntryPtr entry = source->getEntry(names[i]);
        if (!entry) continue;
        // A folder record holds no data: nothing of it needs keeping, and
        // not every kind of archive can be written with one.
        if (entry->isDirectory() && entry->getSize() == 0) {
            done[i] = true;
            continue;
        }
        const std::string sha1 = memberSha1(*source, *entry, names.size());
        if (sha1.empty()) continue;
        const std::string stored = backupNameFor(entry->getStoredName(), sha1);
        brought[i] = stored;
        const std::string alternative = stored + "_" + sha1;
        for (const std::string& name : {stored, alternative}) {
            if (auto it = planned.find(name); it != planned.end()) {
                if (it->second != sha1) continue;
                checks.push_back({i, entry, name});  // equal content written once
                break;
            }
            auto old = heldUnder(name);
            if (!old) {
                planned.emplace(name, sha1);
                pairs.emplace_back(names[i], name);
                checks.push_back({i, entry, name});
                break;
            }
            if (*old == sha1) {
                done[i] = true;
                at[i] = name;
                break;
            }
            // The name with the SHA-1 holds other content: not backed up.
        }
    }
    auto tellPlaces = [&] {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!done[i]) continue;
            if (placedAt) (*placedAt)[i] = backupArchive / at[i];
            if (ctx.elsewhere && at[i] != brought[i])
                ctx.elsewhere->emplace_back(archivePath.string() + "/" + names[i], backupArchive / at[i]);
        }
    };
    if (pairs.empty()) {
        tellPlaces();
        return done;
    }
    const fs::path temp = ctx.settings->getTempFolder(ctx.module, ctx.logger, archivePath.stem().string());
    handDoorTo(*source);
    if (temp.empty() || !source->copyFiles(pairs, backupArchive, temp, true)) return done;
    ArchivePtr written = createArchive(backupArchive, ctx.logger);
    if (!written || !written->load()) return done;
    // Only a copy that is a file of the bytes read counts: every byte of a
    // member removed next lies in the backup path.
    for (const auto& [index, entry, target] : checks) {
        ArchiveEntryPtr copy = written->getEntry(target);
        done[index] = copy && !copy->isDirectory() && copy->getCrc() == entry->getCrc() &&
                      copy->getSize() == entry->getSize();
        at[index] = target;
    }
    tellPlaces();
    return done;
}

// The members of a zip or 7z merged into an older backup of its name; false
// when some member can't be read soundly (or none is there), and what its
// reading logged is held back: the archive is then kept whole.
bool mergeMembers(const fs::path& source, const fs::path& target, const Context& ctx) {
    HeldLog held(ctx.logger);
    CopiesElsewhere elsewhere;
    const Context quiet{ctx.module,    ctx.backupFolder, ctx.basePaths, ctx.settings, held.logger(), nullptr,
                        ctx.made,      false,            ctx.elsewhere ? &elsewhere : nullptr};
    ArchivePtr archive = createArchive(source, held.logger());
    if (!archive) return false;
    // Folders of an archive carry no data; the members go in one write.
    std::vector<std::string> names;
    for (const auto& entry : archive->getEntries())
        if (!entry->isDirectory()) names.push_back(entry->getName());
    // Checked first, so that an archive kept whole leaves no part of it merged.
    if (names.empty() || !archive->checkMembers()) return false;
    const auto done = backupMembers(source, names, target.parent_path(), quiet);
    const bool merged = std::all_of(done.begin(), done.end(), [](bool d) { return d; });
    auto lines = held.stopHolding();
    if (merged) releaseLines(ctx.logger, lines);
    if (merged && ctx.elsewhere) ctx.elsewhere->insert(ctx.elsewhere->end(), elsewhere.begin(), elsewhere.end());
    return merged;
}

// One plain file onto its target: copied when the target is free, merged
// member by member into an older zip or 7z backup, otherwise compared by
// SHA-1 and, when different, copied under "_" and its SHA-1 (and, for a zip
// or 7z, its extension).
// Where a backup placed a plain file's copy, when it did: the file that
// holds it and whether that holds the very bytes of the file.
struct Placed {
    fs::path path;
    bool exact = true;
    // The CRC of the bytes copied, where this backup copied them through a
    // buffer; the watches, where it copied them in the kernel.
    std::optional<std::uint32_t> copied = std::nullopt;
    std::shared_ptr<const CopyWatches> watches = nullptr;
};

std::optional<Placed> placePlainFile(const fs::path& source, const fs::path& named, const Context& ctx) {
    fs::path target = named;
    // Nothing bearing the name, one look tells both that no folder holds
    // it and that the copy goes there (never over what took it meanwhile).
    std::error_code statusError;
    const bool free = fs::symlink_status(named, statusError).type() == fs::file_type::not_found;
    if (!free && !nameOfAFile(target, source, ctx.logger)) return std::nullopt;
    // A copy whose removal follows is read back: against what was copied,
    // or, copied in the kernel, while the watches tell nothing touched
    // either file.
    std::uint32_t crc = 0;
    CopyWatches watched;
    auto copyTo = [&](const fs::path& to) -> std::optional<Placed> {
        if (!copyNew(source, to, ctx.logger, ctx.noteCopies ? &crc : nullptr, ctx.noteCopies ? &watched : nullptr))
            return std::nullopt;
        if (!ctx.noteCopies) return Placed{to};
        if (watched.sourceWatch) return Placed{to, true, std::nullopt, std::make_shared<CopyWatches>(watched)};
        return Placed{to, true, crc};
    };
    if (free || !fs::exists(target)) return copyTo(target);
    if (isTheFileItself(source, target, ctx.logger)) return std::nullopt;
    const int type = getArchiveTypeByExtension(source);
    const bool archiveKind = type == ArchiveType::Zip || type == ArchiveType::SevenZip;
    if (archiveKind && mergeMembers(source, target, ctx)) return Placed{target, false};
    // An empty SHA-1 (a read failure) never counts as equal content.
    const std::string sha1 = sha1Of(source, ctx.logger);
    if (sha1.empty()) return std::nullopt;
    const std::string old = sha1Of(target, ctx.logger);
    if (old == sha1) return Placed{target};
    // An archive that can't be merged (junk bytes, a damaged member) is kept
    // as it is, under a name that still opens as its kind.
    fs::path alternative = target;
    alternative += "_" + sha1 + (archiveKind ? source.extension().string() : std::string());
    if (fs::exists(alternative)) {
        if (sha1Of(alternative, ctx.logger) != sha1) return std::nullopt;
        return Placed{alternative};
    }
    return copyTo(alternative);
}

// A plain file into the backup; with copies noted, its copy is read back
// as placed, and a copy that can't be read back fails the backup.
bool backupPlainFile(const fs::path& source, const fs::path& target, const Context& ctx,
                     std::optional<BackupCopy>* copy = nullptr, fs::path* at = nullptr) {
    const auto placed = placePlainFile(source, target, ctx);
    if (!placed) return false;
    if (at) *at = placed->path;
    if (!ctx.noteCopies || !copy) return true;
    std::string why;
    *copy = placedCopy(placed->path, placed->exact, why);
    // Changed once placed, before it was read back: it does not hold the
    // bytes copied, and the removal would compare the file with it.
    if (*copy && placed->copied && (*copy)->crc != *placed->copied) {
        why = "its copy " + pathText(placed->path) + " is not what was written: its bytes changed";
        copy->reset();
    }
    if (*copy && placed->watches) {
        (*copy)->watches = placed->watches;
        // Touched since it was written (or not watched): the file's bytes,
        // read now as they were copied, decide.
        if (!placed->watches->copyWatch || !placed->watches->copyWatch->untouched()) {
            std::string unread;
            const auto file = wholeFileContent(source, placed->watches->source, unread);
            if (!file) why = "its copy " + pathText(placed->path) + " can't be checked: " + unread;
            else if (file->crc != (*copy)->crc || file->size != (*copy)->placed.size)
                why = "its copy " + pathText(placed->path) + " is not what was written: its bytes changed";
            if (!file || !why.empty()) copy->reset();
        }
    }
    if (!*copy) ctx.logger->error("can't backup {} due to {}", pathText(source), why);
    return copy->has_value();
}

// Each entry's state is noted before its bytes are read: what is written
// after its copy was read is not what the backup holds.
bool backupFolderTree(const fs::path& folder, const fs::path& targetFolder, const Context& ctx) {
    if (isWithin(targetFolder, folder) || isWithin(folder, targetFolder)) return false;
    if (ctx.read) ctx.read->state = stateFollowingLinks(folder);
    // A folder is made for a file copied into it, and where it is empty, as
    // it is: one that holds only folder links (a set folder whose files went
    // into the set, say) leaves no empty folder in the backup. A folder
    // link takes nothing with it but its name: what it shows is copied where
    // the folder given is one, and a folder is then made only for a file.
    std::error_code linkError;
    const bool throughLink = fs::is_symlink(fs::symlink_status(folder, linkError));
    auto emptyFolder = [](const fs::path& path) {
        std::error_code error;
        return fs::is_empty(path, error) && !error;
    };
    try {
        if (!throughLink && emptyFolder(folder)) makeFolder(targetFolder, ctx);
        fs::path made;  // the folder the last file went to, made already
        for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
            const fs::path target = targetFolder / it->path().lexically_relative(folder);
            if (ctx.read) ctx.read->note(*it);
            if (it->is_directory()) {
                if (!it->is_symlink() && !throughLink && emptyFolder(it->path())) makeFolder(target, ctx);
                continue;
            }
            if (target.parent_path() != made) {
                makeFolder(target.parent_path(), ctx);
                made = target.parent_path();
            }
            std::optional<BackupCopy> copy;
            fs::path at;
            if (!backupPlainFile(it->path(), placeOf(target, ctx), ctx, &copy, &at)) return false;
            if (ctx.read) ctx.read->entries.back().copy = std::move(copy);
            // Where the folder's copy is, the file is found by its name below it.
            if (ctx.elsewhere && at != placeOf(targetFolder, ctx) / it->path().lexically_relative(folder))
                ctx.elsewhere->emplace_back(it->path().string(), at);
        }
    } catch (const fs::filesystem_error& e) {
        ctx.logger->error("can't backup {} due to {}", pathText(folder), reasonOf(e));
        return false;
    }
    return true;
}

// The folder that an entry's backup goes to; none
// when a link leads the entry out of its base paths or the target out of
// the backup folder.
std::optional<fs::path> targetFolderOf(const FileInfo& info, const Context& ctx) {
    const fs::path container(info.archivePath.empty() ? info.name : info.archivePath);
    const fs::path targetFolder = ctx.backupFolder / relativeLocation(container, ctx.basePaths);
    // Nothing is backed up (and removed next) through a link that leads out of
    // the folders holding it, nor written where a link in the backup leads.
    // A link at the container's own name is the user's name for what it
    // shows: that is copied, and the name goes afterwards.
    if (const SafeRoots bases({ctx.basePaths.begin(), ctx.basePaths.end()}); bases.leftThroughLink(container)) {
        ctx.logger->error("can't backup {} due to {}", info.getFullPath(), bases.outsideReason(container));
        return std::nullopt;
    }
    if (const SafeRoots backup({ctx.backupFolder}); !backup.leadsInside(targetFolder)) {
        ctx.logger->error("can't backup {} due to {}", info.getFullPath(), backup.outsideReason(targetFolder));
        return std::nullopt;
    }
    return targetFolder;
}

}  // namespace

namespace {

bool backupUnguarded(const FileInfo& info, const std::string& module, const fs::path& backupFolder,
                     const std::set<fs::path>& basePaths, const SettingsPtr& settings, const Logger& logger,
                     BackedUpFolders* folders, BackupCopies* copies, fs::path& at, CopiesElsewhere& elsewhere) {
    BackedUpFolder read;
    FoldersMade made(backupFolder, logger);
    const bool single = info.archivePath.empty() && !fs::is_directory(info.name);
    // A member's own line names its copy; a file's or a folder's names the
    // copy of the whole, and what of it lies under another name is told too.
    const Context ctx{module,   backupFolder, basePaths, settings, logger, folders ? &read : nullptr, &made,
                      (single && copies) || (!single && folders), info.archivePath.empty() ? &elsewhere : nullptr};
    const auto targetFolder = targetFolderOf(info, ctx);
    if (!targetFolder) return false;
    const bool done = [&]() -> bool {

    if (info.archivePath.empty() && !single) {
        const fs::path target = *targetFolder / normalAbsolutePath(info.name).filename();
        if (!backupFolderTree(info.name, target, ctx)) return false;
        at = placeOf(target, ctx);
        if (folders) (*folders)[info.name] = std::move(read);
        return true;
    }

    const fs::path into = makeFolder(*targetFolder, ctx);
    if (!info.archivePath.empty()) {
        std::vector<fs::path> places;
        const bool done = backupMembers(info.archivePath, {info.name}, into, ctx, &places).front();
        at = places.front();
        return done;
    }
    std::optional<BackupCopy> copy;
    if (!backupPlainFile(info.name, into / fs::path(info.name).filename(), ctx, &copy, &at)) return false;
    if (copies && copy) (*copies)[info.name] = std::move(*copy);
    return true;
    }();
    if (done) made.keep();
    return done;
}

}  // namespace

namespace {

// A backup whose lines are held when the caller tells its failure itself:
// told as they were when it is done; when it failed, the first error line
// gives the reason handed back, and the error lines after it are its
// consequences, told as warnings.
template <typename Body>
bool withReason(const Logger& logger, std::string* reason, Body&& body) {
    if (!reason) return body(logger);
    HeldLog held(logger);
    const bool done = body(held.logger());
    auto lines = held.stopHolding();
    if (!done) {
        bool first = true;
        std::erase_if(lines, [&](HeldLine& line) {
            if (line.level != spdlog::level::err) return false;
            if (!first) {
                line.level = spdlog::level::warn;
                return false;
            }
            first = false;
            constexpr std::string_view dueTo = " due to ";
            const auto at = line.text.find(dueTo);
            *reason = at == std::string::npos ? line.text : line.text.substr(at + dueTo.size());
            return true;
        });
    }
    releaseLines(logger, lines);
    return done;
}

bool backupOne(const FileInfo& info, const std::string& module, const fs::path& backupFolder,
               const std::set<fs::path>& basePaths, const SettingsPtr& settings, const Logger& logger,
               BackedUpFolders* folders, BackupCopies* copies) {
    // A backup path that can't be written (read-only, full, gone) fails this
    // file only: it stays where it is and the run goes on.
    try {
        // Told by where its copy is: under its name, or the name with its
        // SHA-1 where the plain one was taken.
        fs::path at;
        CopiesElsewhere elsewhere;
        const bool done =
            backupUnguarded(info, module, backupFolder, basePaths, settings, logger, folders, copies, at, elsewhere);
        if (!done) return false;
        logger->info("backed up {} to {}", info.getFullPath(), pathText(at.empty() ? backupFolder : at));
        for (const auto& [source, copy] : elsewhere) logger->info("backed up {} to {}", source, pathText(copy));
        return true;
    } catch (const fs::filesystem_error& e) {
        logger->error("can't backup {} due to {}", info.getFullPath(), reasonOf(e));
        return false;
    }
}

}  // namespace

bool backupFile(const FileInfo& info, const std::string& module, const fs::path& backupFolder,
                const std::set<fs::path>& basePaths, const SettingsPtr& settings, const Logger& logger,
                BackedUpFolders* folders, std::string* reason, BackupCopies* copies) {
    if (info.noBackup) return true;
    return withReason(logger, reason, [&](const Logger& to) {
        return backupOne(info, module, backupFolder, basePaths, settings, to, folders, copies);
    });
}

std::vector<bool> backupFiles(const std::vector<FileInfo>& infos, const std::string& module,
                              const fs::path& backupFolder, const std::set<fs::path>& basePaths,
                              const SettingsPtr& settings, const Logger& logger, BackedUpFolders* folders,
                              std::vector<std::string>* reasons, BackupCopies* copies) {
    std::vector<bool> done(infos.size(), false);
    if (reasons) reasons->assign(infos.size(), {});
    auto reasonFor = [&](std::size_t i) { return reasons ? &(*reasons)[i] : nullptr; };
    // Members grouped by archive, each group one write; the checks of the
    // archive's place (links followed) are made once for all its members.
    std::map<std::string, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < infos.size(); ++i) {
        const FileInfo& info = infos[i];
        if (info.noBackup || info.archivePath.empty())
            done[i] = backupFile(info, module, backupFolder, basePaths, settings, logger, folders, reasonFor(i),
                                 copies);
        else
            groups[info.archivePath].push_back(i);
    }
    for (const auto& group : groups) {
        const auto& archivePath = group.first;
        const auto& members = group.second;
        std::string why;
        withReason(logger, reasons ? &why : nullptr, [&](const Logger& to) {
            // As for a single file, a file-system failure fails these members only.
            try {
                FoldersMade made(backupFolder, to);
                const Context ctx{module, backupFolder, basePaths, settings, to, nullptr, &made};
                const auto targetFolder = targetFolderOf(infos[members.front()], ctx);
                if (!targetFolder) return false;
                const fs::path into = makeFolder(*targetFolder, ctx);
                std::vector<std::string> names;
                for (std::size_t i : members) names.push_back(infos[i].name);
                std::vector<fs::path> places;
                const auto results = backupMembers(archivePath, names, into, ctx, &places);
                if (std::any_of(results.begin(), results.end(), [](bool d) { return d; })) made.keep();
                for (std::size_t k = 0; k < members.size(); ++k) {
                    done[members[k]] = results[k];
                    if (results[k])
                        to->info("backed up {} to {}", infos[members[k]].getFullPath(),
                                 pathText(places[k].empty() ? backupFolder : places[k]));
                }
            } catch (const fs::filesystem_error& e) {
                to->error("can't backup {} due to {}", pathText(archivePath), reasonOf(e));
            }
            return std::all_of(members.begin(), members.end(), [&](std::size_t i) { return done[i]; });
        });
        if (reasons)
            for (std::size_t i : members)
                if (!done[i]) (*reasons)[i] = why;
    }
    return done;
}

}  // namespace kavrin
