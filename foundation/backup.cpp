#include "foundation/backup.h"

#include "foundation/archive_entry_chd.h"
#include "foundation/archive_entry_file.h"
#include "foundation/archive_factory.h"
#include "foundation/file_transfer.h"
#include "foundation/safe_paths.h"
#include "foundation/strings.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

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

bool copyNew(const fs::path& source, const fs::path& target, const Logger& logger) {
    std::error_code ec;
    const bool copied = copyFileIntoPlace(source, target, ec);
    if (!copied) logger->error("can't copy {} to {} due to {}", pathText(source), pathText(target), ec.message());
    return copied;
}

struct Context {
    const std::string& module;
    const fs::path& backupFolder;
    const std::set<fs::path>& basePaths;
    const SettingsPtr& settings;
    const Logger& logger;
};

// One plain file onto its target: copied when the target is free, merged
// member by member into an older zip or 7z backup, otherwise compared by
// SHA-1 and, when different, copied under "_" and its SHA-1.
bool backupPlainFile(const fs::path& source, const fs::path& target, const Context& ctx) {
    if (!fs::exists(target)) return copyNew(source, target, ctx.logger);
    if (sameFile(source, target)) return false;
    const int type = getArchiveTypeByExtension(source);
    if (type == ArchiveType::Zip || type == ArchiveType::SevenZip) {
        ArchivePtr archive = createArchive(source, ctx.logger);
        if (!archive) return false;
        auto entries = archive->getEntries();
        if (entries.empty()) return false;
        for (const auto& entry : entries) {
            if (entry->isDirectory()) continue;  // folders of an archive carry no data
            FileInfo member(entry->getArchivePath(), entry->getName(), false, false, {}, false);
            if (!backupFile(member, ctx.module, ctx.backupFolder, ctx.basePaths, ctx.settings, ctx.logger)) {
                ctx.logger->error("can't backup {}", member.getFullPath());
                return false;
            }
        }
        return true;
    }
    // An empty SHA-1 (a read failure) never counts as equal content.
    const std::string sha1 = sha1Of(source, ctx.logger);
    if (sha1.empty()) return false;
    const std::string old = sha1Of(target, ctx.logger);
    if (old == sha1) return true;
    fs::path alternative = target;
    alternative += "_" + sha1;
    if (fs::exists(alternative)) return sha1Of(alternative, ctx.logger) == sha1;
    return copyNew(source, alternative, ctx.logger);
}

bool backupFolderTree(const fs::path& folder, const fs::path& targetFolder, const Context& ctx) {
    if (isWithin(targetFolder, folder) || isWithin(folder, targetFolder)) return false;
    if (!fs::exists(targetFolder) && !fs::create_directories(targetFolder)) return false;
    try {
        for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
            const fs::path target = targetFolder / it->path().lexically_relative(folder);
            if (it->is_directory()) {
                if (!fs::exists(target) && !fs::create_directories(target)) return false;
            } else if (!backupPlainFile(it->path(), target, ctx)) {
                return false;
            }
        }
    } catch (const fs::filesystem_error& e) {
        ctx.logger->error("backup {} failed due to {}", pathText(folder), e.what());
        return false;
    }
    return true;
}

bool backupMember(const FileInfo& info, const fs::path& targetFolder, const Context& ctx) {
    const fs::path archivePath(info.archivePath);
    const fs::path backupArchive = targetFolder / archivePath.filename();
    if (sameFile(backupArchive, archivePath)) return false;
    ArchivePtr source = createArchive(archivePath, ctx.logger);
    if (!source) return false;
    ArchiveEntryPtr entry = source->getEntry(info.name);
    if (!entry) return false;
    // The backup holds the member under the name the archive stores, also
    // when the archive lists it under a name of its own (a repeated name).
    const std::string name = entry->getStoredName();
    const fs::path temp = ctx.settings->getTempFolder(ctx.module, ctx.logger, archivePath.stem().string());
    if (!fs::exists(backupArchive)) return source->copyFile({info.name, name}, backupArchive, temp, true);
    ArchivePtr dest = createArchive(backupArchive, ctx.logger);
    if (!dest) return false;
    ArchiveEntryPtr old = dest->getEntry(name);
    if (!old) return source->copyFile({info.name, name}, backupArchive, temp, true);
    // An empty SHA-1 (an unreadable or undecodable member) never counts as equal.
    const std::string sha1 = entry->getSha1();
    if (sha1.empty()) return false;
    if (old->getSha1() == sha1) return true;
    const std::string alternative = name + "_" + sha1;
    if (ArchiveEntryPtr taken = dest->getEntry(alternative)) return taken->getSha1() == sha1;
    return source->copyFile({info.name, alternative}, backupArchive, temp, true);
}

}  // namespace

namespace {

bool backupUnguarded(const FileInfo& info, const std::string& module, const fs::path& backupFolder,
                     const std::set<fs::path>& basePaths, const SettingsPtr& settings, const Logger& logger) {
    const Context ctx{module, backupFolder, basePaths, settings, logger};
    const fs::path container(info.archivePath.empty() ? info.name : info.archivePath);
    const fs::path targetFolder = backupFolder / relativeLocation(container, basePaths);
    // Nothing is backed up (and removed next) through a link that leads out of
    // the folders holding it, nor written where a link in the backup leads.
    if (SafeRoots({basePaths.begin(), basePaths.end()}).leftThroughLink(container) ||
        !isInsideRoots(targetFolder, {backupFolder})) {
        logger->error("can't backup {} due to {}", info.getFullPath(), kOutsideRootsReason);
        return false;
    }

    if (info.archivePath.empty() && fs::is_directory(info.name))
        return backupFolderTree(info.name, targetFolder / normalAbsolutePath(info.name).filename(), ctx);

    if (!fs::exists(targetFolder) && !fs::create_directories(targetFolder)) return false;
    if (!info.archivePath.empty()) return backupMember(info, targetFolder, ctx);
    return backupPlainFile(info.name, targetFolder / fs::path(info.name).filename(), ctx);
}

}  // namespace

bool backupFile(const FileInfo& info, const std::string& module, const fs::path& backupFolder,
                const std::set<fs::path>& basePaths, const SettingsPtr& settings, const Logger& logger) {
    if (info.noBackup) return true;
    // A backup path that can't be written (read-only, full, gone) fails this
    // file only: it stays where it is and the run goes on.
    try {
        return backupUnguarded(info, module, backupFolder, basePaths, settings, logger);
    } catch (const fs::filesystem_error& e) {
        logger->error("backup {} failed due to {}", info.getFullPath(), e.what());
        return false;
    }
}

}  // namespace kavrin
